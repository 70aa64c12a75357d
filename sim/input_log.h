// Everything that enters the board from outside while it runs (console keys, socket
// bytes, what a host port sends), with the emulated time it arrived. The run is a
// function of the image and this log: running again from an earlier snapshot with the
// log's entries delivered at their times gives the same run again, which is how reverse
// execution goes back (see emu/history.h) and how going forward again brings the same
// future back.
//
// An input goes through a named channel to the model or source that takes it. Live input
// is logged at the present time and delivered at once; while the board is back in its own
// past (entries logged after its present wait to be replayed), live input is held and
// logged when the replay has caught up, so the past is never rewritten.
//
// The log keeps its entries only while someone goes back in time (a history, which
// forgets the entries its oldest snapshot no longer needs); otherwise an input is
// delivered and not kept.
//
// State: the place in the log (entries delivered) is part of an in-process snapshot; a
// snapshot file leaves the log out (a new process starts a log of its own), its pending
// bytes are in the models and sources that took them.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/clock.h"
#include "sim/state.h"

namespace sim {

class InputLog {
 public:
  using Deliver = std::function<void(std::string_view bytes)>;

  struct Entry {
    Picos time;
    unsigned channel;
    std::string bytes;
  };

  explicit InputLog(Clock& clock) : clock_(clock) {}

  // A channel ("console", "bt", "aux"); returns its number for input().
  unsigned add_channel(std::string name, Deliver deliver);
  // Bytes from the outside world, now.
  void input(unsigned channel, std::string_view bytes);

  // Keeps the entries from now on (or no longer, which drops those kept).
  void keep(bool on);
  // Drops the entries before the `delivered`-th, which no state of the run before it
  // needs any more.
  void forget_before(size_t delivered);

  // Replaying: entries logged after the present are still to come.
  bool replaying() const { return next_ < end(); }
  // Time of the next entry to replay.
  std::optional<Picos> next_due() const;
  // Delivers the entries due by now (then the held live input, once caught up).
  void deliver_due();

  // Entries delivered since the start of the run (kept or not).
  size_t delivered() const { return next_; }
  // What the kept entries hold in memory.
  size_t bytes() const { return bytes_; }

  void visit_state(StateVisitor& v);

 private:
  struct Channel {
    std::string name;
    Deliver deliver;
  };
  void deliver(const Entry& e);
  size_t end() const { return base_ + entries_.size(); }
  const Entry& entry(size_t n) const { return entries_[n - base_]; }
  static size_t bytes_of(const Entry& e) { return sizeof(Entry) + e.bytes.capacity(); }

  Clock& clock_;
  std::vector<Channel> channels_;
  bool kept_ = false;
  std::deque<Entry> entries_;
  size_t base_ = 0;  // entries before this one are forgotten
  size_t next_ = 0;  // entries delivered
  size_t bytes_ = 0;
  std::vector<std::pair<unsigned, std::string>> held_;
};

}  // namespace sim
