// Watchpoints and steps of the core on the small cases of core_cases.S: a watchpoint
// stops right after the accessing instruction when any byte of the access is watched,
// in ARM and Thumb, on the first run of the code and on later ones, forward and in
// reverse; a step stops at the next instruction the core starts.
#include <gtest/gtest.h>

#include "core_cases.h"
#include "emu/history.h"

namespace {

using emu::StopReason;
using emu::WatchKind;
using emutest::CoreCases;

struct CoreWatchCase {
  const char* name;  // the case in core_cases.S; the access is right before <name>_next
  uint32_t offset;   // of the watched range in `buffer`
  uint32_t length;
  WatchKind kind;
  int reported;  // the offset of the first watched byte the access touches; -1: no hit
};

void PrintTo(const CoreWatchCase& c, std::ostream* os) { *os << c.name << "+" << c.offset; }

const CoreWatchCase kCoreWatchCases[] = {
    {"watch_str", 1, 1, WatchKind::kWrite, 1},        // a word over a watched byte
    {"watch_str", 3, 4, WatchKind::kAccess, 3},       // over the range's first byte
    {"watch_str", 4, 4, WatchKind::kWrite, -1},       // the next word
    {"watch_str", 0, 4, WatchKind::kRead, -1},        // a store is no read
    {"watch_strb", 0, 4, WatchKind::kWrite, 3},       // a byte inside a watched word
    {"watch_strb", 0, 3, WatchKind::kWrite, -1},      // the byte just past the range
    {"watch_strh", 3, 1, WatchKind::kWrite, 3},       // a halfword's upper byte
    {"watch_ldr", 2, 2, WatchKind::kRead, 2},         // a word over a watched halfword
    {"watch_ldr", 0, 4, WatchKind::kWrite, -1},       // a load is no write
    {"watch_ldrb", 1, 1, WatchKind::kAccess, 1},      // the very byte
    {"watch_stm", 5, 1, WatchKind::kWrite, 5},        // the second word of an STM
    {"watch_ldm", 6, 1, WatchKind::kRead, 6},         // the second word of an LDM
    {"watch_swp", 1, 1, WatchKind::kWrite, 1},        // the store of a SWP
    {"watch_swp", 2, 1, WatchKind::kRead, 2},         // and its load
    {"watch_thumb_str", 2, 1, WatchKind::kWrite, 2},  // Thumb
    {"watch_thumb_strb", 0, 4, WatchKind::kAccess, 1},
    {"watch_thumb_ldrh", 3, 1, WatchKind::kRead, 3},
    {"watch_thumb_stm", 7, 1, WatchKind::kWrite, 7},
    {"watch_thumb_stm", 8, 4, WatchKind::kWrite, -1},
};

class CoreWatch : public CoreCases, public ::testing::WithParamInterface<CoreWatchCase> {};

TEST_P(CoreWatch, StopsRightAfterTheAccessThatTouchesTheRange) {
  const CoreWatchCase& c = GetParam();
  const uint32_t buffer = bench.address_of("buffer");
  const std::string next = std::string(c.name) + "_next";
  const bool thumb = thumb_at(bench.address_of(c.name));
  // The access is the fifth instruction of the case.
  const uint64_t accesses_at = 4;
  // Once on code never run, once on code translated before the watchpoint was set.
  for (const bool first_run : {true, false}) {
    SCOPED_TRACE(first_run ? "first run" : "translated before");
    if (!first_run) {
      enter(c.name);
      ASSERT_EQ(run(), StopReason::kBreakpoint);
    }
    bench.core.add_watchpoint(buffer + c.offset, c.length, c.kind);
    enter(c.name);
    const uint64_t start = bench.core.position();
    const StopReason r = run();
    bench.core.remove_watchpoint(buffer + c.offset, c.length, c.kind);
    if (c.reported < 0) {
      EXPECT_EQ(r, StopReason::kBreakpoint);  // at the case's end
      EXPECT_TRUE(at(thumb ? "done_thumb" : "done"));
      continue;
    }
    ASSERT_EQ(r, StopReason::kWatchpoint);
    EXPECT_TRUE(at(next)) << bench.core.describe(bench.core.pc());
    EXPECT_EQ(bench.core.reg(0), 0u);  // nothing after the access ran
    EXPECT_EQ(bench.core.position() - start, accesses_at + 1);
    EXPECT_EQ(bench.core.watch_position() - start, accesses_at);
    EXPECT_EQ(bench.core.stop_address(), buffer + uint32_t(c.reported));
    // Going on runs the rest of the case once.
    EXPECT_EQ(run(), StopReason::kBreakpoint);
    EXPECT_EQ(bench.core.reg(0), 3u);
  }
}

TEST_P(CoreWatch, IsFoundInReverse) {
  const CoreWatchCase& c = GetParam();
  const uint32_t buffer = bench.address_of("buffer");
  emu::History history(bench.core, {});
  enter(c.name);
  const uint64_t start = bench.core.position();
  history.note();
  ASSERT_EQ(run(), StopReason::kBreakpoint);
  bench.core.add_watchpoint(buffer + c.offset, c.length, c.kind);
  std::string error;
  const auto stop = history.last_stop_before(bench.core.position(), error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_EQ(stop.has_value(), c.reported >= 0);
  if (!stop) return;
  EXPECT_EQ(stop->reason, StopReason::kWatchpoint);
  EXPECT_EQ(stop->position - start, 4u);
  EXPECT_EQ(stop->address, buffer + uint32_t(c.reported));
}

INSTANTIATE_TEST_SUITE_P(Cases, CoreWatch, ::testing::ValuesIn(kCoreWatchCases));

using CoreStep = CoreCases;

TEST_F(CoreStep, GoesIntoTheCalleeOfAThumbCall) {
  // Once through, so that the callee's code is translated, then step by step.
  enter("step_bl");
  ASSERT_EQ(run(), StopReason::kBreakpoint);
  enter("step_bl");
  const uint64_t start = bench.core.position();
  ASSERT_EQ(bench.core.step(), StopReason::kStepped);  // movs
  ASSERT_EQ(bench.core.step(), StopReason::kStepped);  // the BL pair, as one instruction
  EXPECT_TRUE(at("step_leaf")) << bench.core.describe(bench.core.pc());
  EXPECT_EQ(bench.core.reg(0), 0u);
  // The pair counts as two, as in a run (see docs/core.md).
  EXPECT_EQ(bench.core.position() - start, 3u);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(bench.core.step(), StopReason::kStepped);
  EXPECT_TRUE(at("step_bl_next"));
  EXPECT_EQ(bench.core.reg(0), 4u);
}

}  // namespace
