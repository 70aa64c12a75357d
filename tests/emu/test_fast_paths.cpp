// The core's fast paths change nothing the image or the bench can see: every scenario
// runs on two benches, one with the fast paths and one without, and ends with the same
// console bytes at the same times, the same line changes, the same peripheral accesses
// (time, PC, address, value), the same instruction count and time, the same RAM and
// registers of every mode, the same card transfers and the same bytes at the ports.
// Run in-process, so that RAM and registers can be compared; boardsim's own comparison
// of whole runs (VCD, trace, card image) is in test_no_idle_skip.cpp.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "emu/snapshot.h"
#include "emu_bench.h"
#include "support/menu_cases.h"

namespace {

using emutest::Bench;

using menucases::kMenuEnd;

// Everything compared, with the peripheral accesses folded into a hash (there are
// millions of them in a polling wait).
struct Snapshot {
  std::string console;
  std::vector<sim::Picos> console_times;
  std::vector<std::tuple<sim::Picos, int, int, bool>> line_changes;
  uint64_t accesses = 0, access_hash = 0;
  uint64_t instructions = 0;
  sim::Picos time = 0;
  std::vector<uint8_t> ram;
  std::vector<uint32_t> registers;
  std::vector<std::pair<bool, uint32_t>> card_blocks;
  std::string at_bt_port;
  bool operator==(const Snapshot&) const = default;
};

// A bench that records what the snapshot needs.
struct Recorded {
  explicit Recorded(const std::string& image, bool fast) : bench(image) {
    bench.core.set_fast_paths(fast);
    bench.core.add_mmio_observer([this](const emu::MmioEvent& e) {
      ++accesses;
      for (const uint64_t v : {uint64_t(e.time), uint64_t(e.pc), uint64_t(e.address),
                               uint64_t(e.value), uint64_t(e.size * 2 + e.is_write)})
        hash = (hash ^ v) * 0x100000001B3ull;
    });
    bench.board.card.set_block_log(true);
    bench.board.bt.set_receiver([this](uint8_t b) { at_bt += static_cast<char>(b); });
  }

  Snapshot snapshot() {
    Snapshot s;
    s.console = bench.output();
    s.console_times = bench.output_times();
    for (const sim::LineChange& c : bench.board.gpio.changes())
      s.line_changes.emplace_back(c.time, c.port, c.line, c.level);
    s.accesses = accesses;
    s.access_hash = hash;
    s.instructions = bench.core.instructions();
    s.time = bench.board.clock.now();
    s.ram.resize(emu::kRamSize);
    EXPECT_TRUE(bench.core.read_memory(emu::kRamBase, s.ram.data(), s.ram.size()));
    for (unsigned r = 0; r < 16; ++r) s.registers.push_back(bench.core.reg(r));
    s.registers.push_back(bench.core.cpsr());
    for (const emu::Mode m : {emu::Mode::kUser, emu::Mode::kFiq, emu::Mode::kIrq,
                              emu::Mode::kSupervisor, emu::Mode::kAbort, emu::Mode::kUndefined}) {
      s.registers.push_back(bench.core.banked_sp(m));
      s.registers.push_back(bench.core.banked_lr(m));
      s.registers.push_back(bench.core.banked_spsr(m));
    }
    for (const auto& op : bench.board.card.block_log())
      s.card_blocks.emplace_back(op.write, op.address);
    s.at_bt_port = at_bt;
    return s;
  }

  Bench bench;
  uint64_t accesses = 0, hash = 0xCBF29CE484222325ull;
  std::string at_bt;
};

struct BenchScenario {
  const char* name;
  const char* image;
  std::function<void(Bench&)> run;
};

void press(Bench& b, const char* key) {
  b.send(key);
  EXPECT_TRUE(b.wait_for(kMenuEnd, 3.0));
}

const BenchScenario kScenarios[] = {
    // Every kind of counted loop, the near misses, then the undefined instruction's stub.
    {"LoopsThenTheUndefinedInstructionStub", "loops_test",
     [](Bench& b) {
       b.run_for(0.05);
       EXPECT_EQ(b.read_u32("stage"), 11u);
       EXPECT_EQ(b.core.mode(), emu::Mode::kUndefined);
     }},
    // A drain of the receive FIFO whose passes all look alike (equal bytes): each read of
    // U0RBR takes a byte, so no pass may be left out.
    {"DrainOfEqualBytes", "drain_test",
     [](Bench& b) {
       EXPECT_TRUE(b.wait_for(">", 0.1));
       b.send("xxxxxxxx");
       EXPECT_TRUE(b.wait_for(".", 0.1));
       b.run_for(0.01);
       EXPECT_EQ(b.read_u32("drained"), 1u);
     }},
    // Keys arrive while the LEDs blink: slices end inside the delay loops.
    {"KeysTypedDuringTheBlink", "firmware",
     [](Bench& b) {
       b.send("6x");
       EXPECT_TRUE(b.wait_for(kMenuEnd, 3.0));
       press(b, "2");
     }},
    {"ReadoutOfItemOne", "firmware",
     [](Bench& b) {
       EXPECT_TRUE(b.wait_for(kMenuEnd, 3.0));
       b.send("1");
       b.run_for(0.2);
       press(b, " ");
     }},
    {"CardOutThenInForItemFour", "firmware",
     [](Bench& b) {
       EXPECT_TRUE(b.wait_for(kMenuEnd, 3.0));
       b.board.card.set_inserted(false);
       press(b, "4");
       b.board.card.set_inserted(true);
       press(b, "4");
     }},
    {"BridgeWithGpsSentences", "firmware",
     [](Bench& b) {
       b.board.gps.set_startup_time(200 * sim::kPicosPerMilli);
       EXPECT_TRUE(b.wait_for(kMenuEnd, 3.0));
       press(b, "6");
       press(b, "5");
       b.send("8");
       EXPECT_TRUE(b.wait_for("$GPRMC,", 2.0));
       b.run_for(0.1);
       press(b, "\x13");
     }},
    {"BridgeWithBluetoothTrafficBothWays", "firmware",
     [](Bench& b) {
       EXPECT_TRUE(b.wait_for(kMenuEnd, 3.0));
       press(b, "3");
       press(b, "3");
       b.send("8");
       b.run_for(0.05);
       b.board.bt.send("from the port\r\n");
       EXPECT_TRUE(b.wait_for("from the port\r\n", 0.5));
       b.send("to the port\r\n");
       b.run_for(0.05);
       press(b, "\x13");
     }},
    // A debugger's breakpoints: after the start-up's delay loops, and again in the menu
    // after a wait for a key and a cell pulse (another delay loop).
    {"RunsToBreakpoints", "firmware",
     [](Bench& b) {
       EXPECT_TRUE(b.run_to("board::config_menu()", 3.0));
       EXPECT_TRUE(b.wait_for(kMenuEnd, 1.0));
       b.send("7");
       EXPECT_TRUE(b.run_to("board::menu_step()", 3.0));
       EXPECT_TRUE(b.wait_for("...Sent...", 1.0));
     }},
    // The menu waits for a key with nothing scheduled: the whole wait is left out (the
    // run without fast paths polls through every pass of it).
    {"MenuWaitingForAKey", "firmware",
     [](Bench& b) {
       EXPECT_TRUE(b.wait_for(kMenuEnd, 3.0));
       b.run_for(0.3);
       press(b, "7");
     }},
};

class FastPaths : public ::testing::TestWithParam<BenchScenario> {};

TEST_P(FastPaths, LeaveEverythingAsWithoutThem) {
  const BenchScenario& s = GetParam();
  Recorded fast(s.image, true), reference(s.image, false);
  ASSERT_TRUE(fast.bench.loaded()) << fast.bench.load_error();
  s.run(fast.bench);
  s.run(reference.bench);
  const Snapshot a = fast.snapshot(), b = reference.snapshot();
  EXPECT_EQ(a.console, b.console);
  EXPECT_EQ(a.console_times, b.console_times);
  EXPECT_EQ(a.line_changes, b.line_changes);
  EXPECT_EQ(a.accesses, b.accesses);
  EXPECT_EQ(a.access_hash, b.access_hash);
  EXPECT_EQ(a.instructions, b.instructions);
  EXPECT_EQ(a.time, b.time);
  EXPECT_EQ(a.ram, b.ram);
  EXPECT_EQ(a.registers, b.registers);
  EXPECT_EQ(a.card_blocks, b.card_blocks);
  EXPECT_EQ(a.at_bt_port, b.at_bt_port);
  // And the fast paths did stand in for most of the run.
  const emu::CoreStats& stats = fast.bench.core.stats();
  EXPECT_GT(stats.skipped_instructions, stats.instructions / 2);
  EXPECT_EQ(reference.bench.core.stats().skipped_instructions, 0u);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FastPaths, ::testing::ValuesIn(kScenarios),
                         [](const auto& row) { return std::string(row.param.name); });

// A cut in the middle of a fast path: run_to() stops at the very instruction inside a
// delay loop or a polling wait the fast paths were leaving out, the core is then where
// a run without them is, and a snapshot taken there goes on, in this bench and in a
// fresh one, as the run without fast paths goes on.
struct Cut {
  const char* name;
  const char* image;
  const char* before;  // the run goes there first, a breakpoint outside the loop
  const char* wait;    // then, when set, waits for this console text
  uint64_t ahead;      // and cuts this many positions further on
};

const Cut kCuts[] = {
    {"InACountedLoopOnTheStack", "loops_test", "_ZN12_GLOBAL__N_117stack_counter_topEi.constprop.0",
     nullptr, 50003},
    {"InTheMenusWaitForAKey", "firmware", "board::config_menu()", kMenuEnd, 1000003},
};

// Where a bench is: position, time, registers and RAM.
struct Place {
  uint64_t position = 0;
  sim::Picos time = 0;
  std::vector<uint32_t> registers;
  std::vector<uint8_t> ram;
  bool operator==(const Place&) const = default;
};

Place place_of(Bench& b) {
  Place p{b.core.position(), b.board.clock.now(), {}, std::vector<uint8_t>(emu::kRamSize)};
  for (unsigned r = 0; r < 16; ++r) p.registers.push_back(b.core.reg(r));
  p.registers.push_back(b.core.cpsr());
  EXPECT_TRUE(b.core.read_memory(emu::kRamBase, p.ram.data(), p.ram.size()));
  return p;
}

// Runs `b` to the cut; returns the position of the cut.
uint64_t run_to_cut(Bench& b, const Cut& c) {
  EXPECT_TRUE(b.run_to(c.before, 3.0));
  if (c.wait) {
    EXPECT_TRUE(b.wait_for(c.wait, 3.0));
  }
  const uint64_t target = b.core.position() + c.ahead;
  EXPECT_EQ(b.core.run_to(target, b.board.clock.now() + sim::kPicosPerSecond),
            emu::StopReason::kPosition);
  return target;
}

constexpr double kAfterCut = 0.02;  // emulated seconds run on from the cut

class FastPathCut : public ::testing::TestWithParam<Cut> {};

TEST_P(FastPathCut, StopsExactlyAndASnapshotThereGoesOnTheSame) {
  const Cut& c = GetParam();
  Bench fast(c.image), reference(c.image);
  ASSERT_TRUE(fast.loaded()) << fast.load_error();
  reference.core.set_fast_paths(false);

  const uint64_t target = run_to_cut(fast, c);
  const uint64_t skipped_before_cut = fast.core.stats().skipped_instructions;
  EXPECT_EQ(run_to_cut(reference, c), target);
  const Place at_cut = place_of(fast);
  EXPECT_EQ(at_cut.position, target);
  EXPECT_EQ(at_cut, place_of(reference));

  const std::vector<uint8_t> state = emu::save_state(fast.core);
  const size_t console_at_cut = fast.output().size();
  fast.run_for(kAfterCut);
  reference.run_for(kAfterCut);
  // The fast paths did leave out the instructions up to the cut, and after it.
  EXPECT_GT(skipped_before_cut, c.ahead / 2);
  EXPECT_GT(fast.core.stats().skipped_instructions, skipped_before_cut);
  const Place end = place_of(reference);
  EXPECT_EQ(place_of(fast), end);
  EXPECT_EQ(fast.output(), reference.output());

  Bench loaded(c.image);
  std::string error;
  ASSERT_TRUE(emu::load_state(loaded.core, state, error)) << error;
  EXPECT_EQ(place_of(loaded), at_cut);
  loaded.run_for(kAfterCut);
  EXPECT_EQ(place_of(loaded), end);
  EXPECT_EQ(loaded.output(), reference.output().substr(console_at_cut));
}

INSTANTIATE_TEST_SUITE_P(Cuts, FastPathCut, ::testing::ValuesIn(kCuts),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
