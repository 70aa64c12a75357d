// The idle detector on made-up passes of polling loops: when a loop is at a fixed point
// (same reads, same values, same distances, harmless blocks, same registers), what
// breaks it, and what it says about the passes the core leaves out.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "emu/idle_detector.h"

namespace {

using emu::IdleDetector;

constexpr uint32_t kU0Rbr = 0xE000C000, kU0Lsr = 0xE000C014, kU1Lsr = 0xE0010014;

// One read of a pass: the instruction, the register, its value, and the instructions
// from the start of the pass up to and including the read.
struct PassRead {
  uint32_t pc, address, value;
  uint64_t offset;
  bool changes_device = false;
};

// A loop of `blocks` (start, bytes; Thumb) taking `period` instructions per pass.
struct PollLoop {
  std::vector<std::pair<uint32_t, uint32_t>> blocks;
  std::vector<uint64_t> block_offsets;  // instructions from the start of the pass
  std::vector<PassRead> reads;
  uint64_t period;
};

// The put_char wait of the firmware: ldrb r2, [r1]; tst r2, r3; beq back.
const PollLoop kTransmitterWait{{{0x107D0, 6}}, {0}, {{0x107D0, kU0Lsr, 0x00, 1}}, 3};
// The bridge of menu item 8: U0LSR, then U1LSR, in two blocks.
const PollLoop kBridge{{{0x104B0, 6}, {0x104C0, 8}},
                       {0, 3},
                       {{0x104B0, kU0Lsr, 0x60, 1}, {0x104C2, kU1Lsr, 0x60, 5}},
                       7};

struct Feeder {
  explicit Feeder(const std::set<uint32_t>& storing_blocks = {})
      : detector([storing_blocks](uint32_t address, uint32_t, bool) {
          return storing_blocks.count(address) == 0;
        }) {}

  // Runs one pass from `at`; `regs` is the state the core would report at a candidate.
  void pass(const PollLoop& loop, IdleDetector::Registers regs = {}, uint32_t value_change = 0) {
    size_t next_read = 0;
    for (size_t b = 0; b < loop.blocks.size(); ++b) {
      detector.on_block(loop.blocks[b].first, loop.blocks[b].second, true,
                        at + loop.block_offsets[b]);
      const uint64_t block_end =
          b + 1 < loop.blocks.size() ? loop.block_offsets[b + 1] : loop.period;
      for (; next_read < loop.reads.size() && loop.reads[next_read].offset <= block_end;
           ++next_read) {
        const PassRead& r = loop.reads[next_read];
        IdleDetector::Read read{r.pc,          r.address, r.value + value_change, 1,
                                at + r.offset, faults,    r.changes_device};
        if (detector.on_read(read)) {
          ++candidates;
          detector.offer_state(regs);
        }
      }
    }
    at += loop.period;
    ++passes;
  }

  // Passes until the detector reports the loop's period at a block boundary.
  int passes_to_arm(const PollLoop& loop, int most = 6) {
    for (int n = 1; n <= most; ++n) {
      pass(loop);
      if (detector.period_at(at)) return n;
    }
    return 0;
  }

  IdleDetector detector;
  uint64_t at = 1000;
  uint64_t faults = 0;
  int candidates = 0;
  unsigned passes = 0;
};

// Two passes give the pattern of reads, two more the state at the same point of each.
TEST(IdleDetector, OneRegisterWaitIsAFixedPointAfterFourPasses) {
  Feeder f;
  EXPECT_EQ(f.passes_to_arm(kTransmitterWait), 4);
  EXPECT_EQ(f.detector.period_at(f.at), kTransmitterWait.period);
  // The registers are asked for only once the reads matched the pass before.
  EXPECT_EQ(f.candidates, 2);
}

TEST(IdleDetector, TwoDevicesPolledInTurnAreOneFixedPoint) {
  Feeder f;
  EXPECT_EQ(f.passes_to_arm(kBridge), 4);
  EXPECT_EQ(f.detector.period_at(f.at), kBridge.period);
  // The reads left out, in order, each at the count it would have had.
  std::vector<std::pair<uint32_t, uint64_t>> seen;
  f.detector.for_each_skipped_read(f.at, 2, [&](const IdleDetector::Read& r) {
    EXPECT_EQ(r.value, 0x60u);
    seen.emplace_back(r.address, r.at);
  });
  const std::vector<std::pair<uint32_t, uint64_t>> expected = {
      {kU0Lsr, f.at + 1}, {kU1Lsr, f.at + 5}, {kU0Lsr, f.at + 8}, {kU1Lsr, f.at + 12}};
  EXPECT_EQ(seen, expected);
}

// Loops that look like a fixed point but are not one.
struct NearMiss {
  const char* name;
  std::function<void(Feeder&)> run_pass;
  std::set<uint32_t> storing_blocks;
};

const NearMiss kNearMisses[] = {
    {"ABlockStores", [](Feeder& f) { f.pass(kBridge); }, {0x104C0}},
    {"TheRegistersChange",
     [](Feeder& f) {
       IdleDetector::Registers regs{};
       regs[4] = static_cast<uint32_t>(f.at);  // a counter in r4
       f.pass(kTransmitterWait, regs);
     },
     {}},
    {"TheValueChanges", [](Feeder& f) { f.pass(kTransmitterWait, {}, f.passes & 1); }, {}},
    {"APeripheralWriteEachPass",
     [](Feeder& f) {
       f.pass(kTransmitterWait);
       f.detector.disturb();
     },
     {}},
    // while (U0LSR & 1) (void)U0RBR; with equal bytes in the FIFO: the values repeat,
    // but each read of U0RBR takes a byte.
    {"AReadThatTakesAByte",
     [](Feeder& f) {
       const PollLoop drain{
           {{0x10332, 6}}, {0}, {{0x10332, kU0Lsr, 0x61, 1}, {0x10338, kU0Rbr, 'x', 4, true}}, 5};
       f.pass(drain);
     },
     {}},
    {"ABusFaultEachPass",
     [](Feeder& f) {
       ++f.faults;
       f.pass(kTransmitterWait);
     },
     {}},
    {"TheDistancesDiffer",
     [](Feeder& f) {
       PollLoop loop = kBridge;
       loop.reads[1].offset += f.passes & 1;  // the path through the loop varies
       loop.period += f.passes & 1;
       f.pass(loop);
     },
     {}},
    {"APassTooLong",
     [](Feeder& f) {
       PollLoop loop = kTransmitterWait;
       loop.period = emu::kMaxPollPass + 1;
       f.pass(loop);
     },
     {}},
    {"TooManyReads",
     [](Feeder& f) {
       PollLoop loop = kTransmitterWait;
       loop.reads.clear();
       for (uint32_t i = 0; i <= emu::kMaxPollReads; ++i)
         loop.reads.push_back({0x107D0 + 2 * i, kU0Lsr + 4 * (i % 2), 0, i + 1});
       loop.period = emu::kMaxPollReads + 2;
       f.pass(loop);
     },
     {}},
};

class IdleNearMiss : public ::testing::TestWithParam<NearMiss> {};

TEST_P(IdleNearMiss, IsNeverAFixedPoint) {
  Feeder f(GetParam().storing_blocks);
  for (int n = 0; n < 8; ++n) {
    GetParam().run_pass(f);
    EXPECT_EQ(f.detector.period_at(f.at), 0u) << "after pass " << n + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(Loops, IdleNearMiss, ::testing::ValuesIn(kNearMisses),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(IdleDetector, AFixedPointEndsWithTheFirstDifference) {
  struct Case {
    const char* what;
    std::function<void(Feeder&)> act;
  };
  const Case cases[] = {
      {"a new value", [](Feeder& f) { f.pass(kBridge, {}, 1); }},
      {"a block that stores", [](Feeder& f) { f.detector.on_block(0x20000, 4, true, f.at); }},
      {"a disturbance", [](Feeder& f) { f.detector.disturb(); }},
  };
  for (const Case& c : cases) {
    Feeder f({0x20000});  // the block at 0x20000 stores
    ASSERT_EQ(f.passes_to_arm(kBridge), 4) << c.what;
    c.act(f);
    EXPECT_EQ(f.detector.period_at(f.at), 0u) << c.what;
  }
}

TEST(IdleDetector, PassesLeftOutKeepThePatternInStep) {
  Feeder f;
  ASSERT_EQ(f.passes_to_arm(kBridge), 4);
  // The core leaves out 1000 passes; the loop runs on from there, still at the fixed point.
  f.detector.skipped(1000);
  f.at += 1000 * kBridge.period;
  f.pass(kBridge);
  EXPECT_EQ(f.detector.period_at(f.at), kBridge.period);
  // Without the shift, the same reads would come too early for the pattern.
  Feeder g;
  ASSERT_EQ(g.passes_to_arm(kBridge), 4);
  g.at += 1000 * kBridge.period;
  g.pass(kBridge);
  EXPECT_EQ(g.detector.period_at(g.at), 0u);
}

}  // namespace
