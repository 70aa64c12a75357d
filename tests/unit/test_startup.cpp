// Board bring-up on the board model: the register writes of Initialize in their exact
// order, the clock and pin plan it leaves, and the six LED operations.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "board/board.h"
#include "support/board_fixture.h"
#include "support/registers.h"
#include "support/startup_writes.h"

namespace {

using boardtest::RegWrite;

// BoardTest supplies the board model and the log of register accesses. A test calls the board code
// directly, then checks the log for what was done and in which order, and the model for the state
// that results.
class Startup : public boardtest::BoardTest {};

TEST_F(Startup, InitializeWritesEveryRegisterInOrder) {
  board::Initialize();
  std::vector<RegWrite> expected;
  for (const startupcases::StartupWrite& w : startupcases::kInitializeWrites)
    expected.push_back({w.address, w.value, w.name});
  // Comparing the whole list makes a missing, extra or swapped write fail, not just a wrong value.
  EXPECT_EQ(log.writes(), expected);
}

TEST_F(Startup, InitializeFeedsWithoutGapsAndPollsLockBeforeConnecting) {
  board::Initialize();
  // This list holds reads as well as writes, so a read that slips in between the two halves of a
  // feed shows up as a gap.
  const auto& all = log.all();
  // Every 0xAA to PLLFEED is the access right before its 0x55.
  size_t feeds = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (!(all[i].is_write && all[i].address == reg::PLLFEED && all[i].value == 0xAA)) continue;
    // Stops the test before the next lines index past the end, should the log finish on a 0xAA.
    ASSERT_LT(i + 1, all.size());
    EXPECT_TRUE(all[i + 1].is_write && all[i + 1].address == reg::PLLFEED &&
                all[i + 1].value == 0x55)
        << "feed at " << i;
    ++feeds;
  }
  EXPECT_EQ(feeds, 3u);
  EXPECT_EQ(board.scb.feeds(), 3u);

  // PLLSTAT is read only between enabling and connecting, until PLOCK is seen.
  size_t enable = 0, connect = 0;
  // A PLLCON write of 0x01 enables the PLL; a write of another value is taken as the connect. If
  // either occurs more than once, the last one counts.
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].is_write && all[i].address == reg::PLLCON)
      (all[i].value == 0x01 ? enable : connect) = i;
  }
  std::vector<uint32_t> polls;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].is_write || all[i].address != reg::PLLSTAT) continue;
    // The two places after the enabling write are left for its feed, 0xAA and 0x55, so the first
    // poll can come third at the earliest.
    EXPECT_GT(i, enable + 2);
    EXPECT_LT(i, connect);
    polls.push_back(all[i].value);
  }
  ASSERT_GE(polls.size(), 2u) << "the lock takes time, so PLLSTAT is polled more than once";
  for (size_t i = 0; i + 1 < polls.size(); ++i) EXPECT_FALSE(polls[i] & 0x400);
  // 0x0523 is 0x400 (PLOCK) + 0x100 (PLLE) + 0x20 (PSEL 1) + 0x3 (MSEL 3). The polls before it
  // must have 0x400 clear, so polling ends at the first locked reading.
  EXPECT_EQ(polls.back(), 0x0523u) << "PLOCK, PLLE, PSEL 1, MSEL 3";
  EXPECT_GE(all[connect].time - all[enable].time, sim::Scb::kLockTime);
}

TEST_F(Startup, InitializeLeavesTheClockAndPinPlan) {
  // Directions set before start-up: IO0DIR is assigned whole, IO1DIR is only ORed.
  board.bus.write(reg::IO0DIR, 0x00000001, 4);
  board.bus.write(reg::IO1DIR, 0x80000000, 4);
  board::Initialize();

  EXPECT_EQ(board.clock.cclk_hz(), 48'000'000u);
  EXPECT_EQ(board.clock.pclk_hz(), 48'000'000u);
  EXPECT_TRUE(board.scb.connected());
  EXPECT_EQ(board.scb.mamcr(), 2);
  EXPECT_EQ(board.scb.mamtim(), 4);
  EXPECT_EQ(board.pins.pinsel0(), 0x00051505u);
  EXPECT_EQ(board.pins.pinsel1(), 0x15000000u);
  // Bits 7, 13, 15, 16, 18 to 21 and 25 are outputs. Bit 0, set before start-up, is gone; on port
  // 1, bit 31 survives next to the new bits 17, 21 and 22.
  EXPECT_EQ(board.gpio.direction(0), 0x023DA080u);
  EXPECT_EQ(board.gpio.direction(1), 0x80620000u);

  struct Level {
    unsigned port, line;
    bool high;
  };
  const Level levels[] = {
      {0, 18, true},  {0, 19, true},  {0, 20, true},  // LEDs dark
      {0, 25, true},  {0, 21, false},                 // GPS receiver unpowered
      {0, 13, false},                                 // no cell pulse
      {0, 15, false}, {0, 16, false}, {1, 22, false}, {1, 21, false}, {1, 17, false},
  };
  for (const Level& l : levels)
    EXPECT_EQ(board.gpio.level(l.port, l.line), l.high) << "P" << l.port << "." << l.line;
  // P0.17 and P1.20 are not outputs in the directions checked above, so their latches are checked
  // and not their levels.
  EXPECT_FALSE(board.gpio.latch(0) & 0x00020000) << "P0.17 latch cleared";
  EXPECT_FALSE(board.gpio.latch(1) & 0x00100000) << "P1.20 latch cleared";
}

TEST_F(Startup, EachLedOperationWritesOnlyItsOwnLine) {
  struct LedCase {
    const char* name;
    void (*op)();
    uint32_t reg;
    unsigned line;
    bool lit;
  };
  // Initialize leaves the LEDs dark, so the three "on" rows come first and the "off" rows then
  // have a lit LED to put out.
  const LedCase cases[] = {
      {"stat0_on", board::stat0_on, reg::IO0CLR, 18, true},
      {"stat1_on", board::stat1_on, reg::IO0CLR, 19, true},
      {"stat2_on", board::stat2_on, reg::IO0CLR, 20, true},
      {"stat1_off", board::stat1_off, reg::IO0SET, 19, false},
      {"stat0_off", board::stat0_off, reg::IO0SET, 18, false},
      {"stat2_off", board::stat2_off, reg::IO0SET, 20, false},
  };
  board::Initialize();
  for (const LedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t before0 = board.gpio.levels(0), before1 = board.gpio.levels(1);
    // Drops the accesses of Initialize or of the row before, so that the log holds this operation
    // alone.
    log.clear();
    c.op();
    const std::vector<RegWrite> one_write = {{c.reg, 1u << c.line}};
    EXPECT_EQ(log.writes(), one_write);
    EXPECT_EQ(log.all().size(), 1u) << "no read-modify-write";
    const uint32_t mask = 1u << c.line;
    // The line must start in the opposite state: high (mask) before lighting, low (0) before
    // putting out. Otherwise an operation that does nothing could pass the level check below.
    EXPECT_NE(before0 & mask, c.lit ? 0u : mask) << "the case changes the line";
    EXPECT_EQ(board.gpio.levels(0), c.lit ? before0 & ~mask : before0 | mask)
        << "lit when low, nothing else moves";
    EXPECT_EQ(board.gpio.levels(1), before1);
  }
}

// The LEDs share one port, so each step checks the neighbours too: a low level is a lit LED, and
// stat0 must stay low while stat1 goes on and off.
TEST_F(Startup, LightingOneLedLeavesAnotherLit) {
  board::Initialize();
  board::stat0_on();
  board::stat1_on();
  EXPECT_FALSE(board.gpio.level(0, 18));
  EXPECT_FALSE(board.gpio.level(0, 19));
  EXPECT_TRUE(board.gpio.level(0, 20));
  board::stat1_off();
  EXPECT_FALSE(board.gpio.level(0, 18));
  EXPECT_TRUE(board.gpio.level(0, 19));
}

}  // namespace
