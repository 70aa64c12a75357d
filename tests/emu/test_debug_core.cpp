// The debugger's view of the real ARM core, on a small hand-assembled program: register
// numbering (current and banked), breakpoints in ARM and Thumb code, single steps in
// both states, watchpoints on RAM, and a halted core that does not advance time.
#include <gtest/gtest.h>

#include <cstring>

#include "core_target.h"
#include "emu/core.h"
#include "sim/board.h"

namespace {

using debug::BreakKind;
using debug::CoreTarget;
using debug::StopKind;

constexpr uint32_t kProgramAt = emu::kVectorBase;
constexpr uint32_t kVariable = 0x40000100;

// At the reset vector, in ARM state:
//   10000 mov r0, #1
//   10004 ldr r1, [pc, #16]    ; =kVariable
//   10008 str r0, [r1]
//   1000c add r0, r0, #1
//   10010 add r2, pc, #1       ; 0x10019: the Thumb loop, with its state bit
//   10014 bx  r2
//   10018 adds r0, #1          ; Thumb
//   1001a b    10018
//   1001c .word kVariable
const uint8_t kProgram[] = {
    0x01, 0x00, 0xA0, 0xE3, 0x10, 0x10, 0x9F, 0xE5, 0x00, 0x00, 0x81, 0xE5, 0x01, 0x00, 0x80, 0xE2,
    0x01, 0x20, 0x8F, 0xE2, 0x12, 0xFF, 0x2F, 0xE1, 0x01, 0x30, 0xFD, 0xE7, 0x00, 0x01, 0x00, 0x40,
};

class DebugCore : public ::testing::Test {
 protected:
  void SetUp() override {
    core.reset();
    ASSERT_TRUE(core.write_memory(kProgramAt, kProgram, sizeof kProgram));
  }
  uint32_t reg(unsigned n) {
    uint32_t v = 0;
    EXPECT_TRUE(target.read_register(n, v)) << n;
    return v;
  }
  // Runs as the front end does until the target stops (bounded in emulated time).
  void run_until_stopped() {
    target.resume();
    const sim::Picos limit = board.clock.now() + sim::kPicosPerMilli;
    while (target.is_running() && board.clock.now() < limit) target.core_stopped(core.run(limit));
    ASSERT_FALSE(target.is_running()) << "no stop within 1 ms of emulated time";
  }

  sim::Board board;
  emu::Core core{board};
  CoreTarget target{core};
};

TEST_F(DebugCore, RegisterNumbersCoverCurrentAndBankedRegisters) {
  EXPECT_EQ(reg(debug::kPc), kProgramAt);
  EXPECT_EQ(reg(debug::kCpsr) & 0x1F, 0x13u);  // supervisor mode after reset
  EXPECT_EQ(reg(debug::kCpsr) & 0xC0, 0xC0u);  // IRQ and FIQ masked

  // sp_svc is number 17, sp_irq 20, spsr_irq 22 (order svc, irq, fiq, abt, und).
  ASSERT_TRUE(target.write_register(17, 0x40001000));
  ASSERT_TRUE(target.write_register(20, 0x40000E00));
  ASSERT_TRUE(target.write_register(22, 0x600000D3));
  EXPECT_EQ(reg(debug::kSp), 0x40001000u);  // current mode is svc
  EXPECT_EQ(core.banked_sp(emu::Mode::kIrq), 0x40000E00u);
  EXPECT_EQ(core.banked_spsr(emu::Mode::kIrq), 0x600000D3u);
  EXPECT_EQ(reg(22), 0x600000D3u);
  EXPECT_EQ(reg(debug::kPc), kProgramAt);  // looking at banks moves nothing
  uint32_t v;
  EXPECT_FALSE(target.read_register(debug::kRegisterCount, v));
}

TEST_F(DebugCore, StepsInArmAndThumbStateAndStopsAtBreakpoints) {
  const sim::Picos t0 = board.clock.now();
  EXPECT_EQ(target.step().kind, StopKind::kStep);
  EXPECT_EQ(reg(debug::kPc), kProgramAt + 4);
  EXPECT_EQ(reg(0), 1u);
  EXPECT_GT(board.clock.now(), t0);

  // A Thumb breakpoint, set with its state bit as a debugger may pass it.
  ASSERT_TRUE(target.insert_breakpoint(BreakKind::kSoftware, 0x10019, 2));
  run_until_stopped();
  EXPECT_EQ(target.last_stop().kind, StopKind::kBreakpoint);
  EXPECT_EQ(reg(debug::kPc), 0x10018u);
  EXPECT_NE(reg(debug::kCpsr) & emu::kThumbBit, 0u);
  EXPECT_EQ(reg(0), 2u);

  uint8_t stored[4];
  ASSERT_TRUE(target.read_memory(kVariable, stored, 4));
  EXPECT_EQ(stored[0], 1);

  // Thumb steps: the add, then the branch back.
  target.step();
  EXPECT_EQ(reg(debug::kPc), 0x1001Au);
  EXPECT_EQ(reg(0), 3u);
  target.step();
  EXPECT_EQ(reg(debug::kPc), 0x10018u);

  // Continuing from the breakpoint runs one lap of the loop and stops there again.
  run_until_stopped();
  EXPECT_EQ(reg(debug::kPc), 0x10018u);
  EXPECT_EQ(reg(0), 4u);

  // Halted, the core does not run: time stands still however long the debugger waits.
  const sim::Picos halted_at = board.clock.now();
  target.halt(StopKind::kInterrupt);
  EXPECT_EQ(board.clock.now(), halted_at);
  EXPECT_EQ(target.last_stop().kind, StopKind::kBreakpoint);  // it was halted already
}

TEST_F(DebugCore, BreakpointsAreCountedPerRequest) {
  // gdb may set a software and a hardware breakpoint at the same place.
  ASSERT_TRUE(target.insert_breakpoint(BreakKind::kSoftware, 0x1000C, 4));
  ASSERT_TRUE(target.insert_breakpoint(BreakKind::kHardware, 0x1000C, 4));
  ASSERT_TRUE(target.remove_breakpoint(BreakKind::kSoftware, 0x1000C, 4));
  run_until_stopped();
  EXPECT_EQ(reg(debug::kPc), 0x1000Cu);
  ASSERT_TRUE(target.remove_breakpoint(BreakKind::kHardware, 0x1000C, 4));
  EXPECT_FALSE(target.remove_breakpoint(BreakKind::kHardware, 0x1000C, 4));
}

TEST_F(DebugCore, WriteWatchpointOnRamReportsTheAddress) {
  EXPECT_FALSE(target.insert_breakpoint(BreakKind::kWriteWatch, 0xE0028004, 4));  // not RAM
  EXPECT_FALSE(
      target.insert_breakpoint(BreakKind::kWriteWatch, emu::kRamBase + emu::kRamSize - 2, 4));
  ASSERT_TRUE(target.insert_breakpoint(BreakKind::kWriteWatch, kVariable, 4));
  run_until_stopped();
  EXPECT_EQ(target.last_stop().kind, StopKind::kWatchpoint);
  EXPECT_EQ(target.last_stop().watch, BreakKind::kWriteWatch);
  EXPECT_EQ(target.last_stop().data_address, kVariable);
  // Reported after the store, which ran once: the value is there, and the code before
  // it was not run again (r0 counts the instructions that add to it).
  const uint32_t pc = reg(debug::kPc);
  EXPECT_GT(pc, 0x10008u) << std::hex << pc;
  uint8_t stored[4];
  ASSERT_TRUE(target.read_memory(kVariable, stored, 4));
  EXPECT_EQ(stored[0], 1);
  EXPECT_LE(reg(0), 2u);

  // Removed with everything else, the watchpoint no longer stops the loop.
  target.remove_all_breakpoints();
  target.resume();
  target.core_stopped(core.run(board.clock.now() + 10 * sim::kPicosPerMicro));
  EXPECT_TRUE(target.is_running());
}

TEST_F(DebugCore, KilledOrExitedTargetsDoNotResume) {
  target.kill();
  target.resume();
  EXPECT_FALSE(target.is_running());
  EXPECT_TRUE(target.killed());
}

}  // namespace
