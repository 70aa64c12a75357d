// LLDB as the debugger on the bench: attach to boardsim's GDB server, break in the menu,
// read registers and memory, step, run a monitor command, continue and detach, with the
// firmware carrying on.
#include <gtest/gtest.h>

#include <cstdio>

#include "boardsim_process.h"
#include "emu/elf_image.h"
#include "emu_bench.h"

#ifndef BOARDSIM_PATH
#error "BOARDSIM_PATH must name the boardsim executable"
#endif

namespace {

using debugtest::Boardsim;
using debugtest::Client;

constexpr const char* kLldb = "/usr/bin/lldb";
using emutest::kFirmware;

std::string hex(uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(value));
  return buf;
}

TEST(DebugLldb, AttachBreakReadStepContinueAndDetach) {
  if (access(kLldb, X_OK) != 0) GTEST_SKIP() << kLldb << " is not installed";
  std::string error;
  const auto image = emu::ElfImage::load(kFirmware, error);
  ASSERT_TRUE(image) << error;
  const emu::Symbol* menu = image->find("config_menu");
  const emu::Symbol* baud = image->find("temp_baud");
  ASSERT_NE(menu, nullptr);
  ASSERT_NE(baud, nullptr);

  Boardsim board;
  ASSERT_TRUE(board.start(BOARDSIM_PATH, {kFirmware, "--gdb", "0", "--gdb-wait", "--console",
                                          "tcp:0", "--time-limit", "120"}));
  const int console_port = board.port_of("console");
  const int gdb_port = board.port_of("gdb");
  ASSERT_GT(console_port, 0) << board.stderr_text();
  ASSERT_GT(gdb_port, 0) << board.stderr_text();
  Client console(console_port);
  ASSERT_TRUE(console.ok());

  const std::vector<std::string> commands = {
      "gdb-remote 127.0.0.1:" + std::to_string(gdb_port),
      "breakpoint set --name config_menu",
      "continue",
      "register read pc cpsr sp_svc lr_irq",
      "memory read --format u --size 1 --count 1 " + hex(baud->address),
      "thread step-inst",
      "register read pc",
      "process plugin packet monitor time",
      "breakpoint set --name get_adc",
      "continue",
      "bt 1",
      "detach",
  };
  std::vector<std::string> args = {"--batch", "--no-lldbinit", kFirmware};
  for (const auto& c : commands) {
    args.push_back("-o");
    args.push_back(c);
  }
  debugtest::DebuggerProcess lldb(kLldb);
  ASSERT_TRUE(lldb.start(args));
  // Held in the menu; the key for the sensor readout reaches the UART when LLDB
  // continues, and the readout stops in get_adc.
  ASSERT_TRUE(lldb.wait_for("Breakpoint 2:", 60)) << lldb.output();
  ASSERT_TRUE(console.send("1"));
  EXPECT_EQ(lldb.finish(60), 0) << lldb.output();
  const std::string& out = lldb.output();

  EXPECT_NE(out.find("stop reason = breakpoint 1.1"), std::string::npos) << out;
  EXPECT_NE(out.find("board::config_menu"), std::string::npos) << out;
  // At the breakpoint: the PC is the function's, in user mode and Thumb state (0x30).
  EXPECT_NE(out.find("pc = " + hex(menu->address)), std::string::npos) << out;
  EXPECT_NE(out.find("cpsr = 0x"), std::string::npos) << out;
  const size_t cpsr = out.find("cpsr = 0x");
  ASSERT_NE(cpsr, std::string::npos);
  EXPECT_EQ(std::strtoul(out.c_str() + cpsr + 7, nullptr, 16) & 0x3F, 0x30u) << out;
  EXPECT_NE(out.find("sp_svc = 0x"), std::string::npos) << out;
  EXPECT_NE(out.find("lr_irq = 0x"), std::string::npos) << out;
  // temp_baud holds 6 when the menu starts.
  EXPECT_NE(out.find(hex(baud->address) + ": 6\n"), std::string::npos) << out;
  // One Thumb instruction further.
  EXPECT_NE(out.find("pc = " + hex(menu->address + 2)), std::string::npos) << out;
  EXPECT_NE(out.find("emulated time 0."), std::string::npos) << out;
  EXPECT_NE(out.find("stop reason = breakpoint 2.1"), std::string::npos) << out;
  EXPECT_NE(out.find("board::get_adc"), std::string::npos) << out;
  EXPECT_NE(out.find("Process 1 detached"), std::string::npos) << out;

  // Detached, the firmware runs on: the menu, then the readout lines.
  EXPECT_TRUE(console.wait_for("8) Talk to UART1", 30)) << console.received();
  EXPECT_TRUE(console.wait_for("\r\r\nx = ", 30)) << console.received();
  EXPECT_TRUE(board.running());
}

}  // namespace
