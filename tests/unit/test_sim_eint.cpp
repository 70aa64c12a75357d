// External interrupts EINT0..3: registers, edge and level modes on the pins the pin
// connect block gives them, and their VIC sources.
#include <gtest/gtest.h>

#include <cstdint>

#include "sim/board.h"
#include "sim/external_interrupts.h"
#include "tests/unit/sim_board_bus.h"

namespace eint_tests {

using sim::ExternalInterrupts;
using sim::Vic;
constexpr uint32_t kEint = sim::kScbBase + ExternalInterrupts::kScbOffset;
constexpr uint32_t EXTINT = kEint + ExternalInterrupts::EXTINT;
constexpr uint32_t INTWAKE = kEint + ExternalInterrupts::INTWAKE;
constexpr uint32_t EXTMODE = kEint + ExternalInterrupts::EXTMODE;
constexpr uint32_t EXTPOLAR = kEint + ExternalInterrupts::EXTPOLAR;

using EintTest = boardtest::BoardBusTest;

TEST_F(EintTest, RegistersAndTheirMasks) {
  struct Case {
    uint32_t address, written, read_back;
  };
  for (const Case& c : {Case{INTWAKE, 0xFFFFFFFF, 0xC02F}, Case{EXTMODE, 0xFF, 0x0F},
                        Case{EXTPOLAR, 0xFF, 0x0F}, Case{EXTINT, 0xFF, 0}}) {
    EXPECT_EQ(rd(c.address), 0u) << std::hex << c.address;
    wr(c.address, c.written);
    EXPECT_EQ(rd(c.address), c.read_back) << std::hex << c.address;
  }
  EXPECT_STREQ(board.bus.register_name(EXTPOLAR, false), "EXTPOLAR");
  // The system control block around them is still there.
  EXPECT_EQ(rd(sim::kScbBase + sim::Scb::MAMTIM), 0x07u);
  EXPECT_EQ(rd(sim::kScbBase + sim::Scb::VPBDIV), 0u);
}

// Each input on one of its pins (P0.1 EINT0, P0.14 EINT1, P0.15 EINT2, P0.30 EINT3), in
// edge mode on the falling edge: the flag stays after the pin returns, until cleared.
TEST_F(EintTest, FallingEdgeOnEachInputSetsItsFlagAndSource) {
  struct Case {
    unsigned line, code, input;
  };
  wr(EXTMODE, 0x0F);
  for (const Case& c : {Case{1, 3, 0}, Case{14, 2, 1}, Case{15, 2, 2}, Case{30, 2, 3}}) {
    SCOPED_TRACE(testing::Message() << "P0." << c.line);
    board.gpio.drive_input(0, c.line, true);
    select_pin(c.line, c.code);
    EXPECT_EQ(rd(EXTINT), 0u);
    board.gpio.drive_input(0, c.line, false);
    EXPECT_EQ(rd(EXTINT), 1u << c.input);
    EXPECT_EQ(board.vic.raw(), 1u << (Vic::kSourceEint0 + c.input));
    board.gpio.drive_input(0, c.line, true);
    EXPECT_EQ(rd(EXTINT), 1u << c.input) << "an edge flag stays";
    wr(EXTINT, 1u << c.input);
    EXPECT_EQ(rd(EXTINT), 0u);
    EXPECT_EQ(board.vic.raw(), 0u);
    select_pin(c.line, 0);
    board.gpio.drive_input(0, c.line, false);
    EXPECT_EQ(rd(EXTINT), 0u) << "as GPIO the pin is no interrupt input";
  }
}

TEST_F(EintTest, LevelFlagCannotBeClearedWhileActive) {
  board.gpio.drive_input(0, 16, true);
  select_pin(16, 1);  // EINT0 on P0.16, level mode, active high
  wr(EXTPOLAR, 1);
  EXPECT_EQ(rd(EXTINT), 1u);
  wr(EXTINT, 1);
  EXPECT_EQ(rd(EXTINT), 1u) << "still high";
  board.gpio.drive_input(0, 16, false);
  EXPECT_EQ(rd(EXTINT), 1u) << "the flag waits to be cleared";
  wr(EXTINT, 1);
  EXPECT_EQ(rd(EXTINT), 0u);
}

}  // namespace eint_tests
