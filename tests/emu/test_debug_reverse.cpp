// Running backwards in gdb-multiarch on the bench: the board records a history of
// snapshots and goes back by running forward again from the nearest one, with what came
// in from outside (the keys typed on the console socket) at the same emulated times.
// Each test is one batch session; the stops it reaches backwards are checked against
// the same stops reached forwards.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "boardsim_process.h"
#include "emu_bench.h"
#include "support/scratch_dir.h"

#ifndef BOARDSIM_PATH
#error "BOARDSIM_PATH must name the boardsim executable"
#endif

namespace {

using debugtest::Boardsim;
using debugtest::Client;
using GdbProcess = debugtest::DebuggerProcess;

using debugtest::kGdb;

// Every line of `out` that starts with `tag`, in order.
std::vector<std::string> lines_tagged(const std::string& out, const std::string& tag) {
  std::vector<std::string> found;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(tag, 0) == 0) found.push_back(line.substr(tag.size()));
  return found;
}

// A gdb script in a file of `dir` (the loops need more than -ex lines).
std::string script_file(const test_support::ScratchDir& dir, int port, const std::string& body) {
  std::string path = dir.file("script.gdb");
  std::ofstream(path) << "set pagination off\ntarget remote 127.0.0.1:" << port << "\n" << body;
  return path;
}

std::string print_regs(const std::string& tag) {
  return "printf \"" + tag +
         " %x %x %x %x %x %x %x %x %x %x %x %x %x %x %x %x %x\\n\", $r0, $r1, $r2, $r3, $r4, "
         "$r5, $r6, $r7, $r8, $r9, $r10, $r11, $r12, $sp, $lr, $pc, $cpsr\n";
}

TEST(DebugReverse, BreakpointsWatchpointsAndFinishBackwardsOnTheFirmware) {
  if (access(kGdb, X_OK) != 0) GTEST_SKIP() << kGdb << " is not installed";
  const test_support::ScratchDir scratch;
  const std::string image = emutest::image_path("firmware");
  Boardsim board;
  ASSERT_TRUE(board.start(BOARDSIM_PATH, {image, "--gdb", "0", "--gdb-wait", "--console", "tcp:0",
                                          "--time-limit", "60"}));
  const int console_port = board.port_of("console");
  const int gdb_port = board.port_of("gdb");
  ASSERT_GT(console_port, 0) << board.stderr_text();
  ASSERT_GT(gdb_port, 0) << board.stderr_text();
  Client console(console_port);
  ASSERT_TRUE(console.ok());

  const std::string body =
      // Two hits of stat1_on (the start-up blinks), back to the first.
      "break stat1_on\ncontinue\n" + print_regs("FIRST") + "continue\n" + print_regs("SECOND") +
      "reverse-continue\n" + print_regs("BACK") +
      // Out of the function backwards: to its call.
      "reverse-finish\nbt 1\n"
      // Keys typed at the menu change `sense`; back to the write before the last stop.
      "delete\nbreak config_menu\ncontinue\nwatch sense\nprintf \"WATCHING\\n\"\n"
      "continue\ncontinue\nprintf \"B %d\\n\", sense\nmonitor time\n"
      "reverse-continue\nprintf \"BEFORE %d\\n\", sense\nmonitor time\n"
      // Forward again: the same stop as before, at the same place in the run.
      "continue\nprintf \"AGAIN %d\\n\", sense\nmonitor time\nkill\n";
  GdbProcess gdb(kGdb);
  ASSERT_TRUE(gdb.start({"-batch", "-nx", "-x", script_file(scratch, gdb_port, body), image}));
  ASSERT_TRUE(gdb.wait_for("WATCHING", 90)) << gdb.output();
  ASSERT_TRUE(console.send("22"));  // sense 0 -> 1, then 1 -> 0
  EXPECT_EQ(gdb.finish(120), 0) << gdb.output();
  const std::string& out = gdb.output();

  const auto first = lines_tagged(out, "FIRST "), second = lines_tagged(out, "SECOND "),
             back = lines_tagged(out, "BACK ");
  ASSERT_EQ(first.size(), 1u) << out;
  ASSERT_EQ(back.size(), 1u) << out;
  EXPECT_EQ(back[0], first[0]) << "every register as at the first hit";
  EXPECT_NE(out.find("#0  main ()"), std::string::npos) << "reverse-finish to the call: " << out;

  // The stops of the run, as "monitor time" gives them: B, the write before it, B again.
  const std::vector<std::string> times = lines_tagged(out, "emulated time ");
  ASSERT_EQ(times.size(), 3u) << out;
  EXPECT_NE(times[1], times[0]);
  EXPECT_EQ(times[2], times[0]) << "forward again reaches the same stop";
  EXPECT_EQ(lines_tagged(out, "B "), std::vector<std::string>{"0"}) << out;
  // Before the write that made it 0 again, sense still holds the 1 of the first key.
  EXPECT_EQ(lines_tagged(out, "BEFORE "), std::vector<std::string>{"1"}) << out;
  EXPECT_EQ(lines_tagged(out, "AGAIN "), std::vector<std::string>{"0"}) << out;
  EXPECT_NE(out.find("in board::(anonymous namespace)::toggle_sensitivity"), std::string::npos)
      << out;
}

TEST(DebugReverse, StepsBackAcrossASoftwareInterruptAndAnIrqEntry) {
  if (access(kGdb, X_OK) != 0) GTEST_SKIP() << kGdb << " is not installed";
  const test_support::ScratchDir scratch;
  const std::string image = emutest::image_path("runtime_test");
  Boardsim board;
  ASSERT_TRUE(board.start(BOARDSIM_PATH, {image, "--no-boot-loader", "--gdb", "0", "--gdb-wait",
                                          "--time-limit", "20"}));
  const int gdb_port = board.port_of("gdb");
  ASSERT_GT(gdb_port, 0) << board.stderr_text();
  // The image runs the scenario named in `scenario`: first the services from Thumb code
  // (a SWI from Thumb enters the ARM handler), then, after a reset, the nested IRQs.
  const std::string body =
      "break main\ncontinue\nset var scenario = 0\ndelete\nbreak thumb_swi\ncontinue\n"
      "break *0x10008\ncontinue\n"
      "printf \"SWI %x %x\\n\", $pc, $cpsr\n"
      "reverse-stepi\nprintf \"BEFORE_SWI %x %x\\n\", $pc, $cpsr\nx/i $pc\n"
      "continue\nprintf \"SWI %x %x\\n\", $pc, $cpsr\n"
      "delete\nmonitor reset\nbreak main\ncontinue\nset var scenario = 4\ndelete\n"
      "break nested_irq\ncontinue\n"
      "while (($cpsr & 0x1f) != 0x12)\n  stepi\nend\n"
      "printf \"IRQ %x %x %x\\n\", $pc, $cpsr, $lr\n"
      "reverse-stepi\nprintf \"BEFORE_IRQ %x %x\\n\", $pc, $cpsr\n"
      "stepi\nprintf \"IRQ %x %x %x\\n\", $pc, $cpsr, $lr\nkill\n";
  GdbProcess gdb(kGdb);
  ASSERT_TRUE(gdb.start({"-batch", "-nx", "-x", script_file(scratch, gdb_port, body), image}));
  EXPECT_EQ(gdb.finish(120), 0) << gdb.output();
  const std::string& out = gdb.output();

  const auto swi = lines_tagged(out, "SWI "), before_swi = lines_tagged(out, "BEFORE_SWI ");
  ASSERT_EQ(swi.size(), 2u) << out;
  EXPECT_EQ(swi[1], swi[0]) << "stepping forward again enters the handler the same way";
  EXPECT_EQ(swi[0].substr(0, 6), "10008 ") << out;
  ASSERT_EQ(before_swi.size(), 1u) << out;
  // Back on the SWI itself: Thumb state (T set), user mode.
  unsigned pc = 0, cpsr = 0;
  ASSERT_EQ(std::sscanf(before_swi[0].c_str(), "%x %x", &pc, &cpsr), 2) << out;
  EXPECT_EQ(cpsr & 0x3F, 0x30u) << out;
  EXPECT_NE(out.find("svc\t4"), std::string::npos) << "the instruction back is the SWI: " << out;

  const auto irq = lines_tagged(out, "IRQ "), before_irq = lines_tagged(out, "BEFORE_IRQ ");
  ASSERT_EQ(irq.size(), 2u) << out;
  EXPECT_EQ(irq[1], irq[0]);
  EXPECT_EQ(irq[0].substr(0, 6), "10018 ") << out;
  ASSERT_EQ(before_irq.size(), 1u) << out;
  ASSERT_EQ(std::sscanf(before_irq[0].c_str(), "%x %x", &pc, &cpsr), 2) << out;
  EXPECT_NE(cpsr & 0x1F, 0x12u) << "back before the entry, out of IRQ mode: " << out;
  unsigned irq_pc = 0, irq_cpsr = 0, irq_lr = 0;
  ASSERT_EQ(std::sscanf(irq[0].c_str(), "%x %x %x", &irq_pc, &irq_cpsr, &irq_lr), 3);
  EXPECT_EQ(irq_lr, pc + 4) << "the entry's LR points past the interrupted instruction";
}

}  // namespace

namespace {

// boardsim held at reset for gdb, its console on a socket with a client connected.
struct ConsoleBoard {
  ::testing::AssertionResult start(const std::string& image, const std::string& time_limit) {
    if (!board.start(BOARDSIM_PATH, {image, "--gdb", "0", "--gdb-wait", "--console", "tcp:0",
                                     "--time-limit", time_limit}))
      return ::testing::AssertionFailure() << "boardsim did not start";
    const int console_port = board.port_of("console");
    gdb_port = board.port_of("gdb");
    if (console_port <= 0 || gdb_port <= 0)
      return ::testing::AssertionFailure() << board.stderr_text();
    console = std::make_unique<Client>(console_port);
    if (!console->ok()) return ::testing::AssertionFailure() << "no console connection";
    return ::testing::AssertionSuccess();
  }
  Boardsim board;
  int gdb_port = 0;
  std::unique_ptr<Client> console;
};

// gdb's loop of `n` reverse-stepi.
std::string reverse_steps(int n) {
  return "set $k = " + std::to_string(n) +
         "\nwhile $k > 0\n  reverse-stepi\n  set $k = $k - 1\nend\n";
}

// The menu's switch calls a helper of the compiler's run-time library (nine instructions
// in a row) and then the case, which calls set_mux. From set_mux, a few steps back lands
// inside or just after the helper; continuing backwards from there must stop at this
// call of the helper, the one reached forwards after the key, wherever the steps ended.
TEST(DebugReverse, ContinueBackwardsStopsAtTheLatestHitJustBehind) {
  if (access(kGdb, X_OK) != 0) GTEST_SKIP() << kGdb << " is not installed";
  const std::string image = emutest::image_path("firmware");
  const test_support::ScratchDir dir;
  ConsoleBoard bench;
  ASSERT_TRUE(bench.start(image, "60"));
  Client& console = *bench.console;
  const int gdb_port = bench.gdb_port;

  std::string body =
      "break board::getc\ncontinue\ndelete\n"
      "break __gnu_thumb1_case_uqi\nbreak board::set_mux\nprintf \"READY\\n\"\n"
      "continue\nprintf \"FORWARD\\n\"\nmonitor time\ncontinue\n";
  for (const int steps : {1, 4, 8, 9, 11, 13, 16}) {
    body += reverse_steps(steps) + "reverse-continue\nprintf \"BACK " + std::to_string(steps) +
            "\\n\"\nmonitor time\ncontinue\n";
  }
  body += "kill\n";
  GdbProcess gdb(kGdb);
  ASSERT_TRUE(gdb.start({"-batch", "-nx", "-x", script_file(dir, gdb_port, body), image}));
  ASSERT_TRUE(gdb.wait_for("READY", 90)) << gdb.output();
  ASSERT_TRUE(console.send("3"));
  EXPECT_EQ(gdb.finish(120), 0) << gdb.output();
  const std::string& out = gdb.output();

  // "FORWARD" and each "BACK n" are followed by the emulated time of their stop.
  std::vector<std::string> labels, times;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line == "FORWARD" || line.rfind("BACK ", 0) == 0) labels.push_back(line);
    if (line.rfind("emulated time ", 0) == 0 && times.size() < labels.size()) times.push_back(line);
  }
  ASSERT_EQ(labels.size(), 8u) << out;
  ASSERT_EQ(times.size(), labels.size()) << out;
  for (size_t i = 1; i < times.size(); ++i)
    EXPECT_EQ(times[i], times[0]) << labels[i] << " reverse-stepi, then reverse-continue:\n" << out;
}

}  // namespace

namespace {

// Going back runs the board over its past again, printing what it printed then; the
// console client sees every byte once, when the board first sends it: the stream is
// the one a run without the debugger sends for the same keys.
TEST(DebugReverse, TheConsoleClientSeesEachByteOnce) {
  if (access(kGdb, X_OK) != 0) GTEST_SKIP() << kGdb << " is not installed";
  const std::string image = emutest::image_path("firmware");
  const std::string menu_end = "(press ^s to exit)\r\r\n";
  emutest::Bench reference;
  ASSERT_TRUE(reference.wait_for(menu_end, 2.0));
  reference.send("2");
  ASSERT_TRUE(reference.wait_for(menu_end, 2.0));

  const test_support::ScratchDir dir;
  ConsoleBoard bench;
  ASSERT_TRUE(bench.start(image, "30"));
  Client& console = *bench.console;
  const int gdb_port = bench.gdb_port;
  // At the menu's wait for a key, back into the printing and forward again, twice.
  const std::string back_and_forth = reverse_steps(100) + "continue\n";
  const std::string body = "break board::getc\ncontinue\n" + back_and_forth +
                           "printf \"WAITING\\n\"\ncontinue\n" + back_and_forth + "detach\n";
  GdbProcess gdb(kGdb);
  ASSERT_TRUE(gdb.start({"-batch", "-nx", "-x", script_file(dir, gdb_port, body), image}));
  ASSERT_TRUE(gdb.wait_for("WAITING", 90)) << gdb.output();
  ASSERT_TRUE(console.send("2"));
  EXPECT_EQ(gdb.finish(120), 0) << gdb.output();
  // Detached, the board sends what was still on its way.
  EXPECT_TRUE(console.wait_for(menu_end, 10) && console.wait_for(menu_end, 10)) << gdb.output();
  EXPECT_EQ(console.received(), reference.output()) << gdb.output();
}

}  // namespace
