// Emulated time and the event queue of the board model.
//
// Time is kept in picoseconds. The processor clock (CCLK) follows the 12 MHz crystal,
// the PLL and the VPB divider as the system control block programs them; the CPU (or,
// in host tests, the register seam) advances time in processor cycles. Cycle counts are
// converted to time exactly within each stretch of constant CCLK, so a run is the same
// to the picosecond every time: wall-clock time never enters the model.
//
// Devices schedule events at absolute times; events run in time order (ties in the
// order they were scheduled) whenever time advances past them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {

class StateVisitor;

using Picos = uint64_t;

inline constexpr Picos kPicosPerNano = 1000;
inline constexpr Picos kPicosPerMicro = 1000 * kPicosPerNano;
inline constexpr Picos kPicosPerMilli = 1000 * kPicosPerMicro;
inline constexpr Picos kPicosPerSecond = 1000 * kPicosPerMilli;

class Clock {
 public:
  static constexpr uint32_t kCrystalHz = 12'000'000;

  using EventId = uint64_t;
  using Action = std::function<void()>;

  Clock();

  Picos now() const { return now_; }
  uint64_t cycles() const { return cycles_; }

  uint32_t cclk_hz() const { return cclk_hz_; }
  uint32_t pclk_hz() const { return cclk_hz_ / vpb_divider_; }
  unsigned vpb_divider() const { return vpb_divider_; }

  // Called by the system control block when the PLL connects or disconnects and when
  // VPBDIV changes.
  void set_cclk_hz(uint32_t hz);
  void set_vpb_divider(unsigned divider);
  // `listener` is called after every change of CCLK or PCLK, at the time of the change:
  // a model that counts clock periods itself (a timer) closes its count at the old rate.
  void add_rate_listener(Action listener) { rate_listeners_.push_back(std::move(listener)); }

  // Time of `n` periods of the peripheral clock, and of the processor clock.
  Picos pclk_periods(uint64_t n) const;
  Picos cclk_periods(uint64_t n) const;

  // Advance by `n` processor cycles, running every event that falls due on the way
  // (each at its own time: now() reads the event's time inside its action).
  void advance_cycles(uint64_t n);
  // Advance to absolute time `t` (no-op if t is not in the future), running events.
  void advance_to(Picos t);

  EventId schedule_at(Picos when, Action action);
  EventId schedule_in(Picos delay, Action action) {
    return schedule_at(now_ + delay, std::move(action));
  }
  void cancel(EventId id);

  std::optional<Picos> next_event_time() const {
    if (events_.empty()) return std::nullopt;
    return events_.begin()->first.first;
  }
  // When event `id` falls due (nothing when it is not pending).
  std::optional<Picos> event_time(EventId id) const;
  // Processor cycles from now until time `t` (rounded up), for CPU run slices.
  uint64_t cycles_until(Picos t) const;

  // ---- State (sim/state.h) ------------------------------------------------------------
  // Time, cycles, CCLK, the VPB divider and the numbering of events. Loading drops every
  // pending event: the owners, loaded after the clock, put theirs back through
  // visit_event(), each with its own number, so events due at the same time run in the
  // order they ran before.
  void visit_state(StateVisitor& v);
  // An owner's event `id` (0 for none) as the fields "<name>" and "<name>_at". Loading
  // schedules it again with `action` (and sets `id`); `action` is not called.
  void visit_event(StateVisitor& v, std::string_view name, EventId& id, Action action);

 private:
  void advance_through_events(uint64_t target_cycle);
  void run_due_events(Picos limit);
  void start_epoch();
  Picos time_at_cycle(uint64_t cycle);
  void divide_mark(uint64_t offset);
  void reset_mark();
  void note_next_due();

  Picos now_ = 0;
  uint64_t cycles_ = 0;
  uint32_t cclk_hz_ = kCrystalHz;
  unsigned vpb_divider_ = 4;
  // Start of the current stretch of constant CCLK.
  Picos epoch_time_ = 0;
  uint64_t epoch_cycle_ = 0;

  // The last conversion of a cycle count to time, kept so that the next one, a few
  // cycles later, needs no 128-bit division: cycle `mark_offset_` of the stretch is
  // epoch_time_ + mark_periods_ and leaves `mark_remainder_` (of kPicosPerSecond x
  // cycles / CCLK); each further cycle adds picos_per_cycle_ and remainder_per_cycle_.
  // Only a cache: the state is the epoch, and loading or a new epoch resets it.
  uint64_t mark_offset_ = 0;
  Picos mark_periods_ = 0;
  uint64_t mark_remainder_ = 0;
  Picos picos_per_cycle_ = 0;
  uint64_t remainder_per_cycle_ = 0;

  void rate_changed();
  std::vector<Action> rate_listeners_;

  EventId next_id_ = 1;
  using EventQueue = std::map<std::pair<Picos, EventId>, Action>;
  using EventTimes = std::map<EventId, Picos>;
  EventQueue events_;
  EventTimes event_times_;
  // Nodes of both maps whose events have run or were cancelled, kept for the next events:
  // a device schedules one event per SPI byte or UART frame, and each would otherwise
  // allocate two map nodes and free them again (a large part of a host test's time under
  // AddressSanitizer, which records where every block was allocated).
  static constexpr size_t kSpareNodes = 16;
  std::vector<EventQueue::node_type> spare_events_;
  std::vector<EventTimes::node_type> spare_times_;
  void insert_event(Picos when, EventId id, Action action);
  Action remove_event(EventQueue::iterator it);
  // The time of the first event, kNoEvent when there is none: a copy of the queue's head
  // for the way without events, renewed whenever the queue changes.
  static constexpr Picos kNoEvent = UINT64_MAX;
  Picos next_due_ = kNoEvent;
};

// Both below are inline: the host tests' register seam calls them on every access.
//
// epoch_time_ + (cycle - epoch_cycle_) x 10^12 / CCLK rounded down (the division in 128
// bits, the result cut to 64), to the bit. A step of d cycles forward from the mark adds d x
// picos_per_cycle_ (wrapping as the 64-bit time does) and carries whole picoseconds out of the
// remainders; d stays below 2^32 so that the sum of remainders, under (d + 1) x CCLK, fits in 64
// bits. Other steps divide in 128 bits.
inline Picos Clock::time_at_cycle(uint64_t cycle) {
  static constexpr uint64_t kMaxStep = UINT32_MAX;
  const uint64_t offset = cycle - epoch_cycle_;
  const uint64_t step = offset - mark_offset_;
  if (offset >= mark_offset_ && step <= kMaxStep) {
    uint64_t remainder = mark_remainder_ + step * remainder_per_cycle_;
    Picos periods = mark_periods_ + step * picos_per_cycle_;
    if (remainder >= cclk_hz_) {
      periods += remainder / cclk_hz_;
      remainder %= cclk_hz_;
    }
    mark_periods_ = periods;
    mark_remainder_ = remainder;
  } else {
    divide_mark(offset);
  }
  mark_offset_ = offset;
  return epoch_time_ + mark_periods_;
}

// Plain integers and members only on the way without events: it runs on every register
// access of the host tests, and in the sanitized build an optional, a temporary iterator
// or any local whose address escapes costs poisoned stack slots on each call.
inline void Clock::advance_cycles(uint64_t n) {
  const uint64_t target_cycle = cycles_ + n;
  const Picos target_time = time_at_cycle(target_cycle);
  if (next_due_ <= target_time) return advance_through_events(target_cycle);
  cycles_ = target_cycle;
  if (target_time > now_) now_ = target_time;
}

}  // namespace sim
