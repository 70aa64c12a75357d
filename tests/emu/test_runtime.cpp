// The start-up runtime on a small test image: the interrupt-mask services from user-mode
// Thumb and ARM callers, service numbers out of range, nested vectored IRQs through the
// IRQ wrapper, the heap break and the C library stubs, and the exceptions the firmware
// leaves in their stub loops.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "emu_bench.h"
#include "images/runtime_scenarios.h"

namespace {

using emu::Mode;
using emutest::Bench;

constexpr double kRuntimeBound = 0.05;  // emulated seconds; every scenario needs far less

class RuntimeImage : public ::testing::Test {
 protected:
  // Boots to main, selects the scenario, and runs it to the exit loop.
  std::vector<uint32_t> run_scenario(Scenario s) {
    start(s);
    if (on_started) on_started();
    EXPECT_TRUE(bench.run_to("__exit_THUMB", kRuntimeBound));
    return bench.read_words("results", bench.read_u32("result_count"));
  }
  void start(Scenario s) {
    ASSERT_TRUE(bench.loaded()) << bench.load_error();
    ASSERT_TRUE(bench.run_to("main", kRuntimeBound));
    bench.write_u32("scenario", s);
  }
  Bench bench{"runtime_test"};
  std::function<void()> on_started;  // runs at main, before the scenario
};

// Results of the sequence both callers run (low byte of status words).
const std::vector<uint32_t> kServiceSequence = {
    0x10,        // IntGetCPSR: user mode, both enabled
    0x10, 0x90,  // IntDisable returns the old word; IRQ now masked
    0x90, 0x80,  // IntDisable with IRQ masked; IntRestore of it returns its I bit
    0x90,        // ... and IRQ stays masked
    0x00, 0x10,  // IntRestore of the first result unmasks
    0x90, 0x10,  // IntEnable returns the masked word and unmasks
    0x00, 0x40,  // FiqDisable: previous F bit 0, then 0x40
    0x40, 0x50,  // FiqRestore(0x40) keeps FIQ masked
    0x00, 0x10,  // FiqRestore(0) unmasks
    0x40, 0x00,  // FiqEnable after FiqDisable, then again
    0x10,
};

TEST_F(RuntimeImage, ServicesFromThumbCaller) {
  std::vector<uint32_t> expected = kServiceSequence;
  expected.push_back(0x30);  // a Thumb SWI 4 sees its own T bit
  EXPECT_EQ(run_scenario(kServicesThumb), expected);
}

TEST_F(RuntimeImage, ServicesFromArmCaller) {
  std::vector<uint32_t> expected = kServiceSequence;
  expected.push_back(0x10);        // an ARM SWI 4: T clear
  expected.push_back(0xF0000000);  // condition flags survive a service
  expected.push_back(0x10);        // a direct write of the mask bits in user mode does nothing
  EXPECT_EQ(run_scenario(kServicesArm), expected);
}

TEST_F(RuntimeImage, ServiceSevenNeverReturns) {
  for (Scenario s : {kOutOfRangeThumb, kOutOfRangeArm}) {
    Bench fresh{"runtime_test"};
    ASSERT_TRUE(fresh.loaded());
    ASSERT_TRUE(fresh.run_to("main", kRuntimeBound));
    fresh.write_u32("scenario", s);
    ASSERT_TRUE(fresh.run_to("SWIOutOfRange", kRuntimeBound)) << "scenario " << s;
    EXPECT_EQ(fresh.run_for(0.01), emu::StopReason::kTimeLimit);
    EXPECT_EQ(fresh.core.pc(), fresh.address_of("SWIOutOfRange"));
    EXPECT_EQ(fresh.core.mode(), Mode::kSupervisor);
    EXPECT_EQ(fresh.read_u32("reached_after_swi7"), 0u);
  }
}

TEST_F(RuntimeImage, HigherPriorityIrqNestsInsideAHandler) {
  std::vector<std::pair<uint32_t, uint32_t>> entries;  // IRQ entries: return address, mode before
  bench.core.add_exception_observer([&](emu::Exception e, uint32_t lr) {
    if (e == emu::Exception::kIrq) entries.emplace_back(lr, bench.core.spsr() & emu::kModeMask);
  });
  // Each handler logs its tag and the CPSR it runs with: supervisor mode, IRQ and FIQ
  // enabled (0x13). The high-priority request raised inside the low-priority handler
  // is taken before that handler goes on.
  const std::vector<uint32_t> expected = {'L', 0x13, 'H', 0x13, 'l', 0x13};
  EXPECT_EQ(run_scenario(kNestedIrq), expected);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].second, static_cast<uint32_t>(Mode::kUser));
  EXPECT_EQ(entries[1].second, static_cast<uint32_t>(Mode::kSupervisor));  // nested in the handler
  EXPECT_TRUE(bench.board.vic.in_service().empty());
  EXPECT_EQ(bench.core.mode(), Mode::kUser);
}

TEST_F(RuntimeImage, StopsRequestedDuringPeripheralAccessesRepeatNone) {
  // A stop requested by a device event at every cycle of the VIC set-up; each access
  // must still happen exactly once, in order.
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  on_started = [&] {
    const sim::Picos t0 = bench.board.clock.now();
    for (uint64_t k = 0; k < 400; ++k)
      bench.board.clock.schedule_at(t0 + bench.board.clock.cclk_periods(k),
                                    [&] { bench.core.request_stop(); });
    bench.core.add_mmio_observer([&](const emu::MmioEvent& e) {
      if (e.is_write) writes.emplace_back(e.address, e.value);
    });
  };
  start(kNestedIrq);
  on_started();
  for (int i = 0; i < 1000 && bench.core.pc() != bench.address_of("__exit_THUMB"); ++i)
    bench.run_for(kRuntimeBound);
  const std::vector<uint32_t> expected_log = {'L', 0x13, 'H', 0x13, 'l', 0x13};
  EXPECT_EQ(bench.read_words("results", bench.read_u32("result_count")), expected_log);
  const std::vector<uint32_t> addresses = {0xFFFFF100, 0xFFFFF200, 0xFFFFF104, 0xFFFFF204,
                                           0xFFFFF010, 0xFFFFF018, 0xFFFFF018, 0xFFFFF01C,
                                           0xFFFFF030, 0xFFFFF01C, 0xFFFFF030};
  std::vector<uint32_t> seen;
  seen.reserve(writes.size());
  for (const auto& w : writes) seen.push_back(w.first);
  EXPECT_EQ(seen, addresses);
}

TEST_F(RuntimeImage, HeapBreakMovesByTheIncrementsAndStopsAtTheEndOfRam) {
  const std::vector<uint32_t> r = run_scenario(kSbrk);
  const uint32_t end = bench.address_of("end");
  const uint32_t limit = emu::kRamBase + emu::kRamSize - 32;
  const uint32_t refused = 0xFFFFFFFF;
  const std::vector<uint32_t> expected = {
      end,                                   // the heap starts at `end` ...
      end,      end,    end + 16, end + 48,  // ... 0, 16, 32, -32
      end + 16,                              // the break after them
      refused,  ENOMEM, end + 16,            // one byte too many: refused, break kept
      end + 16, limit,                       // exactly up to the reserve
      refused,  ENOMEM,                      // nothing beyond it
      limit,                                 // giving it all back returns the old break
      refused,  ENOMEM, end,                 // below the start of the heap: refused
  };
  EXPECT_EQ(r, expected);
  EXPECT_EQ(end, bench.address_of("Top_Stack"));
}

TEST_F(RuntimeImage, MallocAndFreeUseTheHeapAboveTheStacks) {
  const std::vector<uint32_t> r = run_scenario(kMalloc);
  ASSERT_EQ(r.size(), 7u);
  const uint32_t end = bench.address_of("end");
  const uint32_t limit = emu::kRamBase + emu::kRamSize - 32;
  EXPECT_GE(r[0], end);
  EXPECT_LT(r[0], limit);
  EXPECT_EQ(r[1], r[0]) << "a freed block is handed out again";
  EXPECT_EQ(r[2], 0u) << "a request larger than RAM fails";
  EXPECT_EQ(r[3], static_cast<uint32_t>(ENOMEM));
  EXPECT_GT(r[4], 10u) << "1 KiB blocks until the heap is full";
  EXPECT_LT(r[4], 40u);
  EXPECT_LE(r[5], limit) << "no block reaches into the reserve at the end of RAM";
  EXPECT_NE(r[6], 0u) << "after freeing, allocation works again";
}

TEST_F(RuntimeImage, StubsAnswerWithoutTouchingTheBoard) {
  unsigned peripheral_writes = 0;
  on_started = [&] {
    bench.core.add_mmio_observer([&](const emu::MmioEvent& e) { peripheral_writes += e.is_write; });
  };
  const std::vector<uint32_t> expected = {5, 0, 0, 0, 0, 0x2000, 1, 1};
  EXPECT_EQ(run_scenario(kStubs), expected);
  EXPECT_EQ(peripheral_writes, 0u);
}

TEST_F(RuntimeImage, UnhandledExceptionsStopInTheirStubLoops) {
  const struct {
    Scenario scenario;
    const char* stub;
    Mode mode;
    bool fiq_masked;
  } table[] = {
      {kDataAbort, "DAbt_Handler", Mode::kAbort, false},
      {kUndefined, "Undef_Handler", Mode::kUndefined, false},
      {kFiq, "FIQ_Handler", Mode::kFiq, true},
      {kPrefetchAbort, "PAbt_Handler", Mode::kAbort, false},
      {kFlashWrite, "DAbt_Handler", Mode::kAbort, false},
  };
  for (const auto& row : table) {
    Bench fresh{"runtime_test"};
    ASSERT_TRUE(fresh.loaded());
    ASSERT_TRUE(fresh.run_to("main", kRuntimeBound));
    fresh.write_u32("scenario", row.scenario);
    ASSERT_TRUE(fresh.run_to(row.stub, kRuntimeBound)) << row.stub;
    EXPECT_EQ(fresh.core.mode(), row.mode) << row.stub;
    EXPECT_FALSE(fresh.core.thumb());
    EXPECT_TRUE(fresh.core.cpsr() & emu::kIrqMask);
    EXPECT_EQ((fresh.core.cpsr() & emu::kFiqMask) != 0, row.fiq_masked) << row.stub;
    EXPECT_EQ(fresh.core.spsr() & emu::kModeMask, static_cast<uint32_t>(Mode::kUser)) << row.stub;
    EXPECT_EQ(fresh.run_for(0.001), emu::StopReason::kTimeLimit);
    EXPECT_EQ(fresh.core.pc(), fresh.address_of(row.stub));
    EXPECT_EQ(fresh.core.read_u32(emu::kVectorBase), 0xE59FF018u) << "flash changed";
  }
}

// A VIC slot pointing where nothing is mapped: the IRQ wrapper's call of it is a
// prefetch abort from supervisor mode, taken by the image's stub, as on the chip.
TEST_F(RuntimeImage, VectorToAnUnmappedHandlerIsAPrefetchAbort) {
  start(kUnmappedHandler);
  ASSERT_TRUE(bench.run_to("PAbt_Handler", kRuntimeBound));
  EXPECT_EQ(bench.core.mode(), Mode::kAbort);
  EXPECT_EQ(bench.core.spsr() & emu::kModeMask, static_cast<uint32_t>(Mode::kSupervisor));
  EXPECT_EQ(bench.core.reg(14), 0x80000004u) << "LR_abt: the handler's address + 4";
}

// A request never cleared: the core takes it again after every return, the run still
// ends at its time limit, a stop requested from outside still ends it, and every entry
// is counted for its source.
TEST_F(RuntimeImage, InterruptStormLeavesTheBoardResponsive) {
  start(kInterruptStorm);
  EXPECT_EQ(bench.run_for(0.002), emu::StopReason::kTimeLimit);
  const uint32_t handled = bench.read_u32("storm_entries");
  EXPECT_GT(handled, 1000u);
  const uint64_t taken = bench.board.vic.entries(sim::Vic::kSourceTimer0);
  EXPECT_LE(taken - handled, 1u) << "one entry may be under way at the stop";
  bench.core.request_stop();
  EXPECT_EQ(bench.run_for(1.0), emu::StopReason::kStopRequested);
}

// The fast paths must not take a counter that changes without device events for a
// register that holds still: the wait ends when TC reaches 5, as when every pass runs.
TEST_F(RuntimeImage, PollingATimerCountEndsWhenTheCountArrives) {
  start(kPollTimerCount);
  const sim::Picos started = bench.board.clock.now();
  ASSERT_TRUE(bench.run_to("__exit_THUMB", kRuntimeBound));
  const std::vector<uint32_t> r = bench.read_words("results", bench.read_u32("result_count"));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], 5u);
  EXPECT_LT(r[1], 100u) << "read soon after the count arrived";
  EXPECT_LT(bench.board.clock.now() - started, bench.board.clock.pclk_periods(5 * 1000 + 2000));
}

}  // namespace
