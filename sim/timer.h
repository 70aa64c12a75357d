// Timer0 and Timer1 of the LPC214x (32-bit timer/counter with prescaler, four match and
// four capture channels), one model for both blocks.
//
// Modelled:
//   - IR (0x00; bits 0..3 match, 4..7 capture; write 1 to clear), TCR (0x04; bit 0 count,
//     bit 1 holds TC and PC at 0), TC (0x08), PR (0x0C), PC (0x10), MCR (0x14; for match n
//     bit 3n interrupt, 3n+1 reset TC, 3n+2 stop), MR0..3 (0x18..0x24), CCR (0x28; for
//     capture n bit 3n rising edge, 3n+1 falling edge, 3n+2 interrupt), CR0..3 (0x2C..0x38,
//     read-only), EMR (0x3C; EM0..3 in bits 0..3, the action of match n in bits 4+2n:
//     nothing, clear, set, toggle), CTCR (0x70; bits 1..0 timer or counter on rising,
//     falling or both edges, bits 3..2 the CAP input counted). All reset to 0.
//   - Timing as the manual's figures show it: PC counts PCLK periods from 0 to PR, and TC
//     counts once every PR + 1 of them. A match on MRn takes effect when TC would leave
//     the value MRn: the flag is set (with MCR's interrupt bit), the EMR action runs, and
//     TC goes to 0 instead of MRn + 1 with the reset bit, or stays at MRn with PC at 0 and
//     TCR bit 0 cleared with the stop bit. So with reset on MR0 the flag rises every
//     (MR0 + 1)(PR + 1) PCLK periods, and MR0 = 0 with reset holds TC at 0.
//   - Event driven: nothing runs per tick. TC and PC are worked out from the time when
//     they are read, and only what the firmware can see (a flag that rises, a match output
//     that changes, a stop) is an event on the board's clock. A reset on match without any
//     of those costs no event at all. A change of PCLK closes the count at the old rate.
//   - The request line (IR != 0) to the VIC, level-sensitive until the flags are cleared;
//     the match outputs MATn.0..3 to the board's pins; the capture inputs CAPn.0..3 from
//     them, capturing TC into CRn on the edges CCR selects (and counting them in counter
//     mode, where the prescaler counts edges instead of PCLK periods).
// Not modelled: the capture inputs' synchronisation delay of the chip (an edge takes
// effect at the time it is driven), the PWM block (a separate peripheral).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sim/clock.h"
#include "sim/device.h"
#include "sim/state.h"

namespace sim {

class Timer : public Device {
 public:
  static constexpr uint32_t IR = 0x00;
  static constexpr uint32_t TCR = 0x04;
  static constexpr uint32_t TC = 0x08;
  static constexpr uint32_t PR = 0x0C;
  static constexpr uint32_t PC = 0x10;
  static constexpr uint32_t MCR = 0x14;
  static constexpr uint32_t MR0 = 0x18;  // ... MR3 at 0x24
  static constexpr uint32_t CCR = 0x28;
  static constexpr uint32_t CR = 0x2C;  // CR0 ... CR3 (0x38); CR0 is a termios macro
  static constexpr uint32_t EMR = 0x3C;
  static constexpr uint32_t CTCR = 0x70;

  static constexpr unsigned kChannels = 4;

  // IR bits.
  static constexpr uint32_t IR_MATCH = 0x0F;    // bit n: match n
  static constexpr uint32_t IR_CAPTURE = 0xF0;  // bit 4 + n: capture n
  // TCR bits.
  static constexpr uint32_t TCR_ENABLE = 0x01;
  static constexpr uint32_t TCR_RESET = 0x02;
  // MCR bits of match n, shifted by 3n.
  static constexpr uint32_t MCR_INTERRUPT = 0x1;
  static constexpr uint32_t MCR_RESET = 0x2;
  static constexpr uint32_t MCR_STOP = 0x4;
  static constexpr uint32_t MCR_MASK = 0xFFF;
  // CCR bits of capture n, shifted by 3n.
  static constexpr uint32_t CCR_RISING = 0x1;
  static constexpr uint32_t CCR_FALLING = 0x2;
  static constexpr uint32_t CCR_INTERRUPT = 0x4;
  static constexpr uint32_t CCR_MASK = 0xFFF;
  // EMR: output levels in bits 0..3, the action of match n in bits 4 + 2n.
  static constexpr uint32_t EMR_LEVELS = 0x00F;
  static constexpr uint32_t EMR_MASK = 0xFFF;
  enum MatchAction : uint32_t { kNothing = 0, kClear = 1, kSet = 2, kToggle = 3 };
  // CTCR: bits 1..0 the mode, bits 3..2 the capture input counted.
  static constexpr uint32_t CTCR_MODE = 0x3;  // 0 timer, 1 rising, 2 falling, 3 both edges
  static constexpr uint32_t CTCR_INPUT = 0xC;
  static constexpr uint32_t CTCR_MASK = 0xF;

  using RequestLine = std::function<void(bool level)>;
  using MatchOutput = std::function<void(unsigned channel, bool level)>;

  // `number` is 0 for Timer0, 1 for Timer1 (names only).
  Timer(Clock& clock, unsigned number);
  ~Timer() override;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  const char* name() const override { return name_.c_str(); }
  bool read(uint32_t offset, unsigned size, uint32_t& value) override;
  bool write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;
  // Saves or loads the model's state (sim/state.h), its pending event included.
  void visit_state(StateVisitor& v);
  const char* register_name(uint32_t offset, bool is_write) const override;

  // Wiring: the request to the VIC and the match outputs (called on every change).
  void connect_request(RequestLine line);
  void connect_match_outputs(MatchOutput output) { match_output_ = std::move(output); }
  // The level on capture input CAPn.`channel`.
  void set_capture_input(unsigned channel, bool level);

  bool changes_with_time(uint32_t offset) const override {
    return counting_pclk() && (offset == TC || offset == PC);
  }

  bool request() const { return ir_ != 0; }
  bool match_output(unsigned channel) const { return (emr_ >> channel) & 1u; }

 private:
  bool counting_pclk() const;
  bool counts_edges() const { return (ctcr_ & CTCR_MODE) != 0; }
  uint32_t prescale() const { return pr_; }
  uint64_t ticks_at(Picos t) const;
  // Brings TC and PC up to now, running any match that falls due on the way.
  void catch_up();
  // Applies PCLK periods up to tick `tick` of the epoch, no match falling due on the way.
  void step_to(uint64_t tick);
  // One period of the prescaler, with what a match on it does.
  void tick_once();
  void increment_tc();
  uint64_t increments_until(uint32_t target) const;
  bool match_visible(unsigned n) const;
  void schedule_next();
  void restart_epoch();
  void write_register(uint32_t offset, uint32_t value);
  void update_request();
  void set_levels(uint32_t emr);

  Clock& clock_;
  const std::string name_;
  RequestLine request_;
  MatchOutput match_output_;
  bool request_shown_ = false;

  uint32_t ir_ = 0;
  uint32_t tcr_ = 0;
  uint32_t tc_ = 0;
  uint32_t pr_ = 0;
  uint32_t pc_ = 0;
  uint32_t mcr_ = 0;
  uint32_t mr_[kChannels] = {};
  uint32_t ccr_ = 0;
  uint32_t cr_[kChannels] = {};
  uint32_t emr_ = 0;
  uint32_t ctcr_ = 0;
  uint8_t capture_levels_ = 0;

  // The PCLK grid: tick k of the epoch falls at epoch_ + k PCLK periods at pclk_hz_;
  // TC and PC hold the count up to tick synced_.
  Picos epoch_ = 0;
  uint32_t pclk_hz_ = 0;
  uint64_t synced_ = 0;
  Clock::EventId event_ = 0;  // the next visible match, at tick event_tick_
  uint64_t event_tick_ = 0;
};

}  // namespace sim
