// The core's part of a snapshot on the runtime test image: every register of every mode
// comes back, a run from a loaded state repeats the first one instruction for
// instruction with the breakpoints and translated code it had, memory that held code is
// run as restored, and a state that cannot be read leaves the core as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emu_bench.h"
#include "images/runtime_scenarios.h"

namespace {

using emu::Mode;
using emutest::Bench;

constexpr double kBound = 0.05;  // emulated seconds; every scenario ends far sooner

std::vector<uint8_t> save(emu::Core& core) {
  sim::StateWriter w;
  core.visit_state(w);
  return w.take();
}

::testing::AssertionResult load(emu::Core& core, const std::vector<uint8_t>& state) {
  sim::StateReader r(state);
  core.visit_state(r);
  if (!r.ok()) return ::testing::AssertionFailure() << r.error();
  if (!r.at_end()) return ::testing::AssertionFailure() << "bytes left over";
  return ::testing::AssertionSuccess();
}

// Every register the core holds, read mode by mode through the debugger interface.
struct Registers {
  uint32_t cpsr = 0, pc = 0;
  uint32_t r[16] = {};           // current mode
  std::vector<uint32_t> banked;  // r8..r14 and SPSR of each mode below
  bool operator==(const Registers&) const = default;
};

constexpr Mode kModes[] = {Mode::kSystem,     Mode::kFiq,   Mode::kIrq,
                           Mode::kSupervisor, Mode::kAbort, Mode::kUndefined};

Registers read_registers(emu::Core& core) {
  Registers s;
  s.cpsr = core.cpsr();
  s.pc = core.pc();
  for (unsigned n = 0; n < 16; ++n) s.r[n] = core.reg(n);
  for (Mode m : kModes) {
    core.set_cpsr(static_cast<uint32_t>(m) | emu::kIrqMask | emu::kFiqMask);
    for (unsigned n = 8; n < 15; ++n) s.banked.push_back(core.reg(n));
    s.banked.push_back(core.spsr());
  }
  core.set_cpsr(s.cpsr);
  core.set_pc(s.pc);
  return s;
}

// A distinct value in every register of every mode: `seed` picks the set.
void write_registers(emu::Core& core, uint32_t seed) {
  uint32_t m_index = 0;
  for (Mode m : kModes) {
    core.set_cpsr(static_cast<uint32_t>(m) | emu::kIrqMask | emu::kFiqMask);
    for (unsigned n = 8; n < 15; ++n) core.set_reg(n, seed | m_index << 8 | n);
    core.set_spsr(seed | m_index << 8 | 0x1F);
    ++m_index;
  }
  // User mode, Thumb, all four flags; r0 to r7 are shared by all modes.
  core.set_cpsr(0xF0000000u | emu::kThumbBit | static_cast<uint32_t>(Mode::kUser));
  for (unsigned n = 0; n < 8; ++n) core.set_reg(n, seed | 0xF000 | n);
  core.set_pc(0x00010100 + (seed >> 20));
}

std::vector<uint8_t> ram(emu::Core& core) {
  std::vector<uint8_t> bytes(emu::kRamSize);
  EXPECT_TRUE(core.read_memory(emu::kRamBase, bytes.data(), bytes.size()));
  return bytes;
}

TEST(CoreState, EveryRegisterOfEveryModeAndRamComeBack) {
  Bench bench{"runtime_test"};
  ASSERT_TRUE(bench.loaded()) << bench.load_error();
  ASSERT_TRUE(bench.run_to("main", kBound));
  write_registers(bench.core, 0xA0000000);
  const Registers saved_regs = read_registers(bench.core);
  // Every banked register was set apart from its neighbours: the table is not all alike.
  ASSERT_NE(saved_regs.banked[7], saved_regs.banked[7 + 8]);  // SPSR of usr (none) and fiq
  const std::vector<uint8_t> saved_ram = ram(bench.core);
  const uint64_t saved_count = bench.core.instructions();
  const std::vector<uint8_t> state = save(bench.core);

  // Run on, then write something else everywhere.
  bench.write_u32("scenario", kServicesThumb);
  for (int i = 0; i < 50; ++i) bench.core.step();
  write_registers(bench.core, 0x50000000);
  std::vector<uint8_t> junk(emu::kRamSize, 0x5A);
  ASSERT_TRUE(bench.core.write_memory(emu::kRamBase, junk.data(), junk.size()));
  ASSERT_NE(read_registers(bench.core), saved_regs);

  ASSERT_TRUE(load(bench.core, state));
  EXPECT_EQ(read_registers(bench.core), saved_regs);
  EXPECT_EQ(ram(bench.core), saved_ram);
  EXPECT_EQ(bench.core.instructions(), saved_count);
}

// What a run shows of itself: where it stopped, with which registers, after how many
// instructions, and what it recorded.
struct RunRecord {
  std::vector<Registers> stops;
  std::vector<uint64_t> counts;
  std::vector<uint32_t> results;
  bool operator==(const RunRecord&) const = default;
};

RunRecord run_to_exit(Bench& bench) {
  RunRecord rec;
  const uint32_t exit = bench.address_of("__exit_THUMB");
  bench.core.add_breakpoint(exit);
  for (int i = 0; i < 100; ++i) {
    const emu::StopReason r = bench.run_for(kBound);
    if (r != emu::StopReason::kBreakpoint) break;
    rec.stops.push_back(read_registers(bench.core));
    rec.counts.push_back(bench.core.instructions());
    if (bench.core.pc() == exit) break;
  }
  bench.core.remove_breakpoint(exit);
  rec.results = bench.read_words("results", bench.read_u32("result_count"));
  return rec;
}

TEST(CoreState, ARunFromALoadedStateRepeatsItselfWithItsBreakpoints) {
  Bench bench{"runtime_test"};
  ASSERT_TRUE(bench.loaded()) << bench.load_error();
  ASSERT_TRUE(bench.run_to("main", kBound));
  bench.write_u32("scenario", kServicesArm);
  // Set before the save: a breakpoint is the debugger's, not the state's, and stays.
  bench.core.add_breakpoint(bench.address_of("arm_flags_across_swi"));
  bench.core.add_breakpoint(bench.address_of("IntEnable"));
  const std::vector<uint8_t> state = save(bench.core);

  const RunRecord first = run_to_exit(bench);
  ASSERT_EQ(first.stops.size(), 3u);  // both breakpoints and the exit
  ASSERT_EQ(first.stops.back().pc, bench.address_of("__exit_THUMB"));
  ASSERT_FALSE(first.results.empty());

  // The second run goes through code translated by the first.
  ASSERT_TRUE(load(bench.core, state));
  EXPECT_EQ(bench.read_u32("result_count"), 0u);
  EXPECT_EQ(run_to_exit(bench), first);
}

// Peripheral accesses with the PC the core reports, and exception entries: a block's
// first run reports its first instruction, later runs the accessing one.
struct Trace {
  std::vector<std::pair<uint32_t, uint32_t>> accesses;  // pc, address
  std::vector<uint32_t> exceptions;                     // return addresses
  uint64_t instructions = 0;
  bool operator==(const Trace&) const = default;
};

TEST(CoreState, BlocksLearnedAfterASaveAreForgottenByItsLoad) {
  Bench bench{"runtime_test"};
  ASSERT_TRUE(bench.loaded()) << bench.load_error();
  ASSERT_TRUE(bench.run_to("main", kBound));
  bench.write_u32("scenario", kNestedIrq);
  const std::vector<uint8_t> state = save(bench.core);

  Trace trace;
  bench.core.add_mmio_observer(
      [&](const emu::MmioEvent& e) { trace.accesses.emplace_back(e.pc, e.address); });
  bench.core.add_exception_observer(
      [&](emu::Exception, uint32_t return_address) { trace.exceptions.push_back(return_address); });
  const auto run = [&] {
    trace = Trace{};
    EXPECT_TRUE(bench.run_to("__exit_THUMB", kBound));
    trace.instructions = bench.core.instructions();
    return trace;
  };
  const Trace first = run();
  ASSERT_FALSE(first.accesses.empty());
  ASSERT_GE(first.exceptions.size(), 2u);  // the nested IRQs

  ASSERT_TRUE(load(bench.core, state));
  EXPECT_EQ(run(), first);
}

constexpr uint32_t kMovR0(uint32_t imm) { return 0xE3A00000u | imm; }  // ARM mov r0, #imm
constexpr uint32_t kBranchToSelf = 0xEAFFFFFEu;

void at_arm_code(emu::Core& core, uint32_t address) {
  core.set_cpsr(static_cast<uint32_t>(Mode::kSupervisor) | emu::kIrqMask | emu::kFiqMask);
  core.set_pc(address);
}

TEST(CoreState, CodeInRamRunsAsRestoredNotAsTranslatedSince) {
  Bench bench{"runtime_test"};
  ASSERT_TRUE(bench.loaded()) << bench.load_error();
  constexpr uint32_t kCode = emu::kRamBase + 0x7F00;
  const uint32_t one[2] = {kMovR0(1), kBranchToSelf};
  ASSERT_TRUE(bench.core.write_memory(kCode, one, sizeof one));
  at_arm_code(bench.core, kCode);
  bench.core.step();
  ASSERT_EQ(bench.core.reg(0), 1u);
  at_arm_code(bench.core, kCode);
  const std::vector<uint8_t> state = save(bench.core);

  const uint32_t two = kMovR0(2);
  ASSERT_TRUE(bench.core.write_memory(kCode, &two, sizeof two));
  bench.core.step();
  ASSERT_EQ(bench.core.reg(0), 2u);  // the debugger's write is what runs

  ASSERT_TRUE(load(bench.core, state));
  bench.core.step();
  EXPECT_EQ(bench.core.reg(0), 1u);
}

TEST(CoreState, FlashCarriesTheDebuggersChangesAndOnlyThose) {
  Bench patched{"runtime_test"};
  ASSERT_TRUE(patched.loaded()) << patched.load_error();
  const std::vector<uint8_t> pristine = save(patched.core);
  const uint32_t patch = kMovR0(0x55);
  ASSERT_TRUE(patched.core.write_memory(emu::kVectorBase, &patch, sizeof patch));
  const std::vector<uint8_t> with_patch = save(patched.core);
  // Only the changed page travels with the state: 4 KiB, not 512.
  EXPECT_LT(with_patch.size(), pristine.size() + 4096 + 64);

  Bench other{"runtime_test"};
  ASSERT_TRUE(other.loaded());
  ASSERT_TRUE(load(other.core, with_patch));
  EXPECT_EQ(other.core.read_u32(emu::kVectorBase), patch);
  other.core.step();
  EXPECT_EQ(other.core.reg(0), 0x55u);

  // Back to the state without it: the patch and its translation are gone.
  ASSERT_TRUE(load(other.core, pristine));
  EXPECT_NE(other.core.read_u32(emu::kVectorBase), patch);
  other.core.step();
  EXPECT_EQ(other.core.pc(), other.address_of("Reset_Handler"));
}

TEST(CoreState, AStateCutShortIsRefusedAndChangesNothing) {
  Bench bench{"runtime_test"};
  ASSERT_TRUE(bench.loaded()) << bench.load_error();
  ASSERT_TRUE(bench.run_to("main", kBound));
  const std::vector<uint8_t> state = save(bench.core);
  bench.write_u32("scenario", kServicesThumb);
  for (int i = 0; i < 20; ++i) bench.core.step();
  const Registers regs = read_registers(bench.core);
  const std::vector<uint8_t> memory = ram(bench.core);
  const uint64_t count = bench.core.instructions();
  // Cuts in the registers, in RAM and in the run state at the end.
  for (size_t cut : {size_t{40}, state.size() / 2, state.size() - 3}) {
    const std::vector<uint8_t> part(state.begin(), state.begin() + static_cast<ptrdiff_t>(cut));
    EXPECT_FALSE(load(bench.core, part)) << "cut at " << cut;
    EXPECT_EQ(read_registers(bench.core), regs) << "cut at " << cut;
    EXPECT_EQ(ram(bench.core), memory) << "cut at " << cut;
    EXPECT_EQ(bench.core.instructions(), count) << "cut at " << cut;
  }
}

}  // namespace
