// The GDB remote protocol layer against a scripted fake processor: framing, the command
// set gdb-multiarch uses, and the socket session (attach, continue, interrupt, a second
// client, a malformed packet, a dropped connection, detach, kill).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "gdb_packet.h"
#include "gdb_server.h"

namespace {

using debug::BreakKind;
using debug::GdbServer;
using debug::PacketDecoder;
using debug::PacketEvent;
using debug::StopEvent;
using debug::StopKind;

// A processor that "executes" one 4-byte instruction per tick: the PC moves on by 4
// and stops at a breakpoint. Memory is 256 bytes of RAM at 0x40000000. When reversible,
// it keeps the PCs it went through and can go back over them.
class FakeTarget : public debug::DebugTarget {
 public:
  static constexpr uint32_t kRamBase = 0x40000000;

  FakeTarget() {
    // The PCs that tests expect count from here: one step gives 0x10004, and a breakpoint at
    // 0x10040 is 16 ticks away.
    regs[debug::kPc] = 0x10000;
    regs[debug::kCpsr] = 0x30;  // user mode, Thumb
    // Each of the other registers gets a value of its own, so a reply that mixes up two registers
    // shows. r0 holds 0x1000, which "g" sends as "00100000".
    for (unsigned i = 0; i < debug::kRegisterCount; ++i)
      if (i != debug::kPc && i != debug::kCpsr) regs[i] = 0x1000 + i;
  }

  bool read_register(unsigned n, uint32_t& v) override {
    if (n >= regs.size()) return false;
    v = regs[n];
    return true;
  }
  bool write_register(unsigned n, uint32_t v) override {
    if (n >= regs.size()) return false;
    regs[n] = v;
    return true;
  }
  bool read_memory(uint32_t a, uint8_t* d, size_t n) override {
    // The whole range is checked before a byte is copied, so an access that is partly outside RAM
    // fails without a partial result.
    if (!in_ram(a, n)) return false;
    std::copy_n(ram.begin() + (a - kRamBase), n, d);
    return true;
  }
  bool write_memory(uint32_t a, const uint8_t* d, size_t n) override {
    if (!in_ram(a, n)) return false;
    std::copy_n(d, n, ram.begin() + (a - kRamBase));
    return true;
  }
  void resume() override {
    running = true;
    ++resumes;
  }
  void halt(StopKind reason) override {
    // Halting a stopped target leaves `stop` as it was, so the reason for the earlier stop is
    // still there for last_stop().
    if (!running) return;
    running = false;
    stop = {reason};
  }
  // Saves the PC before moving it, which is what lets reverse_step() go back. The step finishes
  // inside the call and does not look at breakpoints.
  StopEvent step() override {
    history.push_back(regs[debug::kPc]);
    regs[debug::kPc] += 4;
    running = false;
    stop = {StopKind::kStep};
    return stop;
  }
  bool can_reverse() const override { return reversible; }
  // Takes back one saved PC. The stop that lands on the oldest PC has no edge set; only the next
  // attempt, with an empty history, reports kBegin and leaves the PC alone. After two steps, the
  // first two calls give 0x10004 and 0x10000, and the third gives 0x10000 with kBegin.
  StopEvent reverse_step() override {
    running = false;
    stop = {StopKind::kStep};
    if (history.empty()) {
      stop.edge = debug::HistoryEdge::kBegin;
    } else {
      regs[debug::kPc] = history.back();
      history.pop_back();
    }
    return stop;
  }
  // Only sets the direction; the movement happens in tick(), one saved PC at a time.
  void reverse_resume() override {
    running = true;
    backwards = true;
  }
  bool is_running() const override { return running; }
  StopEvent last_stop() const override { return stop; }
  bool insert_breakpoint(BreakKind k, uint32_t a, uint32_t) override {
    if (k == BreakKind::kHardware && a == 0xDEAD0000) return false;  // refused for the test
    breakpoints.insert({k, a});
    return true;
  }
  bool remove_breakpoint(BreakKind k, uint32_t a, uint32_t) override {
    // erase() returns 1 only if this kind was set at this address, so removing the same breakpoint
    // twice fails the second time.
    return breakpoints.erase({k, a}) == 1;
  }
  void remove_all_breakpoints() override { breakpoints.clear(); }
  void kill() override {
    killed = true;
    running = false;
  }

  // One instruction of progress while running (backwards after reverse_resume()).
  void tick() {
    // The session loop calls tick() on every pass, so a stopped target must stay exactly where it
    // is.
    if (!running) return;
    // Has to come before the step back, because back() on an empty vector is undefined. Running
    // out of history ends the run like a breakpoint, but with the edge set to kBegin.
    if (backwards && history.empty()) {
      running = backwards = false;
      stop = {StopKind::kBreakpoint, BreakKind::kWriteWatch, 0, debug::HistoryEdge::kBegin};
      return;
    }
    if (backwards) {
      regs[debug::kPc] = history.back();
      history.pop_back();
    } else {
      history.push_back(regs[debug::kPc]);
      regs[debug::kPc] += 4;
    }
    // The check uses the PC after the move. A target resumed while standing on a breakpoint
    // therefore leaves it first, in either direction, instead of stopping again at once.
    if (breakpoints.count({BreakKind::kSoftware, regs[debug::kPc]}) ||
        breakpoints.count({BreakKind::kHardware, regs[debug::kPc]})) {
      running = backwards = false;
      stop = {StopKind::kBreakpoint};
    }
    // No instruction really writes memory here: reaching PC 0x10100, 64 ticks from the start,
    // counts as the write for a write watchpoint at whatever address. This runs after the
    // breakpoint check, so its stop replaces a breakpoint stop at the same PC.
    for (const auto& [kind, address] : breakpoints)
      if (kind == BreakKind::kWriteWatch && regs[debug::kPc] == 0x10100) {
        running = false;
        stop = {StopKind::kWatchpoint, BreakKind::kWriteWatch, address};
      }
  }

  std::array<uint32_t, debug::kRegisterCount> regs{};
  std::array<uint8_t, 256> ram{};
  // Keyed by kind and address: a software and a hardware breakpoint at one address are two
  // entries, while setting the same one twice leaves a single entry.
  std::set<std::pair<BreakKind, uint32_t>> breakpoints;
  bool running = false;
  bool backwards = false;
  // Decides only what can_reverse() answers. The history is recorded whether this is set or not.
  bool reversible = false;
  std::vector<uint32_t> history;  // PCs gone through, oldest first
  bool killed = false;
  int resumes = 0;
  StopEvent stop;

 private:
  // The lower bound is tested first, so the subtraction cannot wrap. The end may touch the limit:
  // 4 bytes at 0x400000fc give 0xfc + 4 = 256 and pass, 5 bytes do not.
  static bool in_ram(uint32_t a, size_t n) { return a >= kRamBase && a - kRamBase + n <= 256; }
};

// ---- framing ------------------------------------------------------------------------

TEST(GdbPacket, DecoderTable) {
  // `expected` lists the events that the input must produce, in order, each as kind and payload.
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::pair<PacketEvent::Kind, std::string>> expected;
  };
  // The checksum is the sum of the bytes between '$' and '#', modulo 256, in two hex digits: "qC"
  // is 0x71 + 0x43 = 0xb4. An escaped byte is sent as '}' and the byte XOR 0x20, so "}\x03"
  // decodes to 0x23, '#'. The sum covers the bytes as sent, before unescaping, which gives 9f in
  // that row.
  const std::vector<Case> cases = {
      {"plain packet", "$g#67", {{PacketEvent::kPacket, "g"}}},
      {"ack, nak and interrupt",
       "+-\x03",
       {{PacketEvent::kAck, ""}, {PacketEvent::kNak, ""}, {PacketEvent::kInterrupt, ""}}},
      {"upper-case checksum digits", "$qC#B4", {{PacketEvent::kPacket, "qC"}}},
      {"wrong checksum", "$g#68", {{PacketEvent::kBadPacket, ""}}},
      {"non-hex checksum", "$g#6z", {{PacketEvent::kBadPacket, ""}}},
      {"escaped bytes", std::string("$X0,1:}\x03#") + "9f", {{PacketEvent::kPacket, "X0,1:#"}}},
      {"noise between packets is ignored", "xyz$?#3f\r\n", {{PacketEvent::kPacket, "?"}}},
      {"packet cut short by a new start",
       "$ab$g#67",
       {{PacketEvent::kBadPacket, ""}, {PacketEvent::kPacket, "g"}}},
      {"0x03 inside a packet is data", "$\x03#03", {{PacketEvent::kPacket, "\x03"}}},
      {"empty packet", "$#00", {{PacketEvent::kPacket, ""}}},
  };
  for (const Case& c : cases) {
    // A new decoder for each row, so that a half-read packet from one case cannot affect the next.
    PacketDecoder decoder;
    std::vector<PacketEvent> events;
    decoder.feed(c.input, events);
    // Must be an ASSERT: the loop below indexes `expected` by the number of events.
    ASSERT_EQ(events.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].kind, c.expected[i].first) << c.name << " #" << i;
      EXPECT_EQ(events[i].payload, c.expected[i].second) << c.name << " #" << i;
    }
  }
}

// The decoder has to keep its state between calls, as a socket may deliver a packet in pieces of
// any size. A payload over the limit becomes one bad packet, and the good packet right behind it
// must still come through.
TEST(GdbPacket, DecoderSurvivesSplitFeedsAndOversizedPackets) {
  PacketDecoder decoder;
  std::vector<PacketEvent> events;
  for (char c : std::string("$m40000000,4#51")) decoder.feed(std::string(1, c), events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, "m40000000,4");

  events.clear();
  std::string huge(PacketDecoder::kMaxPayload + 10, 'a');
  // The oversized packet gets a correct checksum, so its length is the only reason left for
  // rejecting it.
  uint8_t sum = 0;
  for (char c : huge) sum = static_cast<uint8_t>(sum + c);
  char tail[4];
  std::snprintf(tail, sizeof tail, "%02x", sum);
  decoder.feed("$" + huge + "#" + tail + "$g#67", events);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, PacketEvent::kBadPacket);
  EXPECT_EQ(events[1].payload, "g");
}

TEST(GdbPacket, EncodeEscapesAndRoundTrips) {
  // 'O' + 'K' is 0x4f + 0x4b = 0x9a.
  EXPECT_EQ(debug::encode_packet("OK"), "$OK#9a");
  EXPECT_EQ(debug::encode_packet(""), "$#00");
  // Mixes the characters that mean something in the protocol ('$', '#', '}' and '*', which starts
  // a run-length count) with a control byte and a byte above 0x7f.
  const std::string tricky = std::string("a$b#c}d*e\x03\xff", 11);
  const std::string wire = debug::encode_packet(tricky);
  // Nothing special appears unescaped between the framing characters.
  const std::string body = wire.substr(1, wire.size() - 4);
  // '}' is not in the search set, since it is the escape character and has to appear in the body.
  EXPECT_EQ(body.find_first_of("$#*"), std::string::npos) << body;
  PacketDecoder decoder;
  std::vector<PacketEvent> events;
  decoder.feed(wire, events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, PacketEvent::kPacket);
  EXPECT_EQ(events[0].payload, tricky);
}

// ---- commands, without a socket -----------------------------------------------------

class GdbCommands : public ::testing::Test {
 protected:
  // For packets that are answered at once. Those that resume the target clear `reply`, which would
  // fail the check here, so the tests call handle_packet() directly for them.
  std::string ask(std::string_view packet) {
    bool reply = true;
    std::string answer = server.handle_packet(packet, reply);
    EXPECT_TRUE(reply) << packet;
    return answer;
  }
  // Declared before the server, which takes a reference to it: members are built in this order and
  // destroyed in the reverse one.
  FakeTarget target;
  GdbServer server{target};
};

// The rows share one target and run in order, so some depend on earlier ones: the bytes read at
// 40000004 were written by the "M" row before, and the second "z0" fails because the first removed
// the breakpoint.
TEST_F(GdbCommands, ReplyTable) {
  target.ram[0] = 0x11;
  target.ram[1] = 0x22;
  target.ram[2] = 0x33;
  target.ram[3] = 0x44;
  struct Case {
    const char* packet;
    const char* reply;
  };
  // Numbers in packets are hex, so "p10" is register 16 and "pf" register 15. In these rows E01
  // answers a packet that is malformed or names no register, E02 an operation that the target
  // refuses, and an empty reply means that the packet is not supported.
  const Case cases[] = {
      {"?", "T05thread:1;"},
      {"p10", "30000000"},  // cpsr: user mode with the T bit
      {"pf", "00000100"},   // pc 0x10000, little-endian
      {"p20", "E01"},       // past the last register
      {"pxyz", "E01"},
      {"m40000000,4", "11223344"},
      {"m40000000,0", ""},
      {"m3ffffffc,8", "E02"},  // partly outside memory: all or nothing
      {"m40000000", "E01"},
      {"mzz,4", "E01"},
      {"M40000004,2:abcd", "OK"},
      {"m40000004,2", "abcd"},
      {"M40000004,2:abc", "E01"},   // odd hex
      {"M40000004,3:abcd", "E01"},  // length and data disagree
      {"X40000000,0:", "OK"},       // the probe for binary writes
      {"Xffff0000,1:a", "E02"},
      {"Z0,10010,2", "OK"},
      {"z0,10010,2", "OK"},
      {"z0,10010,2", "E02"},     // not set any more
      {"Z1,dead0000,4", "E02"},  // the target refused
      {"Z2,40000010,4", "OK"},
      {"Z9,0,4", ""},  // unknown type: not supported
      {"Z0,10010", "E01"},
      {"Hg0", "OK"},
      {"Hc-1", "OK"},
      {"T1", "OK"},
      {"qC", "QC1"},
      {"qAttached", "1"},
      {"qfThreadInfo", "m1"},
      {"qsThreadInfo", "l"},
      {"vCont?", "vCont;c;C;s;S"},
      {"vMustReplyEmpty", ""},
      {"qTStatus", ""},
      {"!", ""},
      {"c40000000", "E01"},
      {"qXfer:features:read:other.xml:0,100", "E00"},
      {"qXfer:features:read:target.xml:zz", "E01"},
      // LLDB's questions: the triple is "armv4t-none-eabi" in hex.
      {"qHostInfo", "triple:61726d7634742d6e6f6e652d65616269;endian:little;ptrsize:4;"},
      {"qProcessInfo", "pid:1;triple:61726d7634742d6e6f6e652d65616269;endian:little;ptrsize:4;"},
      // A target without a history has no reverse packets, and no monitor table no
      // commands.
      {"bs", ""},
      {"bc", ""},
      {"qRcmd,68656c70", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(c.packet), c.reply) << c.packet;
}

TEST_F(GdbCommands, RegistersAllAtOnceAndOneByOne) {
  const std::string all = ask("g");
  // A register takes 8 hex digits, so register n starts at character n * 8.
  ASSERT_EQ(all.size(), debug::kRegisterCount * 8u);
  EXPECT_EQ(all.substr(0, 8), "00100000");       // r0 = 0x1000
  EXPECT_EQ(all.substr(16 * 8, 8), "30000000");  // cpsr

  // Values travel as bytes in memory order, lowest first: ef be ad de is 0xDEADBEEF. The two
  // packets after this one fail for having only four digits and for naming register 0x40.
  EXPECT_EQ(ask("P1=efbeadde"), "OK");
  EXPECT_EQ(target.regs[1], 0xDEADBEEFu);
  EXPECT_EQ(ask("P1=efbe"), "E01");
  EXPECT_EQ(ask("P40=00000000"), "E01");

  // "G" wants all the registers, so the test sends the dump back with only the r0 digits replaced.
  std::string changed = all;
  changed.replace(0, 8, "78563412");
  EXPECT_EQ(ask("G" + changed), "OK");
  EXPECT_EQ(target.regs[0], 0x12345678u);
  EXPECT_EQ(ask("G123"), "E01");
}

// The explicit length of 15 keeps the zero byte and what follows it; without it the string would
// end at the zero.
TEST_F(GdbCommands, BinaryWriteTakesEscapedBytesAsDecoded) {
  // The decoder has already turned "}\x03" into '#'; X writes the raw bytes.
  EXPECT_EQ(ask(std::string("X40000008,3:#\x00\xff", 15)), "OK");
  EXPECT_EQ(target.ram[8], '#');
  EXPECT_EQ(target.ram[9], 0x00);
  EXPECT_EQ(target.ram[10], 0xFF);
}

TEST_F(GdbCommands, SupportedFeaturesAndTargetDescription) {
  const std::string supported = ask("qSupported:multiprocess+;swbreak+;xmlRegisters=i386");
  EXPECT_NE(supported.find("PacketSize=4000"), std::string::npos) << supported;
  EXPECT_NE(supported.find("qXfer:features:read+"), std::string::npos) << supported;

  // Read the description in small pieces, as a debugger with a small buffer would.
  std::string xml;
  // Prints 100 as hex 64, so each request asks for 100 characters. A reply starts with 'm' when
  // more follows and 'l' when it is the last; that letter is not part of the text and does not
  // count towards the offset.
  for (uint32_t offset = 0;;) {
    char packet[64];
    std::snprintf(packet, sizeof packet, "qXfer:features:read:target.xml:%x,%x", offset, 100u);
    const std::string part = ask(packet);
    ASSERT_FALSE(part.empty());
    ASSERT_TRUE(part[0] == 'm' || part[0] == 'l') << part;
    xml += part.substr(1);
    offset += static_cast<uint32_t>(part.size() - 1);
    if (part[0] == 'l') break;
    // Fails the test if that much text arrives with no 'l' to end it.
    ASSERT_LT(offset, 100000u);
  }
  // Comparing the whole text catches characters lost or repeated where two pieces meet.
  EXPECT_EQ(xml, GdbServer::target_xml());
  // The number given to cpsr has to agree with the packets: "p10" above reads it as register 16.
  for (const char* needle : {"org.gnu.gdb.arm.core", "name=\"r12\"", "name=\"pc\"",
                             "name=\"cpsr\" bitsize=\"32\" regnum=\"16\"", "name=\"sp_svc\"",
                             "name=\"spsr_und\"", "armv4t"})
    EXPECT_NE(xml.find(needle), std::string::npos) << needle;
}

TEST_F(GdbCommands, StepAndContinue) {
  EXPECT_EQ(ask("s"), "T05thread:1;");
  EXPECT_EQ(target.regs[debug::kPc], 0x10004u);
  EXPECT_EQ(ask("vCont;s:1"), "T05thread:1;");
  EXPECT_EQ(target.regs[debug::kPc], 0x10008u);

  bool reply = true;
  // An empty string alone would be ambiguous, as it is also the answer to unsupported packets.
  // `reply` tells the two apart: false means that nothing is to be sent yet.
  EXPECT_EQ(server.handle_packet("vCont;c", reply), "");
  EXPECT_FALSE(reply);  // the stop is reported when it happens
  EXPECT_TRUE(target.running);
}

TEST_F(GdbCommands, StopRepliesNameTheWatchedAddressAndTheEndsOfHistory) {
  using debug::HistoryEdge;
  struct Case {
    StopEvent stop;
    const char* reply;
  };
  // T05 carries signal 5 (SIGTRAP), T02 signal 2 (SIGINT), and W00 an exit with status 0. When a
  // stop has both a watched address and a history edge, the address comes first.
  const Case cases[] = {
      {{StopKind::kWatchpoint, BreakKind::kWriteWatch, 0x40000010}, "T05watch:40000010;thread:1;"},
      {{StopKind::kWatchpoint, BreakKind::kReadWatch, 0x40000010}, "T05rwatch:40000010;thread:1;"},
      {{StopKind::kWatchpoint, BreakKind::kAccessWatch, 0x4000001c},
       "T05awatch:4000001c;thread:1;"},
      {{StopKind::kInterrupt}, "T02thread:1;"},
      {{StopKind::kExited}, "W00"},
      {{StopKind::kStep, BreakKind::kWriteWatch, 0, HistoryEdge::kBegin},
       "T05replaylog:begin;thread:1;"},
      {{StopKind::kBreakpoint, BreakKind::kWriteWatch, 0, HistoryEdge::kEnd},
       "T05replaylog:end;thread:1;"},
      {{StopKind::kWatchpoint, BreakKind::kWriteWatch, 0x40000010, HistoryEdge::kBegin},
       "T05watch:40000010;replaylog:begin;thread:1;"},
  };
  for (const Case& c : cases) {
    // "?" describes last_stop(), so setting the field is enough; the target does not have to run
    // into each stop.
    target.stop = c.stop;
    EXPECT_EQ(ask("?"), c.reply);
  }
}

TEST_F(GdbCommands, ReverseStepGoesBackToTheStartOfHistory) {
  // The server must offer the reverse packets only when the target can go back, so the same
  // question is asked before and after the flag is set.
  EXPECT_EQ(ask("qSupported").find("Reverse"), std::string::npos);
  target.reversible = true;
  EXPECT_NE(ask("qSupported:multiprocess+").find(";ReverseStep+;ReverseContinue+"),
            std::string::npos);
  // Two steps leave 0x10000 and 0x10004 in the history, enough for two steps back before the third
  // finds it empty.
  EXPECT_EQ(ask("s"), "T05thread:1;");
  EXPECT_EQ(ask("s"), "T05thread:1;");
  EXPECT_EQ(ask("bs"), "T05thread:1;");
  EXPECT_EQ(target.regs[debug::kPc], 0x10004u);
  EXPECT_EQ(ask("bs"), "T05thread:1;");
  EXPECT_EQ(target.regs[debug::kPc], 0x10000u);
  EXPECT_EQ(ask("bs"), "T05replaylog:begin;thread:1;");
  EXPECT_EQ(target.regs[debug::kPc], 0x10000u);
  EXPECT_EQ(ask("bx"), "");  // no such packet

  bool reply = true;
  EXPECT_EQ(server.handle_packet("bc", reply), "");
  EXPECT_FALSE(reply);  // reported when the target stops
  EXPECT_TRUE(target.running);
  EXPECT_TRUE(target.backwards);
}

// ---- monitor commands ------------------------------------------------------------------

debug::Monitor sample_monitor() {
  // One command takes no argument and succeeds, the other needs one and fails, so the tests can
  // reach both results and both kinds of usage error.
  debug::Monitor m;
  m.add({"time", "", "emulated time",
         [](std::string_view) { return debug::Monitor::ok("1.5 s\n"); }});
  m.add({"savestate", "FILE", "write a snapshot", [](std::string_view file) {
           return debug::Monitor::failure("cannot write " + std::string(file) + "\n");
         }});
  return m;
}

TEST(Monitor, RunsCommandsByNameAndExplainsWhatItCannotRun) {
  const debug::Monitor m = sample_monitor();
  struct Case {
    const char* line;
    bool ok;
    const char* output;
  };
  // Blanks around the line and the argument are dropped, but those inside the argument stay, as in
  // "snaps/a b.snap". Names must match in full, so "times" does not run "time". "help" is there
  // without having been added, and its list pads the names to a common column.
  const Case cases[] = {
      {"time", true, "1.5 s\n"},
      {"  time \n", true, "1.5 s\n"},
      {"savestate  snaps/a b.snap ", false, "cannot write snaps/a b.snap\n"},
      {"savestate", false, "usage: monitor savestate FILE\n"},
      {"time now", false, "monitor time takes no arguments\n"},
      {"times", false, "unknown monitor command 'times'; 'monitor help' lists them\n"},
      {"", false, "unknown monitor command ''; 'monitor help' lists them\n"},
      {"help", true,
       "monitor help            list the monitor commands\n"
       "monitor time            emulated time\n"
       "monitor savestate FILE  write a snapshot\n"},
  };
  for (const Case& c : cases) {
    const debug::Monitor::Result r = m.run(c.line);
    EXPECT_EQ(r.ok, c.ok) << c.line;
    EXPECT_EQ(r.output, c.output) << c.line;
  }
}

TEST_F(GdbCommands, MonitorOutputGoesOutAsConsoleOutputBeforeTheResult) {
  const debug::Monitor m = sample_monitor();
  server.set_monitor(&m);
  EXPECT_EQ(ask("qRcmd," + debug::to_hex("time")), "OK");
  // Taking the output also empties it: the next check sees only the text of the second command.
  EXPECT_EQ(server.take_console_output(), std::vector<std::string>{"O" + debug::to_hex("1.5 s\n")});
  EXPECT_EQ(ask("qRcmd," + debug::to_hex("savestate /x")), "E01");
  EXPECT_EQ(server.take_console_output(),
            std::vector<std::string>{"O" + debug::to_hex("cannot write /x\n")});
  EXPECT_EQ(ask("qRcmd,7a7"), "E01");  // odd hex
  EXPECT_TRUE(server.take_console_output().empty());
  // A command that prints nothing must still get its OK.
  debug::Monitor silent;
  silent.add({"quiet", "", "", [](std::string_view) { return debug::Monitor::ok(); }});
  server.set_monitor(&silent);
  EXPECT_EQ(ask("qRcmd," + debug::to_hex("quiet")), "OK");
}

// ---- sessions on a socket ------------------------------------------------------------

// Runs the server and the fake processor the way a front end does, on a thread of its
// own; the test talks to it as a debugger would.
class GdbSession : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // Port 0 lets the system pick a free port, so test runs do not collide; connect_client() asks
    // the server which one it got. The thread starts only after this has succeeded.
    ASSERT_TRUE(server.listen("127.0.0.1", 0, error)) << error;
    ASSERT_NE(server.port(), 0);
    loop = std::thread([this] {
      while (!quit) {
        // Held for the whole pass, so a test that takes the lock sees the target between passes,
        // never halfway through a packet or a tick.
        std::lock_guard<std::mutex> lock(mutex);
        // A running target moves only in the tick() after this call, so it passes 0 then, and 2
        // when the target is stopped.
        server.service(target.is_running() ? 0 : 2);
        target.tick();
      }
    });
  }
  // The loop uses the fixture's members, so it has to end before they are destroyed; destroying a
  // thread that was not joined would also terminate the program.
  void TearDown() override {
    for (int fd : clients) ::close(fd);
    quit = true;
    loop.join();
  }

  // connect() can return as soon as the system has queued the connection, before service() has
  // seen it. A test that needs the target halted must therefore wait for a reply first.
  int connect_client() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    clients.push_back(fd);
    return fd;
  }
  // MSG_NOSIGNAL makes a write to a closed connection fail with an error; otherwise SIGPIPE could
  // end the whole test program.
  void send_raw(int fd, const std::string& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Reads until `pred` holds on what arrived (after what an earlier read left unread), at
  // most 2 s. Returns what arrived.
  template <typename Pred>
  std::string read_until(int fd, Pred pred) {
    std::string got = std::move(unread);
    // A moved-from string has an unspecified value, so it is cleared explicitly.
    unread.clear();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!pred(got) && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{fd, POLLIN, 0};
      // The short wait brings the loop back to the deadline check even when nothing arrives.
      if (::poll(&pfd, 1, 20) <= 0) continue;
      char buf[4096];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        // The marker goes after whatever arrived before the close, so a result of exactly "<EOF>"
        // means that nothing did.
        got += "<EOF>";
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // The payload of the next reply packet (acks skipped), or "<timeout>" / "<EOF>".
  std::string next_reply(int fd) {
    // A packet is complete once the two checksum digits after '#' are in. The first '#' is the end
    // of the packet, because one inside the payload is sent escaped.
    const std::string got = read_until(fd, [](const std::string& s) {
      const size_t hash = s.find('#');
      return hash != std::string::npos && s.size() >= hash + 3;
    });
    const size_t start = got.find('$'), hash = got.find('#');
    if (start == std::string::npos || hash == std::string::npos)
      return got.empty() ? "<timeout>" : got;
    unread = got.substr(hash + 3);  // a packet sent right behind this one
    return got.substr(start + 1, hash - start - 1);
  }
  // Sends one packet, waits for one reply and acknowledges it. For "c" and "bc" the reply is the
  // stop itself, so the call lasts until the target stops or the 2 s run out.
  std::string request(int fd, const std::string& payload) {
    send_raw(fd, debug::encode_packet(payload));
    std::string reply = next_reply(fd);
    send_raw(fd, "+");
    return reply;
  }
  // Runs `f` on the target under the loop's lock and returns its result by value. The mutex is not
  // recursive, so `f` must not call with_target() or wait_for().
  template <typename F>
  auto with_target(F f) {
    std::lock_guard<std::mutex> lock(mutex);
    return f(target);
  }
  // Tries up to 200 times, 10 ms apart, so about 2 s. The lock is free during the sleep; otherwise
  // the loop could not make the progress that is waited for.
  bool wait_for(const std::function<bool(FakeTarget&)>& pred) {
    for (int i = 0; i < 200; ++i) {
      if (with_target(pred)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  FakeTarget target;
  GdbServer server{target};
  std::mutex mutex;
  // Atomic because the loop reads it without holding the mutex.
  std::atomic<bool> quit{false};
  std::thread loop;
  std::vector<int> clients;
  // One buffer for all sockets, so a test with two clients has to use up what is left from one
  // before it reads from the other.
  std::string unread;
};

TEST_F(GdbSession, AttachHaltsContinueReportsTheBreakpoint) {
  with_target([](FakeTarget& t) { t.running = true; });
  const int fd = connect_client();
  EXPECT_EQ(request(fd, "?"), "T05thread:1;");  // halted on attach
  EXPECT_FALSE(with_target([](FakeTarget& t) { return t.running; }));

  // The target ran for an unknown number of ticks before the attach, so the breakpoint is set
  // relative to the PC: 40 bytes on is 10 ticks.
  const uint32_t pc = with_target([](FakeTarget& t) { return t.regs[debug::kPc]; });
  char bp[32];
  std::snprintf(bp, sizeof bp, "Z0,%x,2", pc + 40);
  EXPECT_EQ(request(fd, bp), "OK");
  EXPECT_EQ(request(fd, "c"), "T05thread:1;");  // sent when the breakpoint is reached
  EXPECT_EQ(with_target([](FakeTarget& t) { return t.regs[debug::kPc]; }), pc + 40);
}

TEST_F(GdbSession, ReverseContinueStopsAtTheBreakpointBehindOrAtTheStartOfHistory) {
  with_target([](FakeTarget& t) {
    t.reversible = true;
    return 0;
  });
  const int fd = connect_client();
  // Forward takes 16 ticks to 0x10040, then back 12 to 0x10010. The second "bc" leaves that
  // breakpoint, goes back 4 ticks to 0x10000 and ends on the next tick, which finds the history
  // empty.
  EXPECT_EQ(request(fd, "Z0,10040,2"), "OK");
  EXPECT_EQ(request(fd, "c"), "T05thread:1;");
  EXPECT_EQ(request(fd, "Z0,10010,2"), "OK");
  EXPECT_EQ(request(fd, "bc"), "T05thread:1;");
  EXPECT_EQ(with_target([](FakeTarget& t) { return t.regs[debug::kPc]; }), 0x10010u);
  EXPECT_EQ(request(fd, "bc"), "T05replaylog:begin;thread:1;");
  EXPECT_EQ(with_target([](FakeTarget& t) { return t.regs[debug::kPc]; }), 0x10000u);
  // Forward again: the same breakpoint as before.
  EXPECT_EQ(request(fd, "c"), "T05thread:1;");
  EXPECT_EQ(with_target([](FakeTarget& t) { return t.regs[debug::kPc]; }), 0x10010u);
}

TEST_F(GdbSession, MonitorOutputComesBeforeTheResult) {
  const debug::Monitor m = sample_monitor();
  // The loop is already calling service() on the server, so the monitor is set under its lock.
  with_target([&](FakeTarget&) {
    server.set_monitor(&m);
    return 0;
  });
  const int fd = connect_client();
  // One command brings two packets, the output and then the result, so they are read one by one.
  // Below, request() returns the output packet and next_reply() the result.
  send_raw(fd, debug::encode_packet("qRcmd," + debug::to_hex("savestate /x")));
  EXPECT_EQ(next_reply(fd), "O" + debug::to_hex("cannot write /x\n"));
  send_raw(fd, "+");
  EXPECT_EQ(next_reply(fd), "E01");
  send_raw(fd, "+");
  EXPECT_EQ(request(fd, "qRcmd," + debug::to_hex("time")), "O" + debug::to_hex("1.5 s\n"));
  EXPECT_EQ(next_reply(fd), "OK");
  send_raw(fd, "+");
}

TEST_F(GdbSession, CtrlCInterruptsARunningTarget) {
  const int fd = connect_client();
  EXPECT_EQ(request(fd, "?"), "T05thread:1;");
  // Sent without request(), which would wait for a stop that does not come by itself; only the ack
  // arrives.
  send_raw(fd, debug::encode_packet("c"));
  EXPECT_EQ(read_until(fd, [](const std::string& s) { return !s.empty(); }), "+");
  // More than 64 instructions have run by then, so the interrupt is certain to meet a running
  // target.
  ASSERT_TRUE(wait_for([](FakeTarget& t) { return t.regs[debug::kPc] > 0x10100; }));
  // The interrupt is a single raw byte, with no '$', checksum or ack.
  send_raw(fd, "\x03");
  EXPECT_EQ(next_reply(fd), "T02thread:1;");
  EXPECT_FALSE(with_target([](FakeTarget& t) { return t.running; }));
}

TEST_F(GdbSession, MalformedInputIsRejectedAndTheSessionGoesOn) {
  const int fd = connect_client();
  send_raw(fd, "$g#00");  // wrong checksum
  EXPECT_EQ(read_until(fd, [](const std::string& s) { return !s.empty(); }), "-");
  send_raw(fd, "garbage\r\n");  // noise outside packets
  // The framing is good here and only the arguments are wrong, so the answer is an error reply,
  // not a nak.
  EXPECT_EQ(request(fd, "m40000000,zz"), "E01");
  EXPECT_EQ(request(fd, "qC"), "QC1");

  // A nak makes the server send its last reply again.
  send_raw(fd, "-");
  EXPECT_EQ(next_reply(fd), "QC1");
}

TEST_F(GdbSession, SecondClientIsRefusedWhileTheFirstWorks) {
  const int first = connect_client();
  EXPECT_EQ(request(first, "qC"), "QC1");
  const int second = connect_client();
  // The predicate never holds, so the read ends at the close or after 2 s. With "<EOF>" as the
  // first five characters, the second client was sent nothing before it was closed.
  EXPECT_EQ(read_until(second, [](const std::string&) { return false; }).substr(0, 5), "<EOF>");
  EXPECT_EQ(request(first, "qAttached"), "1");
}

TEST_F(GdbSession, DroppedConnectionLeavesTheTargetRunningWithoutBreakpoints) {
  const int fd = connect_client();
  EXPECT_EQ(request(fd, "Z0,20000,2"), "OK");
  EXPECT_EQ(request(fd, "Z2,40000000,4"), "OK");
  ::close(fd);
  // The descriptor was closed by hand; left in the list, TearDown() would close that number again,
  // and by then it could belong to another connection.
  clients.clear();
  EXPECT_TRUE(wait_for([](FakeTarget& t) { return t.running && t.breakpoints.empty(); }));

  // And a new debugger can attach afterwards.
  const int again = connect_client();
  EXPECT_EQ(request(again, "?"), "T05thread:1;");
}

TEST_F(GdbSession, DetachResumesAndKillEnds) {
  int fd = connect_client();
  EXPECT_EQ(request(fd, "Z1,10040,2"), "OK");
  EXPECT_EQ(request(fd, "D"), "OK");
  // After the OK the server sends nothing more and closes the connection itself.
  EXPECT_EQ(read_until(fd, [](const std::string&) { return false; }), "<EOF>");
  EXPECT_TRUE(wait_for([](FakeTarget& t) { return t.running && t.breakpoints.empty(); }));

  fd = connect_client();
  // No reply is read for "k"; the test watches the target instead.
  send_raw(fd, debug::encode_packet("k"));
  EXPECT_TRUE(wait_for([](FakeTarget& t) { return t.killed; }));
  EXPECT_TRUE(server.kill_requested());
  EXPECT_FALSE(with_target([](FakeTarget& t) { return t.running; }));
}

TEST(GdbListen, LoopbackByDefaultAndBadAddressesFail) {
  FakeTarget target;
  GdbServer server(target);
  std::string error;
  // The text is refused as an address, and `error` has to say why.
  EXPECT_FALSE(server.listen("not-an-address", 0, error));
  EXPECT_NE(error.find("not an IPv4 address"), std::string::npos) << error;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(server.listen("127.0.0.1", 0, error)) << error;
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // loopback: no warning
  // A second server on the same port fails instead of sharing it.
  FakeTarget other_target;
  GdbServer other(other_target);
  // Uses the port that the first server was given, while that server still holds it.
  EXPECT_FALSE(other.listen("127.0.0.1", server.port(), error));

  // A wider address works, with a warning that other hosts can reach the board.
  FakeTarget wide_target;
  GdbServer wide(wide_target);
  ::testing::internal::CaptureStderr();
  // Port 0 again, so this cannot fail because of a port in use. The warning goes to stderr, and
  // listen() still succeeds.
  ASSERT_TRUE(wide.listen("0.0.0.0", 0, error)) << error;
  const std::string warning = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(warning.find("warning: gdb listens on 0.0.0.0:"), std::string::npos) << warning;
  EXPECT_NE(warning.find("reachable from other hosts"), std::string::npos) << warning;
}

}  // namespace
