// The ARM7TDMI-S cycle model on its own (emu/timing.h): the memory accelerator's buffers
// across blocks, literal loads through its data buffer, and the multiplier's steps.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "emu/timing.h"

namespace {

constexpr uint32_t kAdd = 0xE2800001;  // add r0, r0, #1

// The model alone: the MAM's buffers across blocks.
emu::BlockTiming flash_block(uint32_t address, uint32_t bytes, const emu::MamConfig& mam) {
  return emu::time_block(address, bytes, false, mam,
                         [](uint32_t, unsigned) -> std::optional<uint32_t> { return kAdd; });
}

TEST(MamModel, BranchTargetsHitOnlyTheBuffersTheModeUses) {
  // Waits of a branch into a loop of 6 instructions over two flash lines: from far away,
  // back from its end (the branch trail buffer holds the target's line), and again after
  // a branch elsewhere took the buffer.
  struct Row {
    uint8_t mode;
    uint32_t first, again, after_elsewhere;
  };
  for (const Row& row : {Row{0, 0, 0, 0}, Row{1, 3, 3, 3}, Row{2, 3, 0, 3}}) {
    emu::TimingState state;
    state.configure({row.mode, 4});
    const emu::BlockTiming loop = flash_block(0x1000, 24, state.mam);
    const emu::BlockTiming elsewhere = flash_block(0x8000, 8, state.mam);
    EXPECT_EQ(state.enter(loop), row.first) << "MAMCR " << int(row.mode);
    EXPECT_EQ(state.enter(loop), row.again) << "MAMCR " << int(row.mode);
    state.enter(elsewhere);
    EXPECT_EQ(state.enter(loop), row.after_elsewhere) << "MAMCR " << int(row.mode);
    // With the MAM off every fetch reads flash: 1S + (MAMTIM - 1) an instruction.
    EXPECT_EQ(loop.cycles(), row.mode == 0 ? 6u * 4 : 6u) << "MAMCR " << int(row.mode);
  }
}

TEST(MamModel, ChangingTheModeEmptiesTheBuffers) {
  emu::TimingState state;
  state.configure({2, 4});
  const emu::BlockTiming loop = flash_block(0x1000, 24, state.mam);
  state.enter(loop);
  state.configure({2, 3});  // MAMTIM alone: the buffers stay
  EXPECT_EQ(state.enter(loop), 0u);
  state.configure({1, 3});
  state.configure({2, 3});
  EXPECT_EQ(state.enter(loop), 2u);  // read from flash again, at the new MAMTIM
}

TEST(MamModel, LiteralsHitTheDataBuffer) {
  // ldr r0, [pc, #0] twice in one block: the second reads the same line.
  const auto literal = [](uint32_t, unsigned) -> std::optional<uint32_t> { return 0xE59F0000; };
  const emu::MamConfig on{2, 4}, partly{1, 4};
  const emu::BlockTiming b = emu::time_block(0x2000, 8, false, on, literal);
  EXPECT_EQ(b.cycles(), 3u + 3 + 3);  // two loads, the first misses
  EXPECT_EQ(emu::time_block(0x2000, 8, false, partly, literal).cycles(), 2u * (3 + 3));
  emu::TimingState state;
  state.configure(on);
  state.enter(b);
  state.enter(b);  // the line is in the data buffer now
  EXPECT_EQ(state.cycles_in_block(b, 2), 3u + 3);
  EXPECT_EQ(state.cycles_in_block(b, 1), 3u);  // the first load hits from its own slot on
  EXPECT_EQ(state.cycles_in_block(b, 0), 0u);
}

TEST(CycleModel, MultiplierStepsFromTheOperand) {
  struct Row {
    uint32_t rs;
    unsigned signed_m, unsigned_m;
  };
  for (const Row& r : {Row{0, 1, 1}, Row{0xFF, 1, 1}, Row{0x100, 2, 2}, Row{0xFFFFFF00, 1, 4},
                       Row{0xFFFF0000, 2, 4}, Row{0x00FFFFFF, 3, 3}, Row{0x80000000, 4, 4}}) {
    EXPECT_EQ(emu::multiplier_steps(r.rs, true), r.signed_m) << std::hex << r.rs;
    EXPECT_EQ(emu::multiplier_steps(r.rs, false), r.unsigned_m) << std::hex << r.rs;
  }
}

}  // namespace
