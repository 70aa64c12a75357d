// The same run however it is driven: stepped instruction by instruction, or run on
// code the core has not seen before, or on code it has: every peripheral access comes
// from the same instruction at the same emulated time, and an interrupt raised by a
// register write is taken at the same instruction boundary.
#include <gtest/gtest.h>

#include <vector>

#include "core_cases.h"
#include "emu_bench.h"

namespace {

using emu::StopReason;
using emutest::Bench;

struct Access {
  sim::Picos time;
  uint32_t pc, address, value;
  bool is_write;
  bool operator==(const Access&) const = default;
};

void PrintTo(const Access& a, std::ostream* os) {
  *os << std::hex << (a.is_write ? "write 0x" : "read 0x") << a.address << " = 0x" << a.value
      << " by 0x" << a.pc << std::dec << " at " << a.time << " ps";
}

std::vector<Access>* record(Bench& bench) {
  auto* log = new std::vector<Access>;
  bench.core.add_mmio_observer([log](const emu::MmioEvent& e) {
    log->push_back({e.time, e.pc, e.address, e.value, e.is_write});
  });
  return log;
}

TEST(CoreExact, StepsFromResetMakeTheAccessesOfARun) {
  // Past the PLL's lock wait and into the clearing of .bss.
  constexpr uint64_t kInstructions = 1400;
  Bench stepped, ran;
  ASSERT_TRUE(stepped.loaded() && ran.loaded());
  std::unique_ptr<std::vector<Access>> steps(record(stepped)), run(record(ran));
  while (stepped.core.position() < kInstructions)
    ASSERT_EQ(stepped.core.step(), StopReason::kStepped);
  ASSERT_EQ(ran.core.run_to(kInstructions, emutest::seconds(1.0)), StopReason::kPosition);
  ASSERT_GT(steps->size(), 10u);
  EXPECT_EQ(*steps, *run);
  EXPECT_EQ(stepped.core.pc(), ran.core.pc());
  EXPECT_EQ(stepped.board.clock.now(), ran.board.clock.now());
}

}  // namespace

namespace {

using CoreInterruptEntry = emutest::CoreCases;

TEST_F(CoreInterruptEntry, RaisedByAWriteIsTakenRightAfterItOnEveryRun) {
  const uint32_t raised = bench.address_of("fiq_soft_raised");
  // First on code never run, then on the same code translated and learned, then with
  // the fast paths off.
  for (const int pass : {0, 1, 2}) {
    SCOPED_TRACE(pass);
    bench.core.set_fast_paths(pass < 2);
    bench.write_u32("fiq_return", 0);
    enter("fiq_soft");
    ASSERT_EQ(run(), StopReason::kBreakpoint);
    EXPECT_EQ(bench.read_u32("fiq_return"), raised + 4);  // the handler returns to `raised`
    EXPECT_EQ(bench.core.reg(0), 3u);
  }
}

TEST_F(CoreInterruptEntry, SteppedIsTakenAsTheNextStep) {
  const uint32_t raised = bench.address_of("fiq_soft_raised");
  enter("fiq_soft");
  while (!at("fiq_soft_raised")) ASSERT_EQ(bench.core.step(), StopReason::kStepped);
  ASSERT_EQ(bench.core.step(), StopReason::kStepped);  // the entry, a step of its own
  EXPECT_EQ(bench.core.pc(), emu::kVectorBase + 0x1C);
  EXPECT_EQ(bench.core.banked_lr(emu::Mode::kFiq), raised + 4);
  EXPECT_EQ(bench.core.reg(0), 0u);
}

// A device raises the FIQ when `after` instructions of the counting have run (an event
// of the clock, between two accesses); r0 at the entry says where it was taken.
uint32_t fiq_entry_r0(emutest::Bench& bench, uint64_t after, bool step) {
  const uint64_t start = bench.core.position();
  const uint64_t setup = 9;  // the instructions of fiq_event before the counting
  bench.board.clock.schedule_in(bench.board.clock.cclk_periods(setup + after),
                                [&bench] { bench.board.vic.set_source(5, true); });
  if (step) {
    while (bench.core.mode() != emu::Mode::kFiq && bench.core.position() - start < 100)
      EXPECT_EQ(bench.core.step(), StopReason::kStepped);
  }
  EXPECT_EQ(bench.core.run(bench.board.clock.now() + sim::kPicosPerMilli), StopReason::kBreakpoint);
  bench.board.vic.set_source(5, false);
  return bench.read_u32("fiq_r0");
}

TEST_F(CoreInterruptEntry, FromADeviceEventIsTakenAtTheSameInstructionAsAStep) {
  constexpr uint64_t kAfter = 20;  // inside the block of 48 adds
  const struct {
    const char* how;
    bool step, fast_paths;
  } ways[] = {{"run, new code", false, true},
              {"run, code run before", false, true},
              {"run, no fast paths", false, false},
              {"stepped", true, true}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.how);
    bench.core.set_fast_paths(way.fast_paths);
    bench.write_u32("fiq_r0", 0xFFFFFFFF);
    enter("fiq_event");
    EXPECT_EQ(fiq_entry_r0(bench, kAfter, way.step), kAfter);
  }
}

}  // namespace
