// Debugging the real image on boardsim from gdb-multiarch, as a developer on the bench
// does: break in the menu, read a variable and the CPSR, step, break on a sensor read
// triggered from the socket console, detach, and watch the firmware carry on; and the
// board's monitor commands.
#include <gtest/gtest.h>

#include <cstdio>

#include "boardsim_process.h"
#include "emu/elf_image.h"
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
using emutest::kFirmware;

TEST(DebugGdb, BreakReadStepAndDetachOnTheRealImage) {
  if (access(kGdb, X_OK) != 0) GTEST_SKIP() << kGdb << " is not installed";
  Boardsim board;
  ASSERT_TRUE(board.start(BOARDSIM_PATH, {kFirmware, "--no-boot-loader", "--gdb", "0", "--gdb-wait",
                                          "--console", "tcp:0", "--time-limit", "120"}));
  const int console_port = board.port_of("console");
  const int gdb_port = board.port_of("gdb");
  ASSERT_GT(console_port, 0) << board.stderr_text();
  ASSERT_GT(gdb_port, 0) << board.stderr_text();
  Client console(console_port);
  ASSERT_TRUE(console.ok());

  GdbProcess gdb(kGdb);
  const std::vector<std::string> commands = {
      "target remote 127.0.0.1:" + std::to_string(gdb_port),
      "printf \"reset: pc %x cpsr %x\\n\", $pc, $cpsr & 0x3f",
      "stepi",
      "printf \"ARM step: pc %x\\n\", $pc",
      // Outside the board namespace (as the README says), before .data is set up.
      "printf \"qualified: %d\\n\", board::temp_baud",
      "break config_menu",
      "continue",
      "print/d temp_baud",
      "print/x $cpsr & 0x3f",
      "stepi",
      "print/x $pc",
      "stepi",
      "print/x $pc",
      "stepi",
      "print/x $pc",
      "break get_adc",
      "continue",
      "bt 1",
      "detach",
  };
  std::vector<std::string> args = {"-batch", "-nx", kFirmware};
  for (const auto& c : commands) {
    args.push_back("-ex");
    args.push_back(c);
  }
  ASSERT_TRUE(gdb.start(args));
  // Held at the reset vector until gdb continues; nothing has been printed yet.
  ASSERT_TRUE(gdb.wait_for("Breakpoint 2 at", 60)) << gdb.output();
  EXPECT_EQ(console.received().find("UART0 setup"), std::string::npos);
  // The key for the readout, sent while the core is halted at config_menu: it reaches
  // the UART when gdb continues.
  ASSERT_TRUE(console.send("1"));
  EXPECT_EQ(gdb.finish(60), 0) << gdb.output();
  const std::string& out = gdb.output();

  EXPECT_NE(out.find("Breakpoint 1, board::config_menu"), std::string::npos) << out;
  // Held at the reset vector in supervisor mode, ARM state; one step runs the vector's
  // load of the PC and lands on Reset_Handler.
  EXPECT_NE(out.find("reset: pc 10000 cpsr 13\n"), std::string::npos) << out;
  std::string error;
  const auto image = emu::ElfImage::load(kFirmware, error);
  ASSERT_TRUE(image) << error;
  ASSERT_NE(image->find("Reset_Handler"), nullptr);
  char arm_step[64];
  std::snprintf(arm_step, sizeof arm_step, "ARM step: pc %x\n",
                image->find("Reset_Handler")->address);
  EXPECT_NE(out.find(arm_step), std::string::npos) << out;

  EXPECT_NE(out.find("qualified: "), std::string::npos) << out;  // board::temp_baud resolves
  EXPECT_NE(out.find("$1 = 6\n"), std::string::npos) << out;     // temp_baud
  EXPECT_NE(out.find("$2 = 0x30\n"), std::string::npos) << out;  // user mode (0x10), Thumb (0x20)
  // Three single steps: three different PCs inside the image.
  std::vector<unsigned long> pcs;
  for (const char* var : {"$3 = 0x", "$4 = 0x", "$5 = 0x"}) {
    const size_t at = out.find(var);
    ASSERT_NE(at, std::string::npos) << var << "\n" << out;
    pcs.push_back(std::strtoul(out.c_str() + at + 7, nullptr, 16));
    EXPECT_GE(pcs.back(), 0x10000u) << out;
    EXPECT_LT(pcs.back(), 0x20000u) << out;
  }
  EXPECT_NE(pcs[0], pcs[1]);
  EXPECT_NE(pcs[1], pcs[2]);
  EXPECT_NE(pcs[0], pcs[2]);
  EXPECT_NE(out.find("Breakpoint 2, board::get_adc"), std::string::npos) << out;
  EXPECT_NE(out.find("Remote target) detached"), std::string::npos) << out;

  // Detached, the firmware runs on: the menu, then the readout lines.
  EXPECT_TRUE(console.wait_for("8) Talk to UART1", 30)) << console.received();
  EXPECT_TRUE(console.wait_for("\r\r\nx = ", 30)) << console.received();
  EXPECT_TRUE(console.wait_for("\tz = ", 30)) << console.received();
  EXPECT_TRUE(board.running());
}

TEST(DebugGdb, MonitorCommandsResetTimeSaveAndLoad) {
  if (access(kGdb, X_OK) != 0) GTEST_SKIP() << kGdb << " is not installed";
  const test_support::ScratchDir scratch;
  const std::string& dir = scratch.path();
  const std::string snap = dir + "/menu.snap", missing = dir + "/missing.snap",
                    garbage = dir + "/garbage.snap";
  {
    std::FILE* f = std::fopen(garbage.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("not a snapshot at all\n", f);
    std::fclose(f);
  }
  Boardsim board;
  ASSERT_TRUE(board.start(BOARDSIM_PATH, {kFirmware, "--no-boot-loader", "--gdb", "0", "--gdb-wait",
                                          "--console", "tcp:0", "--time-limit", "120"}));
  const int gdb_port = board.port_of("gdb");
  ASSERT_GT(gdb_port, 0) << board.stderr_text();

  GdbProcess gdb(kGdb);
  const std::vector<std::string> commands = {
      "target remote 127.0.0.1:" + std::to_string(gdb_port),
      "monitor help",
      "break config_menu",
      "continue",
      "monitor time",
      "monitor savestate " + snap,
      "monitor reset",
      "maint flush register-cache",
      "printf \"after reset: pc %x cpsr %x\\n\", $pc, $cpsr & 0xff",
      "stepi",
      "printf \"reset step: pc %x\\n\", $pc",
      "monitor loadstate " + snap,
      "maint flush register-cache",
      "printf \"loaded: pc %x\\n\", $pc",
      "monitor loadstate " + missing,
      "monitor loadstate " + garbage,
      "monitor frobnicate",
      "kill",
  };
  std::vector<std::string> args = {"-batch", "-nx", kFirmware};
  for (const auto& c : commands) {
    args.push_back("-ex");
    args.push_back(c);
  }
  ASSERT_TRUE(gdb.start(args));
  EXPECT_EQ(gdb.finish(60), 0) << gdb.output();
  const std::string& out = gdb.output();
  std::string error;
  const auto image = emu::ElfImage::load(kFirmware, error);
  ASSERT_TRUE(image) << error;
  char line[96];

  for (const char* command : {"monitor help ", "monitor reset ", "monitor time ",
                              "monitor savestate FILE ", "monitor loadstate FILE "})
    EXPECT_NE(out.find(command), std::string::npos) << command << "\n" << out;
  EXPECT_NE(out.find("emulated time 0."), std::string::npos) << out;
  EXPECT_NE(out.find(" instructions to " + snap + "\n"), std::string::npos) << out;
  // Reset: supervisor mode with IRQ and FIQ masked at the reset vector, and a step from
  // there runs the vector's branch.
  EXPECT_NE(out.find("board reset; the core is at its reset vector\n"), std::string::npos) << out;
  EXPECT_NE(out.find("after reset: pc 10000 cpsr d3\n"), std::string::npos) << out;
  std::snprintf(line, sizeof line, "reset step: pc %x\n", image->find("Reset_Handler")->address);
  EXPECT_NE(out.find(line), std::string::npos) << out;
  // Loaded: back at the breakpoint in the menu.
  EXPECT_NE(out.find("loaded " + snap + ": the board at 0."), std::string::npos) << out;
  std::snprintf(line, sizeof line, "loaded: pc %x\n", image->find("config_menu")->address);
  EXPECT_NE(out.find(line), std::string::npos) << out;
  // Refusals say why, and fail the command.
  EXPECT_NE(out.find("loadstate: cannot read " + missing + ": No such file or directory\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("loadstate: " + garbage + ": not a board snapshot\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("unknown monitor command 'frobnicate'; 'monitor help' lists them\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Protocol error with Rcmd"), std::string::npos) << out;
  EXPECT_EQ(board.wait_exit(30), 0) << board.stderr_text();
}

TEST(DebugGdb, CtrlCInterruptsTheRunningBoardAndKillEndsIt) {
  if (access(kGdb, X_OK) != 0) GTEST_SKIP() << kGdb << " is not installed";
  Boardsim board;
  ASSERT_TRUE(board.start(BOARDSIM_PATH,
                          {kFirmware, "--gdb", "0", "--console", "tcp:0", "--time-limit", "120"}));
  const int console_port = board.port_of("console");
  const int gdb_port = board.port_of("gdb");
  ASSERT_GT(gdb_port, 0) << board.stderr_text();
  Client console(console_port);
  ASSERT_TRUE(console.wait_for("8) Talk to UART1", 30)) << console.received();

  // Attached while the menu waits for a key; continue, then Ctrl-C.
  GdbProcess gdb(kGdb);
  ASSERT_TRUE(
      gdb.start({"-batch", "-nx", kFirmware, "-ex",
                 "target remote 127.0.0.1:" + std::to_string(gdb_port), "-ex", "echo resuming\\n",
                 "-ex", "continue", "-ex", "print/x $cpsr & 0x1f", "-ex", "kill"}));
  ASSERT_TRUE(gdb.wait_for("resuming\n", 30)) << gdb.output();
  usleep(300000);  // gdb is waiting in "continue" by now
  gdb.interrupt();
  EXPECT_EQ(gdb.finish(60), 0) << gdb.output();
  EXPECT_NE(gdb.output().find("SIGINT"), std::string::npos) << gdb.output();
  EXPECT_NE(gdb.output().find("$1 = 0x10\n"), std::string::npos)
      << gdb.output();  // halted in user mode
  // Killed from the debugger, boardsim ends.
  EXPECT_EQ(board.wait_exit(30), 0) << board.stderr_text();
}

}  // namespace
