// The loop recogniser on a table of instruction sequences: the waits the compiler emits
// for the firmware (a counter on the stack or in a register, Thumb and ARM, tested at the
// top or at the bottom), the endless loops of the exception stubs, loops whose compare
// crosses a wrap of the unsigned or the signed range, and near misses that do one thing
// more (a store elsewhere, a call, a peripheral read, a second register that changes, a
// conditional instruction, a second exit).
//
// Each sequence is recognised (or not) as the table says (where the exit side would run
// into the body, it returns instead: a branch whose both sides loop is no exit), and then runs on
// two cores from the same state, one with the fast paths and one without, to the loop's exit and to
// a time inside the loop: registers, flags, the memory around the counter, the instruction count
// and the time must be the same. The core without fast paths is the reference.
#include <gtest/gtest.h>

#include <vector>

#include "emu/core.h"
#include "emu/decode.h"
#include "emu/loop_recogniser.h"
#include "sim/board.h"

namespace {

constexpr uint32_t kLoopCode = 0x00010000;
constexpr uint32_t kStack = 0x40001000;      // SP; the counters live at SP + 4
constexpr uint32_t kElsewhere = 0x40002000;  // another RAM word
constexpr uint32_t kIo0Dir = 0xE0028008;
constexpr uint32_t kIo0Pin = 0xE0028000;

// ---- Thumb encodings ----
uint16_t t_ldr_sp(unsigned rt, unsigned imm) {
  return static_cast<uint16_t>(0x9800 | rt << 8 | imm / 4);
}
uint16_t t_str_sp(unsigned rt, unsigned imm) {
  return static_cast<uint16_t>(0x9000 | rt << 8 | imm / 4);
}
uint16_t t_ldr(unsigned rt, unsigned rn) { return static_cast<uint16_t>(0x6800 | rn << 3 | rt); }
uint16_t t_str(unsigned rt, unsigned rn) { return static_cast<uint16_t>(0x6000 | rn << 3 | rt); }
uint16_t t_adds(unsigned rd, unsigned imm) { return static_cast<uint16_t>(0x3000 | rd << 8 | imm); }
uint16_t t_subs(unsigned rd, unsigned imm) { return static_cast<uint16_t>(0x3800 | rd << 8 | imm); }
uint16_t t_cmp(unsigned rn, unsigned rm) { return static_cast<uint16_t>(0x4280 | rm << 3 | rn); }
uint16_t t_cmp_imm(unsigned rn, unsigned imm) {
  return static_cast<uint16_t>(0x2800 | rn << 8 | imm);
}
uint16_t t_b(uint32_t from, uint32_t to) {
  return static_cast<uint16_t>(0xE000 | (((to - from - 4) / 2) & 0x7FF));
}
uint16_t t_bcond(emu::Cond c, uint32_t from, uint32_t to) {
  return static_cast<uint16_t>(0xD000 | static_cast<unsigned>(c) << 8 |
                               (((to - from - 4) / 2) & 0xFF));
}
std::vector<uint16_t> t_bl(uint32_t from, uint32_t to) {
  const uint32_t offset = (to - from - 4) / 2;
  return {static_cast<uint16_t>(0xF000 | ((offset >> 11) & 0x7FF)),
          static_cast<uint16_t>(0xF800 | (offset & 0x7FF))};
}
constexpr uint16_t kThumbNop = 0x46C0;     // mov r8, r8
constexpr uint16_t kThumbReturn = 0x4770;  // bx lr

// ---- ARM encodings ----
uint32_t a_ldr(unsigned rt, unsigned rn, unsigned imm) {
  return 0xE5900000 | rn << 16 | rt << 12 | imm;
}
uint32_t a_str(unsigned rt, unsigned rn, unsigned imm) {
  return 0xE5800000 | rn << 16 | rt << 12 | imm;
}
uint32_t a_add(unsigned rd, unsigned rn, unsigned imm, bool s = false) {
  return 0xE2800000 | (s ? 1u << 20 : 0) | rn << 16 | rd << 12 | imm;
}
uint32_t a_sub(unsigned rd, unsigned rn, unsigned imm, bool s = false) {
  return 0xE2400000 | (s ? 1u << 20 : 0) | rn << 16 | rd << 12 | imm;
}
uint32_t a_cmp(unsigned rn, unsigned rm) { return 0xE1500000 | rn << 16 | rm; }
uint32_t a_cmp_imm(unsigned rn, unsigned imm) { return 0xE3500000 | rn << 16 | imm; }
uint32_t a_b(emu::Cond c, uint32_t from, uint32_t to) {
  return static_cast<uint32_t>(c) << 28 | 0x0A000000 | (((to - from - 8) / 4) & 0xFFFFFF);
}
constexpr uint32_t kArmNop = 0xE1A00000;     // mov r0, r0
constexpr uint32_t kArmReturn = 0xE12FFF1E;  // bx lr

enum class Kind { kNone, kCounted, kEndless };

struct LoopCase {
  const char* name;
  bool thumb;
  std::vector<uint32_t> code;  // halfwords (Thumb) or words (ARM) from kLoopCode
  uint32_t head;               // offset of the loop head
  uint32_t exit;               // offset where the loop leaves to; 0: it never does
  Kind kind;
  unsigned instructions;  // per pass, when recognised
  std::vector<std::pair<unsigned, uint32_t>> regs;
  uint32_t counter = 0;  // the word at SP + 4
  bool skipped = true;   // whether the core may run it in closed form
};

std::vector<uint32_t> thumb(std::initializer_list<std::vector<uint16_t>> parts) {
  std::vector<uint32_t> out;
  for (const auto& p : parts)
    for (uint16_t h : p) out.push_back(h);
  return out;
}

using emu::Cond;

const LoopCase kCases[] = {
    // The firmware's own wait: while (m < 200000) m = m + 1; with m volatile, at -Os.
    {"ThumbStackCounterTopTested",
     true,
     thumb({{t_ldr_sp(3, 4), t_cmp(3, 6), t_bcond(Cond::kLe, 4, 0x0C), kThumbReturn, kThumbNop,
             kThumbNop, t_ldr_sp(3, 4), t_adds(3, 1), t_str_sp(3, 4), t_b(0x12, 0)}}),
     0,
     6,
     Kind::kCounted,
     7,
     {{6, 19999}},
     0},
    {"ThumbStackCounterBottomTested",
     true,
     thumb({{t_ldr_sp(3, 4), t_adds(3, 1), t_str_sp(3, 4), t_ldr_sp(3, 4), t_cmp(3, 2),
             t_bcond(Cond::kLe, 0x0A, 0), kThumbNop}}),
     0,
     0x0C,
     Kind::kCounted,
     6,
     {{2, 19999}},
     0},
    {"ThumbRegisterCounterDown",
     true,
     thumb({{t_subs(0, 1), t_bcond(Cond::kNe, 2, 0), kThumbNop}}),
     0,
     4,
     Kind::kCounted,
     2,
     {{0, 30000}}},
    {"ThumbRegisterCounterUpAcrossZero",
     true,
     thumb({{t_adds(0, 1), t_cmp(0, 3), t_bcond(Cond::kNe, 4, 0), kThumbNop}}),
     0,
     6,
     Kind::kCounted,
     3,
     {{0, 0xFFFFC000u}, {3, 0x4000}}},
    {"ThumbRegisterCounterAcrossTheSignedLimit",
     true,
     thumb({{t_adds(0, 1), t_cmp(0, 1), t_bcond(Cond::kNe, 4, 0), kThumbNop}}),
     0,
     6,
     Kind::kCounted,
     3,
     {{0, 0x7FFFC000u}, {1, 0x80004000u}}},
    {"ThumbSignedTopTestedStepThree",
     true,
     thumb({{t_cmp(0, 1), t_bcond(Cond::kGe, 2, 8), t_adds(0, 3), t_b(6, 0), kThumbNop}}),
     0,
     8,
     Kind::kCounted,
     4,
     {{0, static_cast<uint32_t>(-30000)}, {1, 30000}}},
    {"ThumbUnsignedCompareWithImmediate",
     true,
     thumb({{t_subs(2, 2), t_cmp_imm(2, 200), t_bcond(Cond::kHi, 4, 0), kThumbNop}}),
     0,
     6,
     Kind::kCounted,
     3,
     {{2, 60000}}},
    {"ArmRegisterCounterDown",
     false,
     {a_sub(0, 0, 1, true), a_b(Cond::kNe, 4, 0), kArmNop},
     0,
     8,
     Kind::kCounted,
     2,
     {{0, 30000}}},
    // GCC -Os for a volatile counter counting down in ARM code: the store heads the loop.
    {"ArmStackCounterStoreAtTheHead",
     false,
     {a_str(3, 13, 4), a_ldr(3, 13, 4), a_cmp_imm(3, 0), a_b(Cond::kGt, 0x0C, 0x18), kArmReturn,
      kArmNop, a_ldr(3, 13, 4), a_sub(3, 3, 1), a_b(Cond::kAlways, 0x20, 0)},
     0,
     0x10,
     Kind::kCounted,
     7,
     {{3, 20000}}},
    {"ArmRegisterTopTested",
     false,
     {a_cmp(0, 3), a_b(Cond::kGe, 4, 0x10), a_add(0, 0, 3), a_b(Cond::kAlways, 0x0C, 0), kArmNop},
     0,
     0x10,
     Kind::kCounted,
     4,
     {{0, static_cast<uint32_t>(-40000)}, {3, 40000}}},
    // The exception stubs, and a wait on a word no instruction of the loop writes.
    {"ThumbBranchToItself", true, thumb({{t_b(0, 0)}}), 0, 0, Kind::kEndless, 1, {}},
    {"ArmBranchToItself", false, {a_b(Cond::kAlways, 0, 0)}, 0, 0, Kind::kEndless, 1, {}},
    {"ThumbWaitOnAWordNothingWrites",
     true,
     thumb({{t_ldr(3, 2), t_cmp_imm(3, 0), t_bcond(Cond::kEq, 4, 0), kThumbNop}}),
     0,
     0,
     Kind::kEndless,
     3,
     {{2, kElsewhere}}},
    // Near misses.
    {"AlsoStoresElsewhere",
     true,
     thumb({{t_ldr_sp(3, 4), t_adds(3, 1), t_str_sp(3, 4), t_str(3, 2), t_cmp(3, 1),
             t_bcond(Cond::kLt, 0x0A, 0), kThumbNop}}),
     0,
     0x0C,
     Kind::kNone,
     0,
     {{1, 3000}, {2, kElsewhere}}},
    {"CallsAFunction",
     true,
     thumb({{t_ldr_sp(3, 4), t_adds(3, 1), t_str_sp(3, 4)},
            t_bl(6, 0x12),
            {t_cmp(3, 1), t_bcond(Cond::kLt, 0x0C, 0), kThumbNop, kThumbNop, kThumbNop,
             kThumbReturn}}),
     0,
     0x0E,
     Kind::kNone,
     0,
     {{1, 3000}}},
    {"ReadsAPeripheral",
     true,
     thumb({{t_ldr_sp(3, 4), t_adds(3, 1), t_str_sp(3, 4), t_ldr(4, 1), t_cmp(3, 2),
             t_bcond(Cond::kLt, 0x0A, 0), kThumbNop}}),
     0,
     0x0C,
     Kind::kNone,
     0,
     {{1, kIo0Pin}, {2, 3000}}},
    {"ChangesAnotherRegister",
     true,
     thumb({{t_adds(0, 2), t_subs(3, 1), t_bcond(Cond::kNe, 4, 0), kThumbNop}}),
     0,
     6,
     Kind::kNone,
     0,
     {{3, 3000}}},
    {"ConditionalInstructionInside",
     false,
     {a_sub(0, 0, 1, true), 0x02811001 /* addeq r1, r1, #1 */, a_b(Cond::kNe, 8, 0), kArmNop},
     0,
     0x0C,
     Kind::kNone,
     0,
     {{0, 3000}}},
    {"TwoExits",
     false,
     {a_cmp_imm(0, 7), a_b(Cond::kEq, 4, 0x14), a_sub(0, 0, 1, true), a_b(Cond::kNe, 0x0C, 0),
      kArmNop, kArmNop},
     0,
     0x14,
     Kind::kNone,
     0,
     {{0, 3000}}},
    // Recognised from the code, but the counter is a peripheral register: the core
    // must run it.
    {"CounterInAPeripheralRegister",
     true,
     thumb({{t_ldr(3, 1), t_adds(3, 1), t_str(3, 1), t_cmp(3, 2), t_bcond(Cond::kLt, 8, 0),
             kThumbNop}}),
     0,
     0x0A,
     Kind::kCounted,
     5,
     {{1, kIo0Dir}, {2, 3000}},
     0,
     false},
};

std::vector<uint8_t> bytes_of(const LoopCase& c) {
  std::vector<uint8_t> out;
  for (const uint32_t unit : c.code)
    for (unsigned i = 0; i < (c.thumb ? 2u : 4u); ++i)
      out.push_back(static_cast<uint8_t>(unit >> (8 * i)));
  return out;
}

emu::CodeReader reader_of(const std::vector<uint8_t>& code) {
  return [code](uint32_t address, unsigned size) -> std::optional<uint32_t> {
    if (address < kLoopCode || address + size > kLoopCode + code.size()) return std::nullopt;
    uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i) v |= uint32_t(code[address - kLoopCode + i]) << (8 * i);
    return v;
  };
}

// A board and a core with the sequence in flash and the row's state, at the loop head.
struct Machine {
  explicit Machine(const LoopCase& c, bool fast) {
    core.set_fast_paths(fast);
    const auto code = bytes_of(c);
    EXPECT_TRUE(core.write_memory(kLoopCode, code.data(), code.size()));
    core.set_cpsr(static_cast<uint32_t>(emu::Mode::kUser) | (c.thumb ? emu::kThumbBit : 0));
    core.set_reg(13, kStack);
    for (const auto& [r, v] : c.regs) core.set_reg(r, v);
    EXPECT_TRUE(core.write_memory(kStack + 4, &c.counter, 4));
    core.set_pc(kLoopCode + c.head);
    if (c.exit) core.add_breakpoint(kLoopCode + c.exit);
  }
  sim::Board board;
  emu::Core core{board};
};

// Everything the loop can have changed.
struct Outcome {
  emu::StopReason stop;
  uint32_t regs[16];
  uint32_t cpsr;
  uint32_t counter, elsewhere, io0dir;
  uint64_t instructions;
  sim::Picos time;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "stop " << emu::to_string(o.stop) << std::hex << ", pc 0x" << o.regs[15] << ", cpsr 0x"
     << o.cpsr << ", r0-r7";
  for (int r = 0; r < 8; ++r) os << " 0x" << o.regs[r];
  return os << ", counter 0x" << o.counter << std::dec << ", instructions " << o.instructions
            << ", time " << o.time;
}

Outcome outcome_of(Machine& m, emu::StopReason stop) {
  Outcome o{};
  o.stop = stop;
  for (unsigned r = 0; r < 16; ++r) o.regs[r] = m.core.reg(r);
  o.cpsr = m.core.cpsr();
  o.counter = m.core.read_u32(kStack + 4).value_or(0xDEAD);
  o.elsewhere = m.core.read_u32(kElsewhere).value_or(0xDEAD);
  o.io0dir = m.board.gpio.direction(0);
  o.instructions = m.core.instructions();
  o.time = m.board.clock.now();
  return o;
}

class LoopTable : public ::testing::TestWithParam<LoopCase> {};

TEST_P(LoopTable, IsRecognisedAsTheTableSays) {
  const LoopCase& c = GetParam();
  const auto loop = emu::recognise_loop(kLoopCode + c.head, c.thumb, reader_of(bytes_of(c)));
  if (c.kind == Kind::kNone) {
    EXPECT_FALSE(loop.has_value());
    return;
  }
  ASSERT_TRUE(loop.has_value());
  EXPECT_EQ(loop->counted, c.kind == Kind::kCounted);
  EXPECT_EQ(loop->instructions, c.instructions);
  EXPECT_EQ(loop->addresses.size(), c.instructions);
}

// Runs the row on both cores for `seconds` (to the exit's breakpoint when it comes first).
std::pair<Outcome, Outcome> run_both(const LoopCase& c, double seconds, uint64_t& skips) {
  Machine with(c, true), without(c, false);
  const auto until = static_cast<sim::Picos>(seconds * sim::kPicosPerSecond);
  const emu::StopReason a = with.core.run(until);
  const emu::StopReason b = without.core.run(until);
  skips = with.core.stats().loop_skips;
  EXPECT_EQ(without.core.stats().loop_skips, 0u);
  return {outcome_of(with, a), outcome_of(without, b)};
}

TEST_P(LoopTable, RunsToTheExitAsWithoutFastPaths) {
  const LoopCase& c = GetParam();
  uint64_t skips = 0;
  const auto [fast, reference] = run_both(c, 0.1, skips);
  EXPECT_EQ(fast, reference);
  if (c.exit) {
    EXPECT_EQ(reference.stop, emu::StopReason::kBreakpoint) << reference;
    EXPECT_EQ(reference.regs[15], kLoopCode + c.exit) << reference;
  }
  if (c.kind != Kind::kNone && c.skipped) {
    EXPECT_GT(skips, 0u);
  } else {
    EXPECT_EQ(skips, 0u);
  }
}

TEST_P(LoopTable, StopsInsideTheLoopAsWithoutFastPaths) {
  // A time limit a third of the way through: the slice ends inside the loop.
  const LoopCase& c = GetParam();
  uint64_t skips = 0;
  const auto [whole, unused] = run_both(c, 0.1, skips);
  const double third = static_cast<double>(whole.time) / 3 / sim::kPicosPerSecond;
  const auto [fast, reference] = run_both(c, third, skips);
  EXPECT_EQ(fast, reference);
  EXPECT_EQ(reference.stop, emu::StopReason::kTimeLimit) << reference;
}

INSTANTIATE_TEST_SUITE_P(Loops, LoopTable, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

// The debugger's view stays exact: a breakpoint inside a loop is hit on the first pass,
// a watchpoint on the counter at the first store, and single steps are one instruction.
const LoopCase& firmware_wait() { return kCases[0]; }

TEST(LoopDebugging, BreakpointInsideTheLoopIsHitOnEveryPass) {
  for (int pass = 0; pass < 3; ++pass) {
    Machine with(firmware_wait(), true), without(firmware_wait(), false);
    for (Machine* m : {&with, &without}) {
      m->core.add_breakpoint(kLoopCode + 0x0E);  // the add in the body
      for (int i = 0; i <= pass; ++i)
        EXPECT_EQ(m->core.run(sim::kPicosPerSecond), emu::StopReason::kBreakpoint);
    }
    EXPECT_EQ(outcome_of(with, emu::StopReason::kBreakpoint),
              outcome_of(without, emu::StopReason::kBreakpoint));
    EXPECT_EQ(with.core.read_u32(kStack + 4), static_cast<uint32_t>(pass));
  }
}

TEST(LoopDebugging, WatchpointOnTheCounterStopsAtTheFirstStore) {
  Machine with(firmware_wait(), true), without(firmware_wait(), false);
  for (Machine* m : {&with, &without}) {
    m->core.add_watchpoint(kStack + 4, 4, emu::WatchKind::kWrite);
    EXPECT_EQ(m->core.run(sim::kPicosPerSecond), emu::StopReason::kWatchpoint);
    EXPECT_EQ(m->core.stop_address(), kStack + 4);
  }
  EXPECT_EQ(outcome_of(with, emu::StopReason::kWatchpoint),
            outcome_of(without, emu::StopReason::kWatchpoint));
  EXPECT_EQ(with.core.read_u32(kStack + 4), 1u);
}

TEST(LoopDebugging, SingleStepsRunOneInstructionEach) {
  Machine with(firmware_wait(), true), without(firmware_wait(), false);
  for (Machine* m : {&with, &without}) {
    ASSERT_EQ(m->core.run(sim::kPicosPerMilli), emu::StopReason::kTimeLimit);
    for (int i = 0; i < 20; ++i) {
      const uint64_t before = m->core.instructions();
      EXPECT_EQ(m->core.step(), emu::StopReason::kStepped);
      EXPECT_EQ(m->core.instructions(), before + 1);
    }
  }
  EXPECT_EQ(outcome_of(with, emu::StopReason::kStepped),
            outcome_of(without, emu::StopReason::kStepped));
}

}  // namespace
