// The system control block model: the PLL feed rule, lock timing, the processor and
// peripheral clocks it gives, and the plain registers with their reset values.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "sim/board.h"
#include "support/board_fixture.h"

namespace {

using boardtest::BoardTest;
using sim::Scb;

constexpr uint32_t kPllcon = sim::kScbBase + Scb::PLLCON;
constexpr uint32_t kPllcfg = sim::kScbBase + Scb::PLLCFG;
constexpr uint32_t kPllstat = sim::kScbBase + Scb::PLLSTAT;
constexpr uint32_t kPllfeed = sim::kScbBase + Scb::PLLFEED;

class ScbTest : public BoardTest {
 public:
  void write(uint32_t address, uint32_t value, unsigned size = 1) {
    board.bus.write(address, value, size);
  }
  uint32_t read(uint32_t address, unsigned size = 1) { return board.bus.read(address, size); }
  void feed() {
    write(kPllfeed, 0xAA);
    write(kPllfeed, 0x55);
  }
};

TEST_F(ScbTest, PllRegistersChangeOnlyAtACorrectFeed) {
  struct FeedCase {
    const char* what;
    std::function<void(ScbTest&)> sequence;  // runs after PLLCFG = 0x23 was written
    bool applied;
  };
  const FeedCase cases[] = {
      {"no feed", [](ScbTest&) {}, false},
      {"AA 55", [](ScbTest& t) { t.feed(); }, true},
      {"AA AA 55 (the last two are a feed)",
       [](ScbTest& t) {
         t.write(kPllfeed, 0xAA);
         t.feed();
       },
       true},
      {"AA, a GPIO read, 55",
       [](ScbTest& t) {
         t.write(kPllfeed, 0xAA);
         t.read(sim::kGpioBase, 4);
         t.write(kPllfeed, 0x55);
       },
       false},
      {"AA, a UART write, 55",
       [](ScbTest& t) {
         t.write(kPllfeed, 0xAA);
         t.write(sim::kUart0Base + sim::Uart::SCR, 1);
         t.write(kPllfeed, 0x55);
       },
       false},
      {"AA, an SCB read, 55",
       [](ScbTest& t) {
         t.write(kPllfeed, 0xAA);
         t.read(sim::kScbBase + Scb::MAMCR);
         t.write(kPllfeed, 0x55);
       },
       false},
      {"55 AA",
       [](ScbTest& t) {
         t.write(kPllfeed, 0x55);
         t.write(kPllfeed, 0xAA);
       },
       false},
      {"AA 56",
       [](ScbTest& t) {
         t.write(kPllfeed, 0xAA);
         t.write(kPllfeed, 0x56);
       },
       false},
      {"AA 55 with a 32-bit value whose low byte is wrong",
       [](ScbTest& t) {
         t.write(kPllfeed, 0xAA, 4);
         t.write(kPllfeed, 0x155, 4);
       },
       true},
  };
  // The same with the fixture's access log on and off: the SCB sees the bus either way.
  for (const bool logged : {true, false}) {
    log.set_recording(logged);
    for (const FeedCase& c : cases) {
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(logged ? "access log on" : "access log off");
      board.reset();
      write(kPllcfg, 0x23);
      c.sequence(*this);
      EXPECT_EQ(read(kPllcfg), 0x23u) << "PLLCFG reads back what was written";
      EXPECT_EQ(read(kPllstat, 2) & 0x7Fu, c.applied ? 0x23u : 0u);
      EXPECT_EQ(board.scb.pllcfg_active(), c.applied ? 0x23 : 0);
    }
  }
}

TEST_F(ScbTest, PllconWithoutFeedNeitherEnablesNorConnects) {
  write(kPllcfg, 0x23);
  write(kPllcon, 0x03);
  run_for(10 * Scb::kLockTime);
  EXPECT_EQ(read(kPllcon), 0x03u);
  EXPECT_EQ(read(kPllstat, 2), 0u);
  EXPECT_EQ(board.clock.cclk_hz(), 12'000'000u);
}

TEST_F(ScbTest, LockRisesAFixedTimeAfterEnableAndConnectSetsTheClock) {
  write(kPllcfg, 0x23);
  feed();
  write(kPllcon, 0x01);
  feed();
  const sim::Picos enabled_at = board.clock.now();
  EXPECT_EQ(read(kPllstat, 2), 0x0123u);  // PLLE, MSEL 3, PSEL 1, not locked
  board.clock.advance_to(enabled_at + Scb::kLockTime - 1);
  EXPECT_FALSE(read(kPllstat, 2) & Scb::PLLSTAT_PLOCK);
  board.clock.advance_to(enabled_at + Scb::kLockTime);
  EXPECT_EQ(read(kPllstat, 2), 0x0523u);
  EXPECT_EQ(board.clock.cclk_hz(), 12'000'000u) << "enabled but not connected";

  write(kPllcon, 0x03);
  EXPECT_EQ(board.clock.cclk_hz(), 12'000'000u) << "connect waits for the feed";
  feed();
  EXPECT_EQ(read(kPllstat, 2), 0x0723u);
  EXPECT_EQ(board.clock.cclk_hz(), 48'000'000u);
  EXPECT_EQ(board.clock.pclk_hz(), 12'000'000u) << "VPBDIV still 0: PCLK = CCLK / 4";

  write(kPllcon, 0x00);
  feed();
  EXPECT_EQ(read(kPllstat, 2), 0x0023u);
  EXPECT_EQ(board.clock.cclk_hz(), 12'000'000u);
}

TEST_F(ScbTest, ConnectingBeforeLockTakesEffectAtLock) {
  write(kPllcfg, 0x24);  // M = 5
  write(kPllcon, 0x03);
  feed();
  const sim::Picos enabled_at = board.clock.now();
  EXPECT_EQ(board.clock.cclk_hz(), 12'000'000u);
  board.clock.advance_to(enabled_at + Scb::kLockTime);
  EXPECT_EQ(board.clock.cclk_hz(), 60'000'000u);
}

TEST_F(ScbTest, ReconfiguringARunningPllRelocks) {
  write(kPllcfg, 0x24);
  write(kPllcon, 0x03);
  feed();
  run_for(Scb::kLockTime);
  ASSERT_EQ(board.clock.cclk_hz(), 60'000'000u);
  write(kPllcfg, 0x23);
  feed();
  const sim::Picos changed_at = board.clock.now();
  EXPECT_FALSE(read(kPllstat, 2) & Scb::PLLSTAT_PLOCK);
  EXPECT_EQ(board.clock.cclk_hz(), 12'000'000u);
  board.clock.advance_to(changed_at + Scb::kLockTime);
  EXPECT_EQ(board.clock.cclk_hz(), 48'000'000u);
}

TEST_F(ScbTest, VpbdivSetsThePeripheralClock) {
  struct VpbCase {
    uint8_t code;
    unsigned divider;
  };
  // Code 3 is reserved and keeps the division in force (here the /2 of the case before).
  const VpbCase cases[] = {{1, 1}, {0, 4}, {2, 2}, {3, 2}, {1, 1}};
  start_clocks_48mhz();
  for (const VpbCase& c : cases) {
    write(sim::kScbBase + Scb::VPBDIV, c.code);
    EXPECT_EQ(read(sim::kScbBase + Scb::VPBDIV), c.code);
    EXPECT_EQ(board.clock.pclk_hz(), 48'000'000u / c.divider) << "code " << int(c.code);
  }
}

TEST_F(ScbTest, ResetValuesAndPlainRegisters) {
  struct RegCase {
    uint32_t offset;
    uint32_t reset;
    uint32_t written;
    uint32_t reads_back;
  };
  const RegCase cases[] = {
      {Scb::MAMCR, 0x00, 0xFE, 0x02},  {Scb::MAMTIM, 0x07, 0xFC, 0x04},
      {Scb::MEMMAP, 0x00, 0x01, 0x01}, {Scb::PLLCON, 0x00, 0xFF, 0x03},
      {Scb::PLLCFG, 0x00, 0xFF, 0x7F}, {Scb::PLLSTAT, 0x00, 0, 0},
      {Scb::VPBDIV, 0x00, 0x01, 0x01},
  };
  for (const RegCase& c : cases)
    EXPECT_EQ(read(sim::kScbBase + c.offset), c.reset) << board.scb.register_name(c.offset, false);
  for (const RegCase& c : cases) {
    if (c.offset == Scb::PLLSTAT) continue;
    write(sim::kScbBase + c.offset, c.written);
    EXPECT_EQ(read(sim::kScbBase + c.offset), c.reads_back)
        << board.scb.register_name(c.offset, true);
  }
}

TEST_F(ScbTest, WriteOnlyReadsAndUnknownOffsetsAreBusFaults) {
  board.bus.set_fault_handler([](const sim::BusAccess&, const std::string&) {});
  const uint64_t before = board.bus.fault_count();
  const uint32_t pllstat = read(kPllstat);
  write(kPllstat, ~pllstat);  // read-only: ignored
  EXPECT_EQ(read(kPllstat), pllstat);
  read(kPllfeed);               // write-only
  read(sim::kScbBase + 0x0C0);  // PCON: not modelled
  EXPECT_EQ(board.bus.fault_count() - before, 2u);
}

TEST(PinConnect, StoresPinFunctionsAndOnlyTheDebugAndTraceBitsOfPinsel2) {
  sim::PinConnect pins;
  struct PinselCase {
    uint32_t offset;
    uint32_t written;
    uint32_t reads_back;
  };
  const PinselCase cases[] = {{sim::PinConnect::PINSEL0, 0x00051505, 0x00051505},
                              {sim::PinConnect::PINSEL1, 0x15000000, 0x15000000},
                              {sim::PinConnect::PINSEL2, 0xFFFFFFFF, 0x0000000C}};
  for (const PinselCase& c : cases) {
    uint32_t v = 1;
    ASSERT_TRUE(pins.read(c.offset, 4, v));
    EXPECT_EQ(v, 0u) << "reset: every pin GPIO";
    ASSERT_TRUE(pins.write(c.offset, c.written, 4));
    ASSERT_TRUE(pins.read(c.offset, 4, v));
    EXPECT_EQ(v, c.reads_back);
  }
  EXPECT_EQ(pins.port0_function(0), 1u);   // TXD0
  EXPECT_EQ(pins.port0_function(4), 1u);   // SCK0
  EXPECT_EQ(pins.port0_function(7), 0u);   // GPIO (card select)
  EXPECT_EQ(pins.port0_function(28), 1u);  // AD0.1
  EXPECT_EQ(pins.port0_function(31), 0u);
  uint32_t v = 0;
  EXPECT_FALSE(pins.read(0x08, 4, v)) << "no register at 0x08";
  pins.reset();
  EXPECT_EQ(pins.pinsel0(), 0u);
}

TEST(Clock, PeripheralAndProcessorPeriodsFollowTheSettings) {
  sim::Clock clock;
  EXPECT_EQ(clock.cclk_hz(), 12'000'000u);
  EXPECT_EQ(clock.pclk_hz(), 3'000'000u);
  clock.set_cclk_hz(48'000'000);
  clock.set_vpb_divider(1);
  // 16 x 26 PCLK periods at 48 MHz: one bit at 115200 baud (+0.16 %), truncated to ps.
  EXPECT_EQ(clock.pclk_periods(16 * 26), 8'666'666u);
  clock.advance_cycles(48'000'000);
  EXPECT_EQ(clock.now(), sim::kPicosPerSecond);
}

// The clock's conversion of cycles to time, the long way: within each stretch of
// constant CCLK, the time of cycle k of the stretch is its start plus
// k x 10^12 / CCLK ps, rounded down, in 128 bits and then cut to the 64-bit time.
struct ExactClock {
  using u128 = unsigned __int128;
  sim::Picos now = 0;
  uint64_t cycles = 0;
  uint32_t hz = sim::Clock::kCrystalHz;
  sim::Picos epoch_time = 0;
  uint64_t epoch_cycle = 0;

  void advance_cycles(uint64_t n) {
    cycles += n;
    const sim::Picos t =
        epoch_time + static_cast<sim::Picos>(static_cast<u128>(cycles - epoch_cycle) *
                                             sim::kPicosPerSecond / hz);
    if (t > now) now = t;
  }
  void advance_to(sim::Picos t) {
    if (t <= now) return;
    now = t;
    cycles = epoch_cycle +
             static_cast<uint64_t>(static_cast<u128>(now - epoch_time) * hz / sim::kPicosPerSecond);
  }
  void set_cclk_hz(uint32_t h) {
    epoch_time = now;
    epoch_cycle = cycles;
    hz = h;
  }
};

// Steps of every size the conversion treats apart: the few cycles of a register access,
// none, the longest step without a 128-bit division and the first beyond it, huge
// counts whose time no longer fits 64 bits, and one that wraps the cycle count.
TEST(Clock, CyclesBecomeTimeToThePicosecondAtAnyStepAndFrequency) {
  const uint32_t frequencies[] = {12'000'000, 48'000'000,  60'000'000,     1'000'000,     7,
                                  1,          999'999'937, 2'147'483'648u, 4'294'967'295u};
  const uint64_t steps[] = {4,
                            1,
                            0,
                            3,
                            4,
                            1000,
                            4294967294,
                            4,
                            4294967295,
                            4294967296,
                            4,
                            uint64_t(1) << 40,
                            5,
                            UINT64_MAX - 7,
                            4,
                            4,
                            uint64_t(1) << 62,
                            4,
                            4};
  auto run = [&](sim::Clock& clock, ExactClock& exact, uint32_t hz) {
    clock.set_cclk_hz(hz);
    exact.set_cclk_hz(hz);
    for (uint64_t n : steps) {
      clock.advance_cycles(n);
      exact.advance_cycles(n);
      ASSERT_EQ(clock.now(), exact.now) << hz << " Hz, step " << n;
      ASSERT_EQ(clock.cycles(), exact.cycles) << hz << " Hz, step " << n;
    }
    // Time set directly moves the cycle count below the last one converted.
    clock.advance_to(clock.now() + 1);
    exact.advance_to(exact.now + 1);
    for (uint64_t n : {uint64_t(4), uint64_t(1)}) {
      clock.advance_cycles(n);
      exact.advance_cycles(n);
      ASSERT_EQ(clock.now(), exact.now) << hz << " Hz after advance_to, step " << n;
    }
  };
  for (uint32_t hz : frequencies) {
    SCOPED_TRACE("a clock that starts at this frequency");
    sim::Clock clock;
    ExactClock exact;
    run(clock, exact, hz);
  }
  SCOPED_TRACE("one clock through every frequency");
  sim::Clock clock;
  ExactClock exact;
  for (uint32_t hz : frequencies) run(clock, exact, hz);
}

// Events between the accesses of a polling loop: each runs at its own time, and the time
// after each access is what the cycle count gives.
TEST(Clock, EventsBetweenShortStepsLeaveTheTimeOfTheCycleCount) {
  for (uint32_t hz : {48'000'000u, 60'000'000u, 12'000'000u}) {
    SCOPED_TRACE(hz);
    sim::Clock clock;
    ExactClock exact;
    clock.set_cclk_hz(hz);
    exact.set_cclk_hz(hz);
    std::vector<sim::Picos> due, seen;
    for (int i = 0; i < 2000; ++i) {
      if (i % 7 == 0) {
        due.push_back(clock.now() + 333 * static_cast<sim::Picos>(i % 5));
        clock.schedule_at(due.back(), [&] { seen.push_back(clock.now()); });
      }
      clock.advance_cycles(4);
      exact.advance_cycles(4);
      ASSERT_EQ(clock.now(), exact.now) << "access " << i;
      ASSERT_EQ(clock.cycles(), exact.cycles) << "access " << i;
    }
    EXPECT_EQ(seen, due);
  }
}

// The queue reuses the nodes of events that ran or were cancelled: over many rounds
// (more events than it keeps spare nodes for) the order stays by time, ties in the
// order scheduled, cancelled events never run, and no event's action is kept alive
// after it ran or was cancelled.
TEST(Clock, EventsRunInTimeOrderAndLeaveNothingBehind) {
  sim::Clock clock;
  clock.set_cclk_hz(48'000'000);
  auto token = std::make_shared<int>(0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<int> ran;
    std::vector<sim::Clock::EventId> ids;
    const sim::Picos base = clock.now();
    for (int i = 0; i < 40; ++i) {
      const sim::Picos at = base + 1000 * static_cast<sim::Picos>((i * 7) % 10);  // ties
      ids.push_back(clock.schedule_at(at, [&ran, i, token] { ran.push_back(i); }));
    }
    for (int i = 0; i < 40; i += 3) clock.cancel(ids[static_cast<size_t>(i)]);
    EXPECT_EQ(token.use_count(), 1 + 40 - 14);
    clock.advance_to(base + 10'000);
    std::vector<int> expected;
    for (int slot = 0; slot < 10; ++slot)
      for (int i = 0; i < 40; ++i)
        if (i % 3 != 0 && (i * 7) % 10 == slot) expected.push_back(i);
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(token.use_count(), 1) << "an action outlived its event";
    EXPECT_FALSE(clock.next_event_time());
  }
}

}  // namespace
