// boardsim's bench sockets and trace: the menu driven through the socket console, the
// GDB server shrugging off a second client, a malformed packet and a dropped
// connection while the firmware runs on, and the register trace of a boot.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "boardsim_process.h"
#include "emu/elf_image.h"
#include "emu_bench.h"
#include "support/menu_cases.h"
#include "support/scratch_dir.h"
#include "support/startup_writes.h"

#ifndef BOARDSIM_PATH
#error "BOARDSIM_PATH must name the boardsim executable"
#endif

namespace {

using debugtest::Boardsim;
using debugtest::Client;

using emutest::kFirmware;
using menucases::kMenuEnd;

TEST(DebugBench, SocketConsoleDrivesTheMenu) {
  Boardsim board;
  ASSERT_TRUE(board.start(BOARDSIM_PATH, {kFirmware, "--console", "tcp:0", "--time-limit", "120"}));
  const int port = board.port_of("console");
  ASSERT_GT(port, 0) << board.stderr_text();
  Client console(port);
  ASSERT_TRUE(console.ok());
  ASSERT_TRUE(console.wait_for("UART0 setup...\r\r\n", 30)) << console.received();
  ASSERT_TRUE(console.wait_for(kMenuEnd, 30)) << console.received();

  // Another client is turned away; the first one keeps the console.
  Client intruder(port);
  EXPECT_TRUE(intruder.closed_by_peer(5));

  struct Step {
    const char* key;
    const char* shows;
  };
  const Step steps[] = {
      {"5", "5) Toggle UART1 baud rate, currently 4800\r\r\n"},
      {"2", "2) Toggle accelerometer sensitivity, currently 6g\r\r\n"},
      {"3", "3) Toggle Mux Channel, currently cell\r\r\n"},
      {"9", "\r\r\nVarnok Board V3 Test Code\r\r\n"},  // not a test: the menu again
      {"2", "currently 1.5g\r\r\n"},
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(console.send(s.key));
    EXPECT_TRUE(console.wait_for(s.shows, 30)) << "after '" << s.key << "': " << console.received();
    EXPECT_TRUE(console.wait_for(kMenuEnd, 30)) << console.received();
  }
  // Bytes pass raw in both directions: no telnet negotiation came with them.
  EXPECT_EQ(console.received().find('\xff'), std::string::npos);

  // A dropped console client can come back.
  console.close_now();
  Client again(port);
  ASSERT_TRUE(again.ok());
  usleep(200000);
  ASSERT_TRUE(again.send("6"));
  EXPECT_TRUE(again.wait_for("6) Toggle EM-408 power, currently on\r\r\n", 30)) << again.received();
  EXPECT_TRUE(board.running());
}

TEST(DebugBench, BluetoothPortOnASocketThroughTheBridge) {
  Boardsim board;
  ASSERT_TRUE(board.start(
      BOARDSIM_PATH, {kFirmware, "--console", "tcp:0", "--bt", "tcp:0", "--time-limit", "120"}));
  const int console_port = board.port_of("console");
  const int bt_port = board.port_of("bt");
  ASSERT_GT(console_port, 0) << board.stderr_text();
  ASSERT_GT(bt_port, 0) << board.stderr_text();
  Client console(console_port);
  Client bt(bt_port);
  ASSERT_TRUE(console.wait_for(kMenuEnd, 30)) << console.received();
  // Multiplexer to channel 2 (GPS, cell, Bluetooth port), then the UART1 bridge.
  ASSERT_TRUE(console.send("3"));
  ASSERT_TRUE(console.wait_for("currently cell\r\r\n", 30)) << console.received();
  ASSERT_TRUE(console.send("3"));
  ASSERT_TRUE(console.wait_for("currently Bluetooth port\r\r\n", 30)) << console.received();
  ASSERT_TRUE(console.wait_for(kMenuEnd, 30)) << console.received();
  ASSERT_TRUE(console.send("8"));
  usleep(300000);

  ASSERT_TRUE(bt.send("AT\r"));
  EXPECT_TRUE(console.wait_for("AT\r", 30)) << console.received();
  ASSERT_TRUE(console.send("OK"));
  EXPECT_TRUE(bt.wait_for("OK", 30)) << bt.received();
  ASSERT_TRUE(console.send("\x13"));  // Ctrl-S leaves the bridge and is not forwarded
  EXPECT_TRUE(console.wait_for(kMenuEnd, 30)) << console.received();
  EXPECT_EQ(bt.received(), "OK");
}

TEST(DebugBench, BadDebuggingOptionsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--console", "tcp:70000"}, "--console takes tcp:PORT"},
      {{"--console", "telnet:23"}, "--console takes tcp:PORT"},
      {{"--console", "tcp:"}, "--console takes tcp:PORT"},
      {{"--gdb", "0", "--gdb-listen", "localhost"}, "not an IPv4 address"},
      {{"--trace-mmio", "/nonexistent-dir/trace.txt"}, "cannot write the trace"},
      {{"--trace-mmio", "/dev/null", "--trace-mmio-filter", "PLL("}, "bad trace filter"},
      {{"--trace-mmio-filter", "PLL"}, "needs --trace-mmio"},
      {{"--gdb", "0", "--expect", "x"}, "do not combine"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {kFirmware, "--time-limit", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Boardsim board;
    ASSERT_TRUE(board.start(BOARDSIM_PATH, args));
    EXPECT_EQ(board.wait_exit(30), 2) << c.message;
    EXPECT_NE(board.stderr_text().find(c.message), std::string::npos) << board.stderr_text();
  }
}

std::string packet(const std::string& payload) {
  unsigned sum = 0;
  for (const char c : payload) sum += static_cast<unsigned char>(c);
  char tail[4];
  std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
  return "$" + payload + tail;
}

TEST(DebugBench, GdbServerSurvivesBadClientsAndTheFirmwareRunsOn) {
  Boardsim board;
  ASSERT_TRUE(board.start(BOARDSIM_PATH,
                          {kFirmware, "--gdb", "0", "--console", "tcp:0", "--time-limit", "120"}));
  const int console_port = board.port_of("console");
  const int gdb_port = board.port_of("gdb");
  ASSERT_GT(console_port, 0) << board.stderr_text();
  ASSERT_GT(gdb_port, 0) << board.stderr_text();
  Client console(console_port);
  ASSERT_TRUE(console.wait_for(kMenuEnd, 30)) << console.received();

  {
    Client gdb(gdb_port);
    ASSERT_TRUE(gdb.ok());
    ASSERT_TRUE(gdb.send("$g#00"));  // wrong checksum: rejected
    EXPECT_TRUE(gdb.wait_for("-", 5)) << gdb.received();
    ASSERT_TRUE(gdb.send(packet("m40000000,zz")));  // malformed arguments: an error reply
    EXPECT_TRUE(gdb.wait_for("+$E01#a6", 5)) << gdb.received();
    ASSERT_TRUE(gdb.send(packet("qC")));
    EXPECT_TRUE(gdb.wait_for("+$QC1#c5", 5)) << gdb.received();
    // The attached debugger holds the core: the key waits until it lets go.
    ASSERT_TRUE(console.send("5"));

    Client second(gdb_port);
    EXPECT_TRUE(second.closed_by_peer(5));
    EXPECT_FALSE(console.wait_for("currently 4800", 1)) << "the core ran while halted";
    ASSERT_TRUE(gdb.send(std::string("\x03garbage\x7f\xff$$$#zz", 16)));
    // The connection drops here without a detach.
  }
  EXPECT_TRUE(console.wait_for("5) Toggle UART1 baud rate, currently 4800\r\r\n", 30))
      << console.received();
  ASSERT_TRUE(console.send("5"));
  EXPECT_TRUE(console.wait_for("currently 9600\r\r\n", 30)) << console.received();
  EXPECT_TRUE(board.running());

  // A debugger can attach again afterwards.
  Client later(gdb_port);
  ASSERT_TRUE(later.send(packet("?")));
  EXPECT_TRUE(later.wait_for("$T05", 5)) << later.received();
}

// ---- the register trace of a boot ------------------------------------------------------

struct TraceLine {
  uint64_t time_ns;
  uint32_t pc;
  char dir;
  unsigned size;
  uint32_t address;
  uint32_t value;
  std::string name;
};

// Parses one trace line strictly: seven fields, single spaces, the fixed hex widths.
bool parse_line(const std::string& line, TraceLine& t) {
  std::istringstream in(line);
  std::string time, pc, dir, size, address, value, name, extra;
  if (!(in >> time >> pc >> dir >> size >> address >> value >> name) || (in >> extra)) return false;
  std::string rebuilt =
      time + " " + pc + " " + dir + " " + size + " " + address + " " + value + " " + name;
  if (rebuilt != line) return false;  // single spaces only
  const auto hex8 = [](const std::string& f) {
    return f.size() == 10 && f.rfind("0x", 0) == 0 &&
           f.find_first_not_of("0123456789ABCDEF", 2) == std::string::npos;
  };
  if (time.find_first_not_of("0123456789") != std::string::npos || !hex8(pc) || !hex8(address) ||
      !hex8(value))
    return false;
  if ((dir != "R" && dir != "W") || (size != "1" && size != "2" && size != "4")) return false;
  t = {std::stoull(time),
       static_cast<uint32_t>(std::stoul(pc, nullptr, 16)),
       dir[0],
       static_cast<unsigned>(std::stoul(size)),
       static_cast<uint32_t>(std::stoul(address, nullptr, 16)),
       static_cast<uint32_t>(std::stoul(value, nullptr, 16)),
       name};
  return true;
}

class BootTrace : public ::testing::Test {
 protected:
  // Boots the image from its own reset vector (no boot loader's accesses before its
  // own) to the first console line with the trace on; the parsed trace.
  std::vector<TraceLine> boot(std::vector<std::string> extra) {
    std::vector<std::string> args = {kFirmware,  "--no-boot-loader", "--trace-mmio", path_,
                                     "--expect", "UART0 setup...",   "--timeout",    "30"};
    args.insert(args.end(), extra.begin(), extra.end());
    Boardsim board;
    EXPECT_TRUE(board.start(BOARDSIM_PATH, args));
    EXPECT_EQ(board.wait_exit(120), 0) << board.stderr_text();
    std::vector<TraceLine> lines;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) {
      TraceLine t;
      EXPECT_TRUE(parse_line(line, t)) << "malformed trace line: " << line;
      lines.push_back(t);
    }
    return lines;
  }
  test_support::ScratchDir dir_;
  const std::string path_ = dir_.file("trace.txt");
};

TEST_F(BootTrace, InitializeWritesEveryRegisterInOrder) {
  const auto lines = boot({});
  ASSERT_FALSE(lines.empty());
  for (size_t i = 1; i < lines.size(); ++i)
    ASSERT_LE(lines[i - 1].time_ns, lines[i].time_ns) << "line " << i;

  // Every feed is 0xAA and then 0x55 with no access between: two in the reset
  // sequence, three in Initialize.
  int feeds = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].name != "PLLFEED") continue;
    ASSERT_EQ(lines[i].value, 0xAAu) << "line " << i;
    ASSERT_LT(i + 1, lines.size());
    EXPECT_EQ(lines[i + 1].name, "PLLFEED") << "line " << i + 1;
    EXPECT_EQ(lines[i + 1].value, 0x55u) << "line " << i + 1;
    // Two stores, two instructions: the PC is the accessing instruction's own, even
    // in code that runs only once.
    EXPECT_GT(lines[i + 1].pc, lines[i].pc) << "line " << i + 1;
    ++feeds;
    ++i;
  }
  EXPECT_EQ(feeds, 5);

  // Initialize starts with PLLCFG = 0x23 (in start_pll, its first call) and ends with the
  // last IO1CLR.
  size_t start = 0;
  while (start < lines.size() &&
         !(lines[start].dir == 'W' && lines[start].name == "PLLCFG" && lines[start].value == 0x23))
    ++start;
  ASSERT_LT(start, lines.size()) << "no PLLCFG = 0x23";
  std::string error;
  const auto image = emu::ElfImage::load(kFirmware, error);
  ASSERT_TRUE(image) << error;
  const emu::Symbol* start_pll = image->find("board::start_pll");
  ASSERT_NE(start_pll, nullptr);
  EXPECT_GE(lines[start].pc, start_pll->address);
  EXPECT_LT(lines[start].pc, start_pll->address + start_pll->size);

  std::vector<std::pair<std::string, uint32_t>> expected;
  for (const startupcases::StartupWrite& w : startupcases::kInitializeWrites)
    expected.push_back({w.name, w.value});
  std::vector<std::pair<std::string, uint32_t>> writes;
  int polls = 0;
  for (size_t i = start; i < lines.size() && writes.size() < expected.size(); ++i) {
    const TraceLine& t = lines[i];
    if (t.dir == 'W') {
      writes.push_back({t.name, t.value});
      continue;
    }
    // The only reads in between: the lock poll and the read-modify-writes.
    EXPECT_TRUE(t.name == "PLLSTAT" || t.name == "PINSEL0" || t.name == "IO0DIR" ||
                t.name == "IO1DIR")
        << "unexpected read of " << t.name << " at line " << i;
    if (t.name == "PLLSTAT") {
      ++polls;
      EXPECT_EQ(writes.size(), startupcases::kWritesBeforeLockPoll)
          << "PLLSTAT polled outside the wait for the lock";
    }
  }
  EXPECT_EQ(writes, expected);
  EXPECT_GE(polls, 1);
}

TEST_F(BootTrace, FilterKeepsOnlyMatchingRegisters) {
  const auto lines = boot({"--trace-mmio-filter", "^PLL(CON|FEED)$"});
  int con = 0, feed = 0;
  for (const TraceLine& t : lines) {
    EXPECT_TRUE(t.name == "PLLCON" || t.name == "PLLFEED") << t.name;
    con += t.name == "PLLCON";
    feed += t.name == "PLLFEED";
  }
  EXPECT_EQ(con, 4);    // enable and connect, in the reset sequence and in Initialize
  EXPECT_EQ(feed, 10);  // five feeds of two writes
}

}  // namespace
