/*
 * Lets a run go back in time: it keeps a ring of snapshots, restores one at or before the wanted
 * position and replays the logged inputs from there. note() adds snapshots as the run advances,
 * and trim() drops the oldest when memory passes the limit. The card's journal and the input log
 * are shared with the board and are cut back to what the oldest snapshot still needs. seek() and
 * last_stop_before() both build on restore() and run_forward().
 */
#include "emu/history.h"

#include <algorithm>

namespace emu {

History::History(Core& core, Options options, StateExtra extra)
    : core_(core), options_(options), extra_(std::move(extra)) {
  core_.board().card.tracked_storage().keep_journal(true);
  core_.board().inputs.keep(true);
}

History::~History() {
  core_.board().card.tracked_storage().keep_journal(false);
  core_.board().inputs.keep(false);
}

void History::clear() {
  ring_.clear();
  state_bytes_ = 0;
  frontier_ = core_.position();
  forget_before_oldest();
}

// A snapshot holds only marks into the card journal and the input log, so both must reach back to
// the oldest one. With no snapshot left, everything up to now can go.
void History::forget_before_oldest() {
  sim::Board& board = core_.board();
  sim::TrackedCardStorage& card = board.card.tracked_storage();
  if (ring_.empty()) {
    card.forget_before(card.mark());
    board.inputs.forget_before(board.inputs.delivered());
    return;
  }
  card.forget_before(ring_.front().card_mark);
  board.inputs.forget_before(ring_.front().inputs_delivered);
}

void History::note() {
  frontier_ = std::max(frontier_, core_.position());
  if (!ring_.empty()) {
    const Snapshot& newest = ring_.back();
    // After going back, the run passes over ground the ring already covers. Nothing is added until
    // it is past the newest snapshot, which keeps positions ascending and without duplicates.
    if (core_.position() <= newest.position) return;
    if (core_.board().clock.now() - newest.time < options_.interval) return;
  }
  take();
}

void History::take() {
  Snapshot s;
  s.position = core_.position();
  s.time = core_.board().clock.now();
  s.card_mark = core_.board().card.tracked_storage().mark();
  s.inputs_delivered = core_.board().inputs.delivered();
  s.state = save_state(core_, extra_, /*portable=*/false);
  s.state.shrink_to_fit();  // the writer's buffer grew by doubling
  // Counted after the shrink; trim() subtracts bytes_of() again when the snapshot is dropped.
  state_bytes_ += bytes_of(s);
  ring_.push_back(std::move(s));
  trim();
}

void History::trim() {
  // The newest snapshot stays even when it alone exceeds the limit.
  while (ring_.size() > 1 && bytes() > options_.max_bytes) {
    state_bytes_ -= bytes_of(ring_.front());
    ring_.pop_front();
  }
  forget_before_oldest();
}

size_t History::bytes() const {
  sim::Board& board = core_.board();
  return state_bytes_ + board.card.tracked_storage().journal_bytes() + board.inputs.bytes();
}

uint64_t History::begin() const {
  return ring_.empty() ? core_.position() : ring_.front().position;
}

const History::Snapshot* History::latest_at_or_before(uint64_t position) const {
  const Snapshot* found = nullptr;
  for (const Snapshot& s : ring_) {
    if (s.position > position) break;
    found = &s;
  }
  return found;
}

bool History::restore(const Snapshot& s, std::string& error) {
  if (restore_state(core_, s.state, error, extra_)) return true;
  error = "cannot go back to position " + std::to_string(s.position) + ": " + error;
  return false;
}

bool History::run_forward(uint64_t position, std::vector<Stop>* stops, std::string& error) {
  sim::InputLog& inputs = core_.board().inputs;
  // Each pass delivers the inputs due now, then runs to the target or to the next input's time,
  // whichever comes first. Breakpoints and watchpoints are noted when `stops` is given and do not
  // end the replay.
  while (core_.position() < position) {
    inputs.deliver_due();
    const auto due = inputs.next_due();
    const StopReason r = core_.run_to(position, due.value_or(~sim::Picos{0}));
    switch (r) {
      case StopReason::kPosition:
      case StopReason::kTimeLimit:
        break;
      case StopReason::kBreakpoint:
        if (stops) stops->push_back({core_.position(), r, core_.stop_address()});
        break;
      case StopReason::kWatchpoint:
        if (stops) stops->push_back({core_.watch_position(), r, core_.stop_address()});
        break;
      case StopReason::kIdle:
        // Waiting for input. The run that was went on polling (a few instructions each
        // time the front end looked) until the input came: so does this one.
        if (due) break;
        error = "the run waits for input at position " + std::to_string(core_.position()) +
                " that the history does not hold";
        return false;
      case StopReason::kStopRequested:
        error = "interrupted";
        return false;
      default:
        error = "the run failed on the way: " + core_.fault_message();
        return false;
    }
  }
  return true;
}

bool History::seek(uint64_t position, std::string& error) {
  const Snapshot* from = latest_at_or_before(position);
  if (!from) {
    error = "position " + std::to_string(position) + " is before the history";
    return false;
  }
  const uint64_t now = core_.position();
  // Ahead of now and no snapshot in between: run on from here.
  if (now > position || now < from->position) {
    if (!restore(*from, error)) return false;
  }
  return run_forward(position, nullptr, error);
}

// Searches backwards, one stretch between snapshots at a time. With snapshots at 100, 200 and 300
// and a position of 250, it replays 200 to 250, then 100 to 200 if that held no stop. The core is
// left where the last replay ended, so a caller that wants to be at the stop has to seek there.
std::optional<History::Stop> History::last_stop_before(uint64_t position, std::string& error) {
  core_.set_position_tracking(true);
  std::optional<Stop> found;
  uint64_t end = position;
  for (size_t k = ring_.size(); k-- > 0 && !found;) {
    const Snapshot& s = ring_[k];
    if (s.position >= end) continue;
    if (!restore(s, error)) break;
    std::vector<Stop> stops;
    // A breakpoint at the snapshot's own place: a run from there starts past it.
    if (core_.has_breakpoint(core_.pc() & ~1u))
      stops.push_back({s.position, StopReason::kBreakpoint, core_.pc() & ~1u});
    if (!run_forward(end, &stops, error)) break;
    for (const Stop& stop : stops)
      if (stop.position < end && (!found || stop.position >= found->position)) found = stop;
    end = s.position;
  }
  core_.set_position_tracking(false);
  return found;
}

}  // namespace emu
