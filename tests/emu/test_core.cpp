// The ARM core's interface for debuggers and tools: stepping in both instruction sets,
// breakpoints, watchpoints, registers of every mode, memory of every region, symbols,
// the idle skipping of polling loops, and the slice boundaries front ends hook into.
#include <gtest/gtest.h>

#include <functional>

#include "emu_bench.h"

namespace {

using emu::Mode;
using emutest::Bench;

TEST(Core, ResetStartsAtTheImageResetVectorInSupervisorMode) {
  Bench bench{"runtime_test"};
  ASSERT_TRUE(bench.loaded()) << bench.load_error();
  EXPECT_EQ(bench.core.pc(), emu::kVectorBase);
  EXPECT_EQ(bench.core.cpsr() & 0xFF, 0xD3u);  // SVC, I and F set, ARM
  EXPECT_EQ(bench.core.step(), emu::StopReason::kStepped);
  EXPECT_EQ(bench.core.pc(), bench.address_of("Reset_Handler"));  // through the vector's LDR PC
  EXPECT_EQ(bench.core.instructions(), 1u);
}

TEST(Core, StepsThumbCodeOneInstructionAtATime) {
  Bench bench{"runtime_test"};
  ASSERT_TRUE(bench.loaded());
  ASSERT_TRUE(bench.run_to("main", 0.05));
  ASSERT_TRUE(bench.core.thumb());
  const uint32_t main = bench.address_of("main");
  const uint64_t before = bench.core.instructions();
  const sim::Picos t0 = bench.board.clock.now();
  EXPECT_EQ(bench.core.step(), emu::StopReason::kStepped);
  EXPECT_EQ(bench.core.pc(), main + 2);
  EXPECT_EQ(bench.core.instructions(), before + 1);
  EXPECT_NEAR(double(bench.board.clock.now() - t0), double(bench.board.clock.cclk_periods(1)), 1.0);
  EXPECT_EQ(bench.core.describe(main + 2), "main+0x2");
}

TEST(Core, BreakpointStopsBeforeTheInstructionAndResumesPastIt) {
  Bench bench{"runtime_test"};
  ASSERT_TRUE(bench.loaded());
  const uint32_t target = bench.address_of("Data_Copy");
  bench.core.add_breakpoint(target);
  EXPECT_EQ(bench.run_for(0.01), emu::StopReason::kBreakpoint);
  EXPECT_EQ(bench.core.pc(), target);
  EXPECT_EQ(bench.core.stop_address(), target);
  // Resuming from a breakpoint executes it; the copy loop comes back to it.
  EXPECT_EQ(bench.run_for(0.01), emu::StopReason::kBreakpoint);
  EXPECT_EQ(bench.core.pc(), target);
  bench.core.remove_breakpoint(target);
  EXPECT_TRUE(bench.run_to("main", 0.05));
}

TEST(Core, WatchpointReportsTheWrittenAddress) {
  Bench bench{"runtime_test"};
  ASSERT_TRUE(bench.loaded());
  ASSERT_TRUE(bench.run_to("main", 0.05));
  bench.write_u32("scenario", 7);  // the stubs scenario records results
  const uint32_t count = bench.address_of("result_count");
  bench.core.add_watchpoint(count, 4, emu::WatchKind::kWrite);
  EXPECT_EQ(bench.run_for(0.01), emu::StopReason::kWatchpoint);
  EXPECT_EQ(bench.core.stop_address(), count);
  bench.core.remove_watchpoint(count, 4, emu::WatchKind::kWrite);
  EXPECT_TRUE(bench.run_to("__exit_THUMB", 0.05));
  EXPECT_EQ(bench.read_u32("result_count"), 8u);
}

TEST(Core, RegistersOfEveryModeAndMemoryOfEveryRegion) {
  Bench bench{"runtime_test"};
  ASSERT_TRUE(bench.loaded());
  ASSERT_TRUE(bench.run_to("main", 0.05));
  // Banked registers change without leaving the current mode.
  bench.core.set_banked_lr(Mode::kIrq, 0x1234);
  bench.core.set_banked_spsr(Mode::kAbort, 0x600000D7);
  EXPECT_EQ(bench.core.banked_lr(Mode::kIrq), 0x1234u);
  EXPECT_EQ(bench.core.banked_spsr(Mode::kAbort), 0x600000D7u);
  EXPECT_EQ(bench.core.mode(), Mode::kUser);
  EXPECT_TRUE(bench.core.thumb());
  bench.core.set_reg(7, 0xCAFE);
  EXPECT_EQ(bench.core.reg(7), 0xCAFEu);
  // RAM, flash and a peripheral register through the bus.
  const uint32_t word = 0x01020304;
  ASSERT_TRUE(bench.core.write_memory(emu::kRamBase + 0x7000, &word, 4));
  EXPECT_EQ(bench.core.read_u32(emu::kRamBase + 0x7000), word);
  EXPECT_EQ(bench.core.read_u32(emu::kVectorBase), 0xE59FF018u);
  const uint32_t dir = 0x00200000;
  ASSERT_TRUE(bench.core.write_memory(0xE0028008, &dir, 4));  // IO0DIR
  EXPECT_EQ(bench.board.gpio.direction(0), dir);
  EXPECT_EQ(bench.core.read_u32(0xE0028008), dir);
  // A debugger's look at a write-only register (IO0CLR) reads 0 and is no bus fault:
  // the bench fails the test on any fault.
  EXPECT_EQ(bench.core.read_u32(0xE002800C), 0u);
  // Nothing mapped between flash and RAM, nor in a gap of the peripheral space.
  EXPECT_FALSE(bench.core.read_u32(0x00080000).has_value());
  EXPECT_FALSE(bench.core.read_u32(0xE0100000).has_value());
}

TEST(Core, PollingLoopsSkipToTheNextEventAndWaitWithoutSpinning) {
  Bench bench;
  ASSERT_TRUE(bench.loaded());
  ASSERT_TRUE(bench.wait_for("8) Talk to UART1", 3.0));
  EXPECT_GT(bench.core.stats().poll_skips, 0u);
  // Waiting for a key with nothing scheduled: the ten seconds are counted as polled
  // (as without the fast paths), but the passes are left out, not run.
  const emu::CoreStats before = bench.core.stats();
  EXPECT_EQ(bench.run_for(10.0), emu::StopReason::kTimeLimit);
  const emu::CoreStats& after = bench.core.stats();
  const uint64_t ran = after.instructions - before.instructions -
                       (after.skipped_instructions - before.skipped_instructions);
  EXPECT_GT(after.instructions - before.instructions, 100'000'000u);
  EXPECT_LT(ran, 1000u);
  EXPECT_GE(bench.board.clock.now(), emutest::seconds(10.0));
  // With wait_for_input, the same wait ends the run at once.
  bench.core.set_wait_for_input(true);
  EXPECT_EQ(bench.run_for(10.0), emu::StopReason::kIdle);
  bench.core.set_wait_for_input(false);
  // A key still arrives at its own time and is answered.
  bench.send("6");
  EXPECT_TRUE(bench.wait_for("EM-408 power, currently on", 1.0));
}

// Menu item 1 polls the ADC and the UART all the time: the clock's events come due at
// those accesses, inside one long slice. An event that ends the slice gets the front
// end's hook called at its pace, and the image does exactly what it did without.
TEST(Core, AFrontEndEndsSlicesAtItsOwnPaceWithoutChangingTheRun) {
  constexpr sim::Picos kPace = sim::kPicosPerMilli;
  constexpr double kSeconds = 0.5;
  std::string outputs[2];
  uint64_t instructions[2];
  uint64_t boundaries[2] = {0, 0};
  uint64_t events[2] = {0, 0};
  for (int ending = 0; ending < 2; ++ending) {
    Bench bench;
    ASSERT_TRUE(bench.loaded());
    ASSERT_TRUE(bench.wait_for("8) Talk to UART1", 3.0));
    bench.send("1");
    ASSERT_TRUE(bench.wait_for("z = ", 1.0));
    std::function<void()> tick = [&] {
      ++events[ending];
      if (ending) bench.core.end_slice();
      bench.board.clock.schedule_in(kPace, tick);
    };
    bench.board.clock.schedule_in(kPace, tick);
    bench.core.on_slice_boundary([&] { ++boundaries[ending]; });
    EXPECT_EQ(bench.run_for(kSeconds), emu::StopReason::kTimeLimit);
    bench.core.on_slice_boundary(nullptr);
    outputs[ending] = bench.output();
    instructions[ending] = bench.core.instructions();
  }
  EXPECT_EQ(events[0], events[1]);
  EXPECT_GE(events[1], 490u);
  EXPECT_LT(boundaries[0], events[0] / 4) << "events alone end few slices here";
  EXPECT_GE(boundaries[1], events[1]) << "every end_slice() gives a boundary";
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_EQ(instructions[0], instructions[1]);
}

}  // namespace
