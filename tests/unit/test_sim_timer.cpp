// Timer0 and Timer1: registers, match timing on the emulated clock, reset and stop on
// match, match outputs on their pins, capture inputs, counter mode, and the requests to
// the VIC (IRQ and FIQ).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/board.h"
#include "sim/timer.h"
#include "tests/unit/sim_board_bus.h"

namespace timer_tests {

using sim::Timer;
using sim::Vic;
constexpr uint32_t T0 = sim::kTimer0Base;
constexpr uint32_t T1 = sim::kTimer1Base;
constexpr uint32_t kMatch0Interrupt = Timer::MCR_INTERRUPT;
constexpr uint32_t kMatch0Reset = Timer::MCR_RESET;
constexpr uint32_t kMatch0Stop = Timer::MCR_STOP;

class TimerTest : public boardtest::BoardBusTest {
 protected:
  // Records when the VIC's IRQ (or FIQ) output rises, the handler clearing the match
  // flags of `timer` each time as firmware does.
  TimerTest() {
    board.vic.add_listener([this] {
      const bool up = fiq_ ? board.vic.fiq_asserted() : board.vic.irq_asserted();
      if (!up || clearing_ || !recording_) return;
      times_.push_back(board.clock.now());
      clearing_ = true;
      wr(timer_ + Timer::IR, Timer::IR_MATCH);
      clearing_ = false;
    });
  }
  std::vector<sim::Picos> interrupt_times(uint32_t timer, sim::Picos span, bool fiq = false) {
    timer_ = timer;
    fiq_ = fiq;
    times_.clear();
    recording_ = true;
    run_for(span);
    recording_ = false;
    return times_;
  }

 private:
  std::vector<sim::Picos> times_;
  uint32_t timer_ = T0;
  bool fiq_ = false;
  bool clearing_ = false;
  bool recording_ = false;
};

TEST_F(TimerTest, RegistersResetToZeroAndKeepTheirWritableBits) {
  struct Case {
    uint32_t offset;
    uint32_t written;
    uint32_t read_back;
  };
  const Case cases[] = {
      {Timer::PR, 0xFFFFFFFF, 0xFFFFFFFF},
      {Timer::MCR, 0xFFFFFFFF, 0xFFF},
      {Timer::MR0, 0xFFFFFFFF, 0xFFFFFFFF},
      {Timer::MR0 + 12, 0x12345678, 0x12345678},
      {Timer::CCR, 0xFFFFFFFF, 0xFFF},
      {Timer::EMR, 0xFFFFFFFF, 0xFFF},
      {Timer::CTCR, 0xFFFFFFFF, 0xF},
      {Timer::TCR, 0xFFFFFFFC, 0},
      {Timer::TC, 0xCAFE, 0xCAFE},
      {Timer::PC, 7, 7},
      {Timer::CR, 0xFFFFFFFF, 0},  // read-only
      {Timer::IR, 0xFF, 0},        // write 1 to clear, nothing set
  };
  for (uint32_t base : {T0, T1}) {
    for (const Case& c : cases) {
      EXPECT_EQ(rd(base + c.offset), 0u) << std::hex << "reset value at " << base + c.offset;
      wr(base + c.offset, c.written);
      EXPECT_EQ(rd(base + c.offset), c.read_back) << std::hex << base + c.offset;
    }
  }
  EXPECT_STREQ(board.bus.register_name(T1 + Timer::CTCR, true), "T1CTCR");
  EXPECT_STREQ(board.bus.register_name(T0 + Timer::CR + 8, false), "T0CR2");
  expect_faults = true;
  rd(T0 + 0x40);
  EXPECT_EQ(faults.size(), 1u) << "a gap in the block is unimplemented";
}

// The match interrupt comes every (MR0 + 1)(PR + 1) PCLK periods, to the picosecond.
TEST_F(TimerTest, MatchWithResetInterruptsAtItsPeriodExactly) {
  struct Case {
    uint32_t pr, mr0;
    uint32_t vpbdiv;  // PCLK = 12 MHz / 4, 12 MHz, 6 MHz
  };
  for (const Case c : {Case{0, 0, 0}, Case{2, 6, 1}, Case{11, 999, 2}, Case{0, 2999, 0}}) {
    SCOPED_TRACE(testing::Message() << "PR " << c.pr << " MR0 " << c.mr0);
    board.reset();
    wr(sim::kScbBase + sim::Scb::VPBDIV, c.vpbdiv);
    wr(sim::kVicBase + Vic::VICIntEnable, 1u << Vic::kSourceTimer0);
    wr(T0 + Timer::PR, c.pr);
    wr(T0 + Timer::MR0, c.mr0);
    wr(T0 + Timer::MCR, kMatch0Interrupt | kMatch0Reset);
    const sim::Picos start = board.clock.now();
    wr(T0 + Timer::TCR, Timer::TCR_ENABLE);
    const uint64_t period = uint64_t{c.mr0 + 1} * (c.pr + 1);
    const std::vector<sim::Picos> times = interrupt_times(T0, pclk(period * 5 + period / 2));
    ASSERT_EQ(times.size(), 5u);
    for (size_t k = 0; k < times.size(); ++k)
      EXPECT_EQ(times[k], start + pclk(period * (k + 1))) << "interrupt " << k;
  }
}

TEST_F(TimerTest, CountAndPrescalerFollowTimeAndResetOnMatch) {
  wr(T0 + Timer::PR, 2);
  wr(T0 + Timer::MR0 + 4, 6);
  wr(T0 + Timer::MCR, kMatch0Reset << 3);  // reset on MR1, no interrupt
  const sim::Picos start = board.clock.now();
  wr(T0 + Timer::TCR, Timer::TCR_ENABLE);
  // PCLK period n: PC = n mod 3, TC counts up to 6 and then starts again at 0.
  for (uint64_t n : {0u, 1u, 2u, 3u, 20u, 21u, 22u, 100u, 1000001u}) {
    run_to(start + pclk(n));
    const uint64_t increments = n / 3;
    EXPECT_EQ(rd(T0 + Timer::PC), n % 3) << "period " << n;
    EXPECT_EQ(rd(T0 + Timer::TC), increments % 7) << "period " << n;
  }
  EXPECT_FALSE(board.clock.next_event_time()) << "a reset alone costs no event";
  wr(T0 + Timer::TCR, Timer::TCR_ENABLE | Timer::TCR_RESET);
  EXPECT_EQ(rd(T0 + Timer::TC), 0u);
  run_for(pclk(10));
  EXPECT_EQ(rd(T0 + Timer::TC), 0u) << "held at 0 while TCR bit 1 is set";
}

TEST_F(TimerTest, StopOnMatchHoldsTheCountAndClearsTheEnable) {
  wr(T0 + Timer::MR0 + 8, 4);
  wr(T0 + Timer::MCR, (kMatch0Interrupt | kMatch0Stop) << 6);
  wr(T0 + Timer::TCR, Timer::TCR_ENABLE);
  run_for(pclk(100));
  EXPECT_EQ(rd(T0 + Timer::TC), 4u);
  EXPECT_EQ(rd(T0 + Timer::TCR), 0u);
  EXPECT_EQ(rd(T0 + Timer::IR), 1u << 2);
  wr(T0 + Timer::IR, 1u << 2);
  EXPECT_EQ(rd(T0 + Timer::IR), 0u);
}

// MR0 = 0 with reset holds TC at 0 and sets the flag at every count; a flag the firmware
// never clears keeps the request up, and the timer schedules nothing more.
TEST_F(TimerTest, ZeroMatchWithResetIsALevelThatStaysWithoutEvents) {
  wr(sim::kVicBase + Vic::VICIntEnable, 1u << Vic::kSourceTimer0);
  wr(T0 + Timer::MCR, kMatch0Interrupt | kMatch0Reset);
  wr(T0 + Timer::TCR, Timer::TCR_ENABLE);
  run_for(pclk(1) - 1);
  EXPECT_FALSE(board.vic.irq_asserted());
  run_for(1);
  EXPECT_TRUE(board.vic.irq_asserted());
  EXPECT_FALSE(board.clock.next_event_time());
  run_for(pclk(1'000'000));
  EXPECT_EQ(rd(T0 + Timer::TC), 0u);
  EXPECT_TRUE(board.vic.irq_asserted());
}

TEST_F(TimerTest, Timer1MatchAsFiq) {
  wr(sim::kVicBase + Vic::VICIntSelect, 1u << Vic::kSourceTimer1);
  wr(sim::kVicBase + Vic::VICIntEnable, 1u << Vic::kSourceTimer1);
  wr(T1 + Timer::MR0 + 12, 99);
  wr(T1 + Timer::MCR, (kMatch0Interrupt | kMatch0Reset) << 9);
  const sim::Picos start = board.clock.now();
  wr(T1 + Timer::TCR, Timer::TCR_ENABLE);
  const std::vector<sim::Picos> times = interrupt_times(T1, pclk(350), /*fiq=*/true);
  EXPECT_EQ(times,
            (std::vector<sim::Picos>{start + pclk(100), start + pclk(200), start + pclk(300)}));
  EXPECT_FALSE(board.vic.irq_asserted());
}

// MAT0.0 on P0.3 (PINSEL0 code 2) toggles at every match and shows on the line; while
// the pin is GPIO, the line is the GPIO latch again.
TEST_F(TimerTest, MatchOutputTogglesItsPin) {
  board.gpio.clear_changes();
  select_pin(3, 2);
  wr(T0 + Timer::MR0, 9);
  wr(T0 + Timer::MCR, kMatch0Reset);
  wr(T0 + Timer::EMR, Timer::kToggle << 4);
  const sim::Picos start = board.clock.now();
  wr(T0 + Timer::TCR, Timer::TCR_ENABLE);
  run_for(pclk(45));
  std::vector<sim::Picos> edges;
  for (const sim::LineChange& c : board.gpio.changes())
    if (c.port == 0 && c.line == 3) edges.push_back(c.time - start);
  EXPECT_EQ(edges, (std::vector<sim::Picos>{pclk(10), pclk(20), pclk(30), pclk(40)}));
  EXPECT_EQ(rd(T0 + Timer::EMR) & 1u, 0u);
  wr(T0 + Timer::EMR, (Timer::kToggle << 4) | 1u);
  EXPECT_TRUE(board.gpio.level(0, 3));
  select_pin(3, 0);
  EXPECT_FALSE(board.gpio.level(0, 3)) << "back to GPIO, an input nobody drives";
}

TEST_F(TimerTest, CaptureOnPinEdgesAndCounterMode) {
  select_pin(2, 2);  // CAP0.0 on P0.2
  wr(T0 + Timer::CCR, Timer::CCR_FALLING | Timer::CCR_INTERRUPT);
  wr(T0 + Timer::TCR, Timer::TCR_ENABLE);
  run_for(pclk(42));
  board.gpio.drive_input(0, 2, true);
  EXPECT_EQ(rd(T0 + Timer::IR), 0u) << "rising edges are not selected";
  run_for(pclk(8));
  board.gpio.drive_input(0, 2, false);
  EXPECT_EQ(rd(T0 + Timer::CR), 50u);
  EXPECT_EQ(rd(T0 + Timer::IR), 0x10u);

  // Counter mode on CAP0.0, both edges, prescaler 2: TC counts every second edge.
  wr(T0 + Timer::TCR, Timer::TCR_RESET);
  wr(T0 + Timer::CTCR, 3);
  wr(T0 + Timer::PR, 1);
  wr(T0 + Timer::TCR, Timer::TCR_ENABLE);
  run_for(pclk(1000));
  EXPECT_EQ(rd(T0 + Timer::TC), 0u) << "PCLK does not count in counter mode";
  for (int edge = 0; edge < 7; ++edge) board.gpio.drive_input(0, 2, edge % 2 == 0);
  EXPECT_EQ(rd(T0 + Timer::TC), 3u);
  EXPECT_EQ(rd(T0 + Timer::PC), 1u);
}

// A change of PCLK while counting: the periods before it count at the old rate.
TEST_F(TimerTest, PclkChangeClosesTheCountAtTheOldRate) {
  wr(T0 + Timer::TCR, Timer::TCR_ENABLE);
  run_for(pclk(30));                        // 30 periods at 3 MHz
  wr(sim::kScbBase + sim::Scb::VPBDIV, 1);  // 12 MHz
  run_for(pclk(40));
  EXPECT_EQ(rd(T0 + Timer::TC), 70u);
}

TEST_F(TimerTest, StateSavedMidPeriodRunsOnIdentically) {
  wr(sim::kVicBase + Vic::VICIntEnable, 1u << Vic::kSourceTimer0);
  wr(T0 + Timer::PR, 3);
  wr(T0 + Timer::MR0, 24);
  wr(T0 + Timer::MCR, kMatch0Interrupt | kMatch0Reset);
  wr(T0 + Timer::EMR, Timer::kToggle << 4);
  wr(T0 + Timer::TCR, Timer::TCR_ENABLE);
  run_for(pclk(1234));
  sim::StateWriter saved;
  board.visit_state(saved);

  sim::Board other;
  sim::StateReader reader(saved.data());
  other.visit_state(reader);
  ASSERT_TRUE(reader.at_end()) << reader.error();
  for (sim::Board* b : {&board, &other}) b->clock.advance_to(b->clock.now() + pclk(777));
  uint32_t tc = 0, pc = 0;
  ASSERT_TRUE(other.timer0.read(Timer::TC, 4, tc));
  ASSERT_TRUE(other.timer0.read(Timer::PC, 4, pc));
  EXPECT_EQ(tc, rd(T0 + Timer::TC));
  EXPECT_EQ(pc, rd(T0 + Timer::PC));
  EXPECT_EQ(other.clock.next_event_time(), board.clock.next_event_time());
  EXPECT_EQ(other.timer0.match_output(0), board.timer0.match_output(0));
  EXPECT_EQ(other.vic.irq_asserted(), board.vic.irq_asserted());
}

}  // namespace timer_tests
