// The core is an ARM7TDMI-S (ARMv4T), checked by small images run on the bench: what
// the chip lacks takes the image's own undefined-instruction handler, unaligned loads
// rotate and unaligned stores go to the aligned word, loads into the PC keep the state.
#include <gtest/gtest.h>

#include "core_cases.h"

namespace {

using emu::StopReason;

struct CoreUndefinedCase {
  const char* name;  // in core_cases.S: the instruction is right before <name>_next
};

void PrintTo(const CoreUndefinedCase& c, std::ostream* os) { *os << c.name; }

const CoreUndefinedCase kCoreUndefinedCases[] = {
    {"v4t_clz"}, {"v4t_smulbb"}, {"v4t_qadd"}, {"v4t_ldrd"}, {"v4t_blx"},
    {"v4t_mrc"}, {"v4t_mcr"},    {"v4t_cdp"},  {"v4t_ldc"},  {"v4t_thumb_blx"},
};

class CoreUndefined : public emutest::CoreCases,
                      public ::testing::WithParamInterface<CoreUndefinedCase> {};

TEST_P(CoreUndefined, TakesTheImagesHandler) {
  const std::string name = GetParam().name;
  const uint32_t next = bench.address_of(name + "_next");
  const bool thumb = thumb_at(next);
  // On new code and on code run before; stepped, the entry is the step.
  for (const int pass : {0, 1}) {
    SCOPED_TRACE(pass);
    bench.write_u32("undef_count", 0);
    enter(name);
    ASSERT_EQ(run(), StopReason::kBreakpoint);
    EXPECT_TRUE(at(thumb ? "done_thumb" : "done"));
    EXPECT_EQ(bench.read_u32("undef_count"), 1u);
    EXPECT_EQ(bench.read_u32("undef_return"), next);  // LR: the instruction after it
  }
  enter(name);
  ASSERT_EQ(bench.core.step(), StopReason::kStepped);
  const uint64_t before = bench.core.position();
  ASSERT_EQ(bench.core.step(), StopReason::kStepped);
  EXPECT_EQ(bench.core.pc(), emu::kVectorBase + 0x04);
  EXPECT_EQ(bench.core.mode(), emu::Mode::kUndefined);
  EXPECT_EQ(bench.core.banked_lr(emu::Mode::kUndefined), next);
  EXPECT_EQ(bench.core.position(), before);  // the instruction did not run
}

INSTANTIATE_TEST_SUITE_P(Instructions, CoreUndefined, ::testing::ValuesIn(kCoreUndefinedCases));

using CoreV4t = emutest::CoreCases;

TEST_F(CoreV4t, UnalignedLoadsRotateAndStoresGoToTheAlignedWord) {
  bench.core.set_unaligned_model(true);
  for (const int pass : {0, 1}) {
    SCOPED_TRACE(pass);
    enter("v4t_unaligned");
    ASSERT_EQ(run(), StopReason::kBreakpoint);
    EXPECT_EQ(bench.read_u32("results", 0), 0x11443322u);
    EXPECT_EQ(bench.read_u32("results", 4), 0x66558877u);
    EXPECT_EQ(bench.read_u32("buffer", 8), 0xCAFEF00Du);
    EXPECT_EQ(bench.read_u32("buffer", 12), 0u);
  }
}

TEST_F(CoreV4t, UnalignedThumbLoadsRotateToo) {
  bench.core.set_unaligned_model(true);
  enter("v4t_thumb_unaligned");
  ASSERT_EQ(run(), StopReason::kBreakpoint);
  EXPECT_EQ(bench.read_u32("results"), 0x33221144u);
}

TEST_F(CoreV4t, LoadsIntoThePcKeepTheState) {
  enter("v4t_thumb_pop");
  ASSERT_EQ(run(), StopReason::kBreakpoint);
  EXPECT_TRUE(at("done_thumb")) << bench.core.describe(bench.core.pc());
  EXPECT_EQ(bench.read_u32("results"), 1u);
  enter("v4t_ldr_pc");
  ASSERT_EQ(run(), StopReason::kBreakpoint);
  EXPECT_TRUE(at("done")) << bench.core.describe(bench.core.pc());
  EXPECT_EQ(bench.read_u32("results"), 2u);
}

}  // namespace
