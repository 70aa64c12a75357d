/*
 * Converts between processor cycles and picoseconds and runs queued actions as time passes. Times
 * are worked out from the epoch, the start of the present stretch of constant CCLK, so a new CCLK
 * needs a new epoch. events_ orders events by time and number, event_times_ finds them by number,
 * and next_due_ copies the time at the head; the three must be kept in step. While next_due_ lies
 * beyond the target, advance_cycles() never enters the event loop here.
 */
#include "sim/clock.h"

#include <string>

#include "sim/state.h"

namespace sim {

namespace {
using u128 = unsigned __int128;

Picos periods(uint64_t n, uint32_t hz) {
  // In 64 bits the product would overflow from n = 18,446,745 on. The result is rounded down: one
  // period at 12 MHz is 83,333 ps.
  return static_cast<Picos>((static_cast<u128>(n) * kPicosPerSecond) / hz);
}
}  // namespace

Clock::Clock() { reset_mark(); }

void Clock::start_epoch() {
  epoch_time_ = now_;
  epoch_cycle_ = cycles_;
}

void Clock::note_next_due() {
  next_due_ = events_.empty() ? kNoEvent : events_.begin()->first.first;
}

void Clock::reset_mark() {
  mark_offset_ = 0;
  mark_periods_ = 0;
  mark_remainder_ = 0;
  // At 12 MHz a cycle is 83,333 ps with remainder 4,000,000. Three cycles gather a remainder of
  // 12,000,000, which carries one more picosecond and gives exactly 250,000 ps. The test for zero
  // matters while loading, where this runs before the loaded rate is checked.
  picos_per_cycle_ = cclk_hz_ ? kPicosPerSecond / cclk_hz_ : 0;
  remainder_per_cycle_ = cclk_hz_ ? kPicosPerSecond % cclk_hz_ : 0;
}

void Clock::set_cclk_hz(uint32_t hz) {
  if (hz == 0 || hz == cclk_hz_) return;
  // Without a new epoch, cycles already run would be timed again at the new rate. reset_mark() has
  // to follow the assignment, since it derives the step per cycle from cclk_hz_.
  start_epoch();
  cclk_hz_ = hz;
  reset_mark();
  rate_changed();
}

void Clock::set_vpb_divider(unsigned divider) {
  if (divider == vpb_divider_ || (divider != 1 && divider != 2 && divider != 4)) return;
  // No new epoch is needed, because converting cycles to time depends on CCLK alone.
  vpb_divider_ = divider;
  rate_changed();
}

void Clock::rate_changed() {
  for (Action& listener : rate_listeners_) listener();
}

Picos Clock::pclk_periods(uint64_t n) const { return periods(n, pclk_hz()); }
Picos Clock::cclk_periods(uint64_t n) const { return periods(n, cclk_hz_); }

// Out of line: the sanitized build checks a 128-bit division through stack slots, which
// would weigh on every call of the way without it.
[[gnu::noinline]] void Clock::divide_mark(uint64_t offset) {
  const u128 picos = static_cast<u128>(offset) * kPicosPerSecond;
  mark_periods_ = static_cast<Picos>(picos / cclk_hz_);
  mark_remainder_ = static_cast<uint64_t>(picos % cclk_hz_);
}

[[gnu::noinline]] void Clock::advance_through_events(uint64_t target_cycle) {
  // Events may change CCLK (a PLL locks), so walk event by event.
  for (;;) {
    // Worked out again on each pass, as an action may have changed CCLK. Going from cycle 0 to 12
    // at 12 MHz should end at 1,000,000 ps; if an event at 500,000 ps (cycle 6) switches to 60
    // MHz, the other six cycles take 100,000 ps and the target moves to 600,000 ps.
    const Picos target_time = time_at_cycle(target_cycle);
    if (events_.empty() || events_.begin()->first.first > target_time) {
      // No event before the target, and CCLK stays as the time was computed with.
      cycles_ = target_cycle;
      // An event can fall between two cycles, leaving now_ later than the start of the cycle
      // counted; time must not step back.
      if (target_time > now_) now_ = target_time;
      return;
    }
    const Picos next = events_.begin()->first.first;
    // Move to the event: the cycle count follows the time, rounded down.
    const uint64_t cycle_at_event =
        epoch_cycle_ +
        static_cast<uint64_t>((static_cast<u128>(next - epoch_time_) * cclk_hz_) / kPicosPerSecond);
    if (cycle_at_event > cycles_)
      cycles_ = cycle_at_event < target_cycle ? cycle_at_event : target_cycle;
    if (next > now_) now_ = next;
    run_due_events(now_);
  }
}

void Clock::advance_to(Picos t) {
  if (t <= now_) {
    run_due_events(now_);
    return;
  }
  // The head is read afresh each time, because an action may schedule another event before t.
  while (auto next = next_event_time()) {
    if (*next > t) break;
    if (*next > now_) now_ = *next;
    run_due_events(now_);
  }
  now_ = t;
  // Keep the cycle count in step with the time.
  cycles_ =
      epoch_cycle_ +
      static_cast<uint64_t>((static_cast<u128>(now_ - epoch_time_) * cclk_hz_) / kPicosPerSecond);
}

void Clock::run_due_events(Picos limit) {
  while (!events_.empty()) {
    auto it = events_.begin();
    if (it->first.first > limit) break;
    // The event leaves the queue before its action runs, so the action may schedule or cancel
    // freely, and cancelling its own number does nothing. New events due by the limit run in this
    // same loop, so an action must not reschedule itself without delay every time.
    Action action = remove_event(it);
    note_next_due();
    action();
  }
}

Clock::EventId Clock::schedule_at(Picos when, Action action) {
  // A time in the past becomes the present, so the queue never asks time to go back.
  if (when < now_) when = now_;
  const EventId id = next_id_++;
  insert_event(when, id, std::move(action));
  note_next_due();
  return id;
}

void Clock::insert_event(Picos when, EventId id, Action action) {
  if (spare_events_.empty()) {
    events_.emplace(std::make_pair(when, id), std::move(action));
  } else {
    EventQueue::node_type node = std::move(spare_events_.back());
    spare_events_.pop_back();
    // A key may be changed only while its node is outside the map.
    node.key() = {when, id};
    node.mapped() = std::move(action);
    events_.insert(std::move(node));
  }
  if (spare_times_.empty()) {
    event_times_.emplace(id, when);
  } else {
    EventTimes::node_type node = std::move(spare_times_.back());
    spare_times_.pop_back();
    node.key() = id;
    node.mapped() = when;
    event_times_.insert(std::move(node));
  }
}

Clock::Action Clock::remove_event(EventQueue::iterator it) {
  // The number is read through the iterator before the event's own node is extracted.
  EventTimes::node_type time = event_times_.extract(it->first.second);
  EventQueue::node_type event = events_.extract(it);
  Action action = std::move(event.mapped());
  event.mapped() = nullptr;  // nothing the action holds outlives its event
  if (spare_events_.size() < kSpareNodes) spare_events_.push_back(std::move(event));
  if (time && spare_times_.size() < kSpareNodes) spare_times_.push_back(std::move(time));
  return action;
}

void Clock::cancel(EventId id) {
  const auto time = event_times_.find(id);
  if (time == event_times_.end()) return;
  remove_event(events_.find(std::make_pair(time->second, id)));
  note_next_due();
}

std::optional<Picos> Clock::event_time(EventId id) const {
  const auto it = event_times_.find(id);
  if (it == event_times_.end()) return std::nullopt;
  return it->second;
}

void Clock::visit_state(StateVisitor& v) {
  StateSection s(v, "clock", 1);
  v.field("now", now_);
  v.field("cycles", cycles_);
  v.field("cclk_hz", cclk_hz_);
  v.field("vpb_divider", vpb_divider_);
  v.field("epoch_time", epoch_time_);
  v.field("epoch_cycle", epoch_cycle_);
  v.field("next_event_id", next_id_);
  if (!v.loading()) return;
  reset_mark();  // whatever was loaded: the cache follows the loaded epoch
  if (!v.ok()) return;
  // An epoch later than the time or cycle count would make the unsigned differences taken from it
  // wrap.
  if (cclk_hz_ == 0 || (vpb_divider_ != 1 && vpb_divider_ != 2 && vpb_divider_ != 4) ||
      epoch_time_ > now_ || epoch_cycle_ > cycles_)
    v.fail("clock settings out of range");
  events_.clear();
  note_next_due();
  event_times_.clear();
}

void Clock::visit_event(StateVisitor& v, std::string_view name, EventId& id, Action action) {
  Picos when = 0;
  if (!v.loading()) {
    const auto at = event_time(id);
    // An event that has run or was cancelled is saved as 0, so loading does not bring it back.
    if (!at) id = 0;
    when = at.value_or(0);
  }
  const std::string n(name);
  v.field(n, id);
  v.field(n + "_at", when);
  if (!v.loading() || !v.ok() || id == 0) return;
  // A number not below next_id_ could be given out a second time by schedule_at().
  if (id >= next_id_ || when < now_ || event_times_.count(id)) {
    v.fail("event '" + n + "' out of order");
    return;
  }
  insert_event(when, id, std::move(action));
  note_next_due();
}

uint64_t Clock::cycles_until(Picos t) const {
  if (t <= now_) return 0;
  const Picos span = t - epoch_time_;
  const u128 num = static_cast<u128>(span) * cclk_hz_;
  // Rounded up so that running the result reaches t: from time 0 at 12 MHz, 100,000 ps is 1.2
  // cycles and gives 2, while one cycle would stop at 83,333 ps.
  const uint64_t cycle =
      epoch_cycle_ + static_cast<uint64_t>((num + kPicosPerSecond - 1) / kPicosPerSecond);
  return cycle > cycles_ ? cycle - cycles_ : 0;
}

}  // namespace sim
