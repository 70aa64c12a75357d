/*
 * Runs the watchdog from its feeds: a complete feed records the time and count and schedules one
 * clock event, while a broken feed ends in the same time_out() as an expired count. The feed_open_
 * flag carries the half-finished feed between register accesses. A time-out stops the counter, and
 * only another complete feed restarts it.
 */
#include "sim/watchdog.h"

namespace sim {

Watchdog::Watchdog(Clock& clock) : clock_(clock) { reset(); }

// The scheduled callback captures this, so it must not outlive the object.
Watchdog::~Watchdog() { clock_.cancel(timeout_); }

void Watchdog::reset() {
  clock_.cancel(timeout_);
  timeout_ = 0;
  mode_ = 0;
  constant_ = kMinimumCount;
  stopped_value_ = kMinimumCount;
  running_ = false;
  feed_open_ = false;
  loaded_at_ = 0;
  loaded_ = 0;
  if (request_) request_(false);
}

// Passes on the present level at once, so a time-out before the wiring is not lost. The line must
// be callable.
void Watchdog::connect_request(Line line) {
  request_ = std::move(line);
  request_((mode_ & WDMOD_WDINT) != 0);
}

// Whole counts only: 10 counts and a fraction after loading 255, this gives 245. It stops at 0
// rather than wrapping.
uint32_t Watchdog::value() const {
  if (!running_) return stopped_value_;
  const Picos elapsed = clock_.now() - loaded_at_;
  const Picos per_count = clock_.pclk_periods(kPclkPerCount);
  const uint64_t counts = per_count ? elapsed / per_count : 0;
  return counts >= loaded_ ? 0 : static_cast<uint32_t>(loaded_ - counts);
}

bool Watchdog::read(uint32_t offset, unsigned size, uint32_t& value) {
  (void)size;
  if (offset == WDFEED) return false;  // write-only
  // Comes before the value is fetched, so with WDEN set the read already shows the time-out.
  if (feed_open_) bad_feed();
  switch (offset) {
    case WDMOD:
      value = mode_;
      return true;
    case WDTC:
      value = constant_;
      return true;
    case WDTV:
      value = this->value();
      return true;
    default:
      return false;
  }
}

bool Watchdog::write(uint32_t offset, uint32_t value, unsigned size) {
  (void)size;
  if (offset == WDFEED) {
    feed_write(static_cast<uint8_t>(value));
    return true;
  }
  if (offset != WDMOD && offset != WDTC && offset != WDTV) return false;
  if (feed_open_) bad_feed();
  switch (offset) {
    case WDMOD:
      // WDEN and WDRESET stick until a reset; WDTOF only clears; WDINT is read-only.
      mode_ = (mode_ & ~WDMOD_WDTOF) | (value & (WDMOD_WDEN | WDMOD_WDRESET)) |
              (mode_ & value & WDMOD_WDTOF);
      return true;
    // A running count keeps its loaded_ value; the new constant applies from the next feed.
    case WDTC:
      constant_ = value < kMinimumCount ? kMinimumCount : value;
      return true;
    default:
      return true;  // WDTV is read-only: the write is ignored (see sim/device.h)
  }
}

// A wrong first byte is harmless, but 0xAA twice is a bad feed and does not open a new one.
void Watchdog::feed_write(uint8_t value) {
  if (feed_open_) {
    feed_open_ = false;
    if (value == kFeedSecond)
      start();
    else
      bad_feed();
    return;
  }
  feed_open_ = value == kFeedFirst;
}

void Watchdog::start() {
  if (!(mode_ & WDMOD_WDEN)) return;  // a feed before WDEN does nothing
  running_ = true;
  loaded_at_ = clock_.now();
  loaded_ = constant_;
  // Without this, the previous feed's event would still fire.
  clock_.cancel(timeout_);
  // The product needs 64 bits, as a large count times 4 overflows 32. The minimum of 255 gives
  // 1020 PCLK periods.
  timeout_ = clock_.schedule_in(clock_.pclk_periods(uint64_t{loaded_} * kPclkPerCount),
                                [this] { time_out(); });
}

void Watchdog::bad_feed() {
  feed_open_ = false;
  if (mode_ & WDMOD_WDEN) time_out();
}

void Watchdog::time_out() {
  // A bad feed can arrive while the event is still pending.
  clock_.cancel(timeout_);
  timeout_ = 0;
  running_ = false;
  stopped_value_ = 0;
  mode_ |= WDMOD_WDTOF;
  if (mode_ & WDMOD_WDRESET) {
    if (reset_request_) reset_request_();
    return;
  }
  // WDINT stays set until a reset, so later time-outs do not raise the request again.
  if (!(mode_ & WDMOD_WDINT)) {
    mode_ |= WDMOD_WDINT;
    if (request_) request_(true);
  }
}

const char* Watchdog::register_name(uint32_t offset, bool) const {
  switch (offset) {
    case WDMOD:
      return "WDMOD";
    case WDTC:
      return "WDTC";
    case WDFEED:
      return "WDFEED";
    case WDTV:
      return "WDTV";
    default:
      return nullptr;
  }
}

void Watchdog::visit_state(StateVisitor& v) {
  StateSection s(v, "wdt", 1);
  v.field("mode", mode_);
  v.field("constant", constant_);
  v.field("stopped_value", stopped_value_);
  v.field("running", running_);
  v.field("feed_open", feed_open_);
  v.field("loaded_at", loaded_at_);
  v.field("loaded", loaded_);
  // The callback is supplied again here, as a loaded event needs one bound to this object.
  clock_.visit_event(v, "timeout", timeout_, [this] { time_out(); });
}

}  // namespace sim
