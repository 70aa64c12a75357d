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

#include "emu_bench.h"

namespace {

using emutest::Bench;

constexpr const char* kMenuEnd = "8) Talk to UART1 (press ^s to exit)\r\r\n";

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

struct Scenario {
  const char* name;
  const char* image;
  std::function<void(Bench&)> run;
};

void press(Bench& b, const char* key) {
  b.send(key);
  EXPECT_TRUE(b.wait_for(kMenuEnd, 3.0));
}

const Scenario kScenarios[] = {
    // Every kind of counted loop, the near misses, then the undefined instruction's stub.
    {"LoopsThenTheUndefinedInstructionStub", "loops_test",
     [](Bench& b) {
       b.run_for(0.05);
       EXPECT_EQ(b.read_u32("stage"), 11u);
       EXPECT_EQ(b.core.mode(), emu::Mode::kUndefined);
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
    // The menu waits for a key with nothing scheduled: the whole second is left out.
    {"MenuWaitingForAKey", "firmware",
     [](Bench& b) {
       EXPECT_TRUE(b.wait_for(kMenuEnd, 3.0));
       b.run_for(1.0);
       press(b, "7");
     }},
};

class FastPaths : public ::testing::TestWithParam<Scenario> {};

TEST_P(FastPaths, LeaveEverythingAsWithoutThem) {
  const Scenario& s = GetParam();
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

}  // namespace
