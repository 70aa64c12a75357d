/*
 * Delivers outside bytes to numbered channels and can replay them from a log. Entries are numbered
 * over the whole run: the deque holds base_ up to end(), and next_ is the one to deliver next.
 * input() delivers at once when next_ has reached end(), and otherwise holds the bytes until
 * deliver_due() catches up.
 */
#include "sim/input_log.h"

namespace sim {

unsigned InputLog::add_channel(std::string name, Deliver deliver) {
  channels_.push_back({std::move(name), std::move(deliver)});
  return static_cast<unsigned>(channels_.size() - 1);
}

void InputLog::deliver(const Entry& e) {
  if (e.channel < channels_.size() && channels_[e.channel].deliver)
    channels_[e.channel].deliver(e.bytes);
}

void InputLog::input(unsigned channel, std::string_view bytes) {
  if (bytes.empty()) return;
  if (replaying()) {
    held_.emplace_back(channel, std::string(bytes));
    return;
  }
  const Entry e{clock_.now(), channel, std::string(bytes)};
  ++next_;
  if (kept_) {
    entries_.push_back(e);
    bytes_ += bytes_of(e);
  } else {
    // Nothing is stored, so base_ must follow next_; with an empty deque, end() would otherwise
    // stay behind the count of delivered entries.
    base_ = next_;
  }
  deliver(e);
}

void InputLog::keep(bool on) {
  kept_ = on;
  if (!on) forget_before(next_);
}

void InputLog::forget_before(size_t delivered) {
  while (base_ < delivered && !entries_.empty()) {
    bytes_ -= bytes_of(entries_.front());
    entries_.pop_front();
    ++base_;
  }
}

std::optional<Picos> InputLog::next_due() const {
  if (!replaying()) return std::nullopt;
  return entry(next_).time;
}

void InputLog::deliver_due() {
  while (replaying() && entry(next_).time <= clock_.now()) deliver(entry(next_++));
  if (replaying() || held_.empty()) return;
  auto held = std::move(held_);
  held_.clear();
  for (const auto& [channel, bytes] : held) input(channel, bytes);
}

void InputLog::visit_state(StateVisitor& v) {
  StateSection s(v, "inputs", 1);
  bool portable = v.portable();
  uint64_t delivered = portable ? 0 : next_;
  v.field("portable", portable);
  v.field("delivered", delivered);
  if (!v.loading() || !v.ok()) return;
  if (portable) {
    // From a file: a run of its own starts here, with a log of its own.
    entries_.clear();
    bytes_ = 0;
    base_ = 0;
    next_ = 0;
    return;
  }
  // With base_ 3 and end() 8, places 3 to 8 can be restored: going back to 5 leaves entries 5 to 7
  // to replay, and 8 leaves none.
  if (delivered > end()) return v.fail("input log shorter than the snapshot's");
  if (delivered < base_) return v.fail("input log no longer holds the snapshot's place");
  next_ = static_cast<size_t>(delivered);
}

}  // namespace sim
