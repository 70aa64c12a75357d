// Watchdog of the LPC214x (at 0xE0000000): a 32-bit down counter clocked at PCLK / 4.
//
// Modelled:
//   - WDMOD (0x00): WDEN and WDRESET, which software can set but not clear; WDTOF, set by
//     a time-out and cleared by writing 0; WDINT, set by a time-out in interrupt mode,
//     read-only and cleared only by a reset. WDTC (0x04; reset 0xFF, a value below 0xFF
//     reads as 0xFF), WDFEED (0x08, write-only), WDTV (0x0C, read-only; reset 0xFF).
//   - The feed: 0xAA then 0x55 to WDFEED loads WDTC into the counter and, with WDEN set,
//     starts it. With WDEN set, any other access to a watchdog register after the 0xAA
//     (0x55 excepted) is a bad feed and times the watchdog out at once, as on the chip.
//   - The time-out, WDTC x 4 PCLK periods after the feed: WDTOF set, and then either the
//     reset request (WDRESET set; the board resets the chip and the processor and sets
//     WDTOF again through note_timeout_reset) or the interrupt request, VIC source 0,
//     which stays up until the next reset. Counting is event driven: WDTV is worked out
//     from the time, and the time-out is one event on the board's clock.
// Not modelled: accesses to other peripherals between the two feed writes (the chip
// leaves the feed undefined; here they do not break it), the watchdog oscillator (the
// LPC214x has none: PCLK only), a change of PCLK while it counts (the time-out keeps the
// time of the feed's rate). After an interrupt time-out the counter stays at 0 until the
// next feed.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/clock.h"
#include "sim/device.h"
#include "sim/state.h"

namespace sim {

class Watchdog : public Device {
 public:
  static constexpr uint32_t WDMOD = 0x00;
  static constexpr uint32_t WDTC = 0x04;
  static constexpr uint32_t WDFEED = 0x08;
  static constexpr uint32_t WDTV = 0x0C;

  static constexpr uint32_t WDMOD_WDEN = 0x01;
  static constexpr uint32_t WDMOD_WDRESET = 0x02;
  static constexpr uint32_t WDMOD_WDTOF = 0x04;
  static constexpr uint32_t WDMOD_WDINT = 0x08;

  static constexpr uint32_t kMinimumCount = 0xFF;
  static constexpr uint8_t kFeedFirst = 0xAA;
  static constexpr uint8_t kFeedSecond = 0x55;
  static constexpr unsigned kPclkPerCount = 4;

  using Line = std::function<void(bool level)>;
  using Action = std::function<void()>;

  explicit Watchdog(Clock& clock);
  ~Watchdog() override;
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  const char* name() const override { return "WDT"; }
  bool read(uint32_t offset, unsigned size, uint32_t& value) override;
  bool write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;
  void visit_state(StateVisitor& v);
  const char* register_name(uint32_t offset, bool is_write) const override;

  // Wiring: the interrupt request (VIC source 0) and the chip reset request, called at the
  // time of a time-out with WDRESET set (the board resets between two instructions).
  void connect_request(Line line);
  void on_reset_request(Action action) { reset_request_ = std::move(action); }
  // The chip has been reset by the watchdog: every register at its reset value but WDTOF.
  void note_timeout_reset() { mode_ |= WDMOD_WDTOF; }

  bool changes_with_time(uint32_t offset) const override { return running_ && offset == WDTV; }

  uint32_t mode() const { return mode_; }
  bool running() const { return running_; }
  // The counter's value now (WDTV without the access).
  uint32_t value() const;

 private:
  void feed_write(uint8_t value);
  void bad_feed();
  void time_out();
  void start();

  Clock& clock_;
  Line request_;
  Action reset_request_;
  uint32_t mode_ = 0;
  uint32_t constant_ = kMinimumCount;
  uint32_t stopped_value_ = kMinimumCount;  // WDTV while not counting
  bool running_ = false;
  bool feed_open_ = false;  // 0xAA written, 0x55 expected next
  Picos loaded_at_ = 0;     // time of the last feed while running
  uint32_t loaded_ = 0;     // the count loaded then
  Clock::EventId timeout_ = 0;
};

}  // namespace sim
