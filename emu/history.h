// The recent past of a run, for reverse execution: a ring of in-process snapshots of the
// whole board, taken every `interval` of emulated time and bounded in memory, and the
// way back to any position after the oldest of them: restore the nearest snapshot at or
// before it and run forward again to exactly that position (Core::run_to). The board is
// deterministic, so the run from a snapshot is the run that was, as long as what came
// from outside comes back at the same emulated times: the board's input log replays it.
//
// Memory: the snapshots themselves (RAM is 32 KiB of each), the card's journal of the
// blocks written since the oldest one (their old contents) and the inputs logged since
// then; the board keeps the journal and the log only while a history needs them. When
// they pass `max_bytes`, the oldest snapshots go, and the journal and the inputs they
// needed with them.
//
// A position is Core::position(): instructions executed plus interrupt entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "emu/core.h"
#include "emu/snapshot.h"

namespace emu {

class History {
 public:
  static constexpr sim::Picos kDefaultInterval = 50 * sim::kPicosPerMilli;
  static constexpr size_t kDefaultMaxBytes = size_t{64} << 20;  // 64 MiB

  struct Options {
    sim::Picos interval = kDefaultInterval;
    size_t max_bytes = kDefaultMaxBytes;
  };

  // A stop of the run at a breakpoint (before the instruction there) or a watchpoint
  // (before the instruction that made the access), and the address that stopped it.
  struct Stop {
    uint64_t position;
    StopReason reason;  // kBreakpoint or kWatchpoint
    uint32_t address;   // the breakpoint's, or the data address accessed
  };

  History(Core& core, Options options, StateExtra extra = {});
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Between runs: takes a snapshot when `interval` has passed since the newest one (and
  // the first time). Nothing while the run is going over its own past again.
  void note();
  // The board was reset or loaded from a file: its past is gone.
  void clear();

  // The earliest position the run can go back to.
  uint64_t begin() const;
  // Goes to `position` (from begin() on, behind or ahead of now): breakpoints and
  // watchpoints do not stop the way there. False with `error` when the history does
  // not reach it or the run does not get there.
  bool seek(uint64_t position, std::string& error);
  // The latest breakpoint or watchpoint stop strictly before `position`, looking back
  // snapshot by snapshot; none when the history holds none. The board is left anywhere:
  // seek() to where the search should end.
  std::optional<Stop> last_stop_before(uint64_t position, std::string& error);

  size_t bytes() const;
  size_t snapshots() const { return ring_.size(); }
  // The furthest position the run has reached.
  uint64_t frontier() const { return frontier_; }
  const Options& options() const { return options_; }

 private:
  struct Snapshot {
    uint64_t position;
    sim::Picos time;
    uint64_t card_mark;
    size_t inputs_delivered;
    std::vector<uint8_t> state;
  };
  // A snapshot's share of the bound: its state and its place in the ring.
  static size_t bytes_of(const Snapshot& s) { return sizeof(Snapshot) + s.state.capacity(); }
  void take();
  void trim();
  // Drops the journal and inputs no snapshot of the ring needs.
  void forget_before_oldest();
  bool restore(const Snapshot& s, std::string& error);
  const Snapshot* latest_at_or_before(uint64_t position) const;
  // Runs forward to `position`, delivering the logged inputs at their times; the stops on
  // the way are noted in `stops` (when given) and passed.
  bool run_forward(uint64_t position, std::vector<Stop>* stops, std::string& error);

  Core& core_;
  Options options_;
  StateExtra extra_;
  std::deque<Snapshot> ring_;
  size_t state_bytes_ = 0;
  uint64_t frontier_ = 0;
};

}  // namespace emu
