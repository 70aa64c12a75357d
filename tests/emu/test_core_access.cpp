// The bytes a load or store touches, from the registers before it runs: the core finds
// the instruction of a peripheral access this way on the first run of a block.
#include <gtest/gtest.h>

#include <tuple>

#include "emu/core_access.h"

namespace {

struct CoreAccessCase {
  const char* text;  // what the encoding says, for the failure message
  uint32_t code;
  bool thumb;
  bool is_access;
  uint32_t first, length;
  bool loads, stores, several;
};

void PrintTo(const CoreAccessCase& c, std::ostream* os) { *os << c.text; }

// r1 = 0x1000, r2 = 3, sp = 0x2000; code at 0x100.
const CoreAccessCase kCoreAccessCases[] = {
    {"ldr r0, [r1, #8]", 0xE5910008, false, true, 0x1008, 4, true, false, false},
    {"ldr r0, [r1], #8", 0xE4910008, false, true, 0x1000, 4, true, false, false},
    {"ldrb r0, [r1, -r2, lsl #2]", 0xE7510102, false, true, 0x0FF4, 1, true, false, false},
    {"strh r0, [r1, #-6]", 0xE14100B6, false, true, 0x0FFA, 2, false, true, false},
    {"ldmdb r1, {r2, r3, r4}", 0xE911001C, false, true, 0x0FF4, 12, true, false, true},
    {"stmib r1, {r2, r3}", 0xE981000C, false, true, 0x1004, 8, false, true, true},
    {"swpb r0, r2, [r1]", 0xE1410092, false, true, 0x1000, 1, true, true, true},
    {"ldr r0, [pc, #4]", 0xE59F0004, false, true, 0x010C, 4, true, false, false},
    {"add r0, r1, r2", 0xE0810002, false, false, 0, 0, false, false, false},
    {"push {r4, lr}", 0xB510, true, true, 0x1FF8, 8, false, true, true},
    {"pop {r4, pc}", 0xBD10, true, true, 0x2000, 8, true, false, true},
    {"ldr r0, [sp, #8]", 0x9802, true, true, 0x2008, 4, true, false, false},
    {"ldrsh r0, [r1, r2]", 0x5E88, true, true, 0x1003, 2, true, false, false},
    {"strb r0, [r1, #3]", 0x70C8, true, true, 0x1003, 1, false, true, false},
    {"ldr r0, [pc, #8]", 0x4802, true, true, 0x010C, 4, true, false, false},
    {"adds r0, #1", 0x3001, true, false, 0, 0, false, false, false},
};

class CoreAccess : public ::testing::TestWithParam<CoreAccessCase> {};

TEST_P(CoreAccess, CoversTheBytesTheInstructionTouches) {
  const CoreAccessCase& c = GetParam();
  uint32_t regs[15] = {};
  regs[1] = 0x1000;
  regs[2] = 3;
  regs[13] = 0x2000;
  emu::MemoryRange r;
  ASSERT_EQ(emu::memory_range(0x100, c.code, c.thumb, regs, 0, r), c.is_access);
  if (!c.is_access) return;
  const auto got = std::make_tuple(r.first, r.length, r.loads, r.stores, r.several);
  EXPECT_EQ(got, std::make_tuple(c.first, c.length, c.loads, c.stores, c.several));
}

TEST(CoreAccessCondition, IsTheInstructionsOwn) {
  const uint32_t regs[15] = {};
  emu::MemoryRange r;
  ASSERT_TRUE(emu::memory_range(0x100, 0x15910000, false, regs, 0, r));  // ldrne r0, [r1]
  EXPECT_EQ(r.cond, emu::Cond::kNe);
  EXPECT_FALSE(emu::memory_range(0x100, 0xF5910000, false, regs, 0, r));  // not in ARMv4T
}

INSTANTIATE_TEST_SUITE_P(Encodings, CoreAccess, ::testing::ValuesIn(kCoreAccessCases));

}  // namespace
