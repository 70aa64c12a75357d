// The watchdog: registers, the feed sequence and bad feeds, the time-out as a reset
// request or as VIC source 0, timed on the emulated clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/board.h"
#include "sim/watchdog.h"
#include "tests/unit/sim_board_bus.h"

namespace watchdog_tests {

using sim::Vic;
using sim::Watchdog;
constexpr uint32_t WDMOD = sim::kWatchdogBase + Watchdog::WDMOD;
constexpr uint32_t WDTC = sim::kWatchdogBase + Watchdog::WDTC;
constexpr uint32_t WDFEED = sim::kWatchdogBase + Watchdog::WDFEED;
constexpr uint32_t WDTV = sim::kWatchdogBase + Watchdog::WDTV;

// Fixture for tests that drive the watchdog through the board's bus and then move the emulated
// clock. No time-out resets the board here: the constructor's callback only notes when a reset was
// asked for, so a test that needs the reset performs it itself.
class WatchdogTest : public boardtest::BoardBusTest {
 protected:
  WatchdogTest() {
    board.watchdog.on_reset_request([this] { resets.push_back(board.clock.now()); });
  }
  // The two writes must follow each other directly: once 0xAA is in, another watchdog access in
  // place of 0x55 is a time-out.
  void feed() {
    wr(WDFEED, 0xAA);
    wr(WDFEED, 0x55);
  }
  std::vector<sim::Picos> resets;
};

TEST_F(WatchdogTest, RegistersResetValuesAndWhatSoftwareMayChange) {
  EXPECT_EQ(rd(WDMOD), 0u);
  EXPECT_EQ(rd(WDTC), 0xFFu);
  EXPECT_EQ(rd(WDTV), 0xFFu);
  struct Case {
    uint32_t address, written, read_back;
    const char* why;
  };
  // The rows run in order on one board and build on each other. WDRESET set by the third row is
  // still expected in the two rows after it, so they cannot be moved ahead of it.
  const Case cases[] = {
      {WDTC, 0x10, 0xFF, "below the minimum"},
      {WDTC, 0x12345, 0x12345, "any count from 0xFF"},
      {WDMOD, Watchdog::WDMOD_WDRESET, Watchdog::WDMOD_WDRESET, "WDRESET sets"},
      {WDMOD, 0, Watchdog::WDMOD_WDRESET, "and only a reset clears it"},
      {WDMOD, Watchdog::WDMOD_WDTOF | Watchdog::WDMOD_WDINT, Watchdog::WDMOD_WDRESET,
       "software sets neither flag"},
      {WDTV, 0, 0xFF, "read-only"},
  };
  for (const Case& c : cases) {
    wr(c.address, c.written);
    EXPECT_EQ(rd(c.address), c.read_back) << c.why;
  }
  feed();
  EXPECT_FALSE(board.watchdog.running()) << "a feed before WDEN starts nothing";
  expect_faults = true;
  rd(WDFEED);
  EXPECT_EQ(faults.size(), 1u) << "WDFEED is write-only";
}

// WDTC x 4 PCLK periods after the last feed, to the picosecond; WDTV counts down at
// PCLK / 4 in between, and a feed starts the count again.
TEST_F(WatchdogTest, UnfedWatchdogResetsAfterItsCount) {
  wr(WDTC, 1000);
  wr(WDMOD, Watchdog::WDMOD_WDEN | Watchdog::WDMOD_WDRESET);
  feed();
  // 1003 periods are 250 whole counts of 4 and 3 periods over, which are not enough for another
  // count: 1000 - 250 = 750.
  run_for(pclk(4 * 250 + 3));
  EXPECT_EQ(rd(WDTV), 750u);
  // 3003 of the 4000 periods are now used up. Without the feed that follows, the request would
  // come 997 periods later and not 4000.
  run_for(pclk(4 * 500));
  feed();
  const sim::Picos refed = board.clock.now();
  EXPECT_TRUE(resets.empty());
  // Stopping one picosecond short and then stepping by one pins the time-out to an exact instant.
  run_to(refed + pclk(4000) - 1);
  EXPECT_TRUE(resets.empty());
  run_for(1);
  EXPECT_EQ(resets, std::vector<sim::Picos>{refed + pclk(4000)});
  EXPECT_TRUE(rd(WDMOD) & Watchdog::WDMOD_WDTOF);
  // The note comes after the reset. WDMOD then reads WDTOF alone, so WDEN and WDRESET are gone.
  board.reset();
  board.watchdog.note_timeout_reset();
  EXPECT_EQ(rd(WDMOD), Watchdog::WDMOD_WDTOF) << "a watchdog reset leaves WDTOF set";
  wr(WDMOD, 0);
  EXPECT_EQ(rd(WDMOD), 0u) << "and software clears it";
}

// After 0xAA, any watchdog access but 0x55 to WDFEED times it out at once.
TEST_F(WatchdogTest, WrongFeedSequenceTimesOutAtOnce) {
  struct Case {
    const char* what;
    uint32_t address;
    bool is_write;
    uint32_t value;
    bool times_out;
  };
  const Case cases[] = {
      {"another value", WDFEED, true, 0x56, true},
      {"a read of WDTV", WDTV, false, 0, true},
      {"a write of WDTC", WDTC, true, 0x1000, true},
      {"0x55 as it should", WDFEED, true, 0x55, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row needs a stopped watchdog and an empty list, since the row before left it enabled
    // and perhaps timed out.
    board.reset();
    resets.clear();
    wr(WDMOD, Watchdog::WDMOD_WDEN | Watchdog::WDMOD_WDRESET);
    feed();
    wr(WDFEED, 0xAA);
    if (c.is_write)
      wr(c.address, c.value);
    else
      rd(c.address);
    // The clock was not advanced after the feed, so a request here comes from the access itself
    // and not from the count running out.
    EXPECT_EQ(resets.size(), c.times_out ? 1u : 0u);
  }
}

TEST_F(WatchdogTest, InterruptModeRaisesSourceZeroUntilReset) {
  wr(sim::kVicBase + Vic::VICIntEnable, 1u << Vic::kSourceWdt);
  wr(WDMOD, Watchdog::WDMOD_WDEN);
  feed();
  // WDTC keeps its reset value 0xFF, so the time-out is due after 4 * 255 = 1020 PCLK periods.
  run_for(pclk(4 * 0xFF) - 1);
  EXPECT_FALSE(board.vic.irq_asserted());
  run_for(1);
  EXPECT_TRUE(board.vic.irq_asserted());
  EXPECT_TRUE(resets.empty());
  EXPECT_EQ(rd(WDMOD), Watchdog::WDMOD_WDEN | Watchdog::WDMOD_WDTOF | Watchdog::WDMOD_WDINT);
  wr(WDMOD, Watchdog::WDMOD_WDEN);
  EXPECT_TRUE(board.vic.irq_asserted()) << "WDINT is read-only";
  board.reset();
  EXPECT_FALSE(board.vic.irq_asserted());
}

TEST_F(WatchdogTest, StateKeepsTheCountAndTheTimeOut) {
  wr(WDTC, 5000);
  wr(WDMOD, Watchdog::WDMOD_WDEN | Watchdog::WDMOD_WDRESET);
  feed();
  // 1001 periods are 250 counts and one period over. The state must keep that odd period too, or
  // the restored board would time out at another moment.
  run_for(pclk(1001));
  sim::StateWriter saved;
  board.visit_state(saved);
  sim::Board other;
  std::vector<sim::Picos> other_resets;
  other.watchdog.on_reset_request([&] { other_resets.push_back(other.clock.now()); });
  sim::StateReader reader(saved.data());
  other.visit_state(reader);
  ASSERT_TRUE(reader.at_end()) << reader.error();
  EXPECT_EQ(other.watchdog.value(), board.watchdog.value());
  // The time-out is due 20000 periods after the feed, 18999 from here, so both boards pass it
  // once. Equal lists show the same instant on both clocks.
  for (sim::Board* b : {&board, &other}) b->clock.advance_to(b->clock.now() + pclk(20000));
  EXPECT_EQ(other_resets, resets);
  EXPECT_EQ(resets.size(), 1u);
}

}  // namespace watchdog_tests
