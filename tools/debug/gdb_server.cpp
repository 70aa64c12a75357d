/*
 * Serves the GDB remote protocol on one connection and turns its packets into calls on the debug
 * target. Bytes from the endpoint pass through the decoder in on_bytes(); handle_packet() picks a
 * handler by the first letter, and the returned string is framed, kept for a resend and sent.
 * Continue commands answer later: they set waiting_for_stop_, and report_stop_if_due() sends the
 * stop reply once the target has halted. Closing waits too, through detach_pending_, until
 * service() has finished polling. Nothing here runs by itself, so the front end has to keep
 * calling service().
 */
#include "gdb_server.h"

#include <algorithm>
#include <cstdio>

namespace debug {

namespace {

constexpr int kSigInt = 2;
constexpr int kSigTrap = 5;
// The machine as LLDB names it.
constexpr char kTriple[] = "armv4t-none-eabi";

const std::string kOk = "OK";
const std::string kErrArgs = "E01";    // malformed arguments
const std::string kErrAccess = "E02";  // the target refused the access

// Splits "a,b" (or "a,b:rest") at `sep`; false when the separator is missing.
bool split(std::string_view text, char sep, std::string_view& left, std::string_view& right) {
  // The first separator counts: "0,8000,4" split at ',' gives "0" and "8000,4", which breakpoint()
  // can then split again. On a miss the outputs stay as they were.
  const size_t at = text.find(sep);
  if (at == std::string_view::npos) return false;
  left = text.substr(0, at);
  right = text.substr(at + 1);
  return true;
}

// "ADDR,LEN" as hex numbers.
bool parse_range(std::string_view text, uint32_t& address, uint32_t& length) {
  std::string_view a, l;
  return split(text, ',', a, l) && parse_hex_u32(a, address) && parse_hex_u32(l, length);
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

GdbServer::GdbServer(DebugTarget& target) : target_(target) {
  // The handlers capture this, so the server has to stay at one address for as long as the
  // endpoint can call them.
  endpoint_.on_connect([this] { on_connect(); });
  endpoint_.on_disconnect([this] { on_disconnect(); });
  endpoint_.on_data([this](const uint8_t* d, size_t n) { on_bytes(d, n); });
}

bool GdbServer::listen(const std::string& address, uint16_t port, std::string& error) {
  return endpoint_.listen(address, port, "gdb", error);
}

void GdbServer::service(int timeout_ms) {
  // A stop from the slice that just ran goes out before poll(), which could otherwise sit out its
  // timeout while the debugger waits. The second check catches a target that is halted again after
  // the packets handled in poll().
  report_stop_if_due();
  endpoint_.poll(timeout_ms);
  report_stop_if_due();
  // Packets are handled inside poll(), so the "OK" to a detach has been passed to the socket by
  // now; closing in the packet handler would cut it off. disconnect() leads on to on_disconnect()
  // and release_target().
  if (detach_pending_) {
    detach_pending_ = false;
    endpoint_.disconnect();
  }
}

void GdbServer::on_connect() {
  // Nothing of an earlier connection may carry over: half a packet in the decoder, a reply to
  // resend, or an unanswered continue.
  decoder_ = PacketDecoder();
  last_sent_.clear();
  waiting_for_stop_ = false;
  // The debugger expects a stopped target when it attaches.
  target_.halt(StopKind::kNone);
}

void GdbServer::on_disconnect() { release_target(); }

// Runs twice for a detach, first for the D packet and again when the connection closes; the
// is_running() test keeps the second pass from resuming a running target. After a kill the target
// is not resumed.
void GdbServer::release_target() {
  waiting_for_stop_ = false;
  target_.remove_all_breakpoints();
  if (!kill_requested_ && !target_.is_running()) target_.resume();
}

void GdbServer::report_stop_if_due() {
  if (waiting_for_stop_ && !target_.is_running() && endpoint_.connected()) {
    waiting_for_stop_ = false;
    send_packet(stop_reply());
  }
}

void GdbServer::on_bytes(const uint8_t* data, size_t length) {
  std::vector<PacketEvent> events;
  decoder_.feed(data, length, events);
  for (PacketEvent& e : events) {
    // A failed send during an earlier event drops the client, and the events left over then belong
    // to a closed connection.
    if (!endpoint_.connected()) return;
    switch (e.kind) {
      case PacketEvent::kAck:
        break;
      case PacketEvent::kNak:
        if (!last_sent_.empty()) endpoint_.send(last_sent_);
        break;
      case PacketEvent::kBadPacket:
        endpoint_.send("-", 1);
        break;
      case PacketEvent::kInterrupt:
        // An interrupt can cross with a stop that has already happened. Then halt() is skipped,
        // which keeps the real stop reason, and that stop is reported if a continue is still
        // waiting.
        if (target_.is_running()) target_.halt(StopKind::kInterrupt);
        report_stop_if_due();
        break;
      case PacketEvent::kPacket: {
        // The order on the wire matters: acknowledgement, console output, reply. The debugger
        // takes the reply as the end of the command, so output sent after it would come too late.
        endpoint_.send("+", 1);
        bool reply = true;
        const std::string answer = handle_packet(e.payload, reply);
        for (const std::string& output : take_console_output()) send_packet(output);
        if (reply) send_packet(answer);
        break;
      }
    }
  }
}

void GdbServer::send_packet(const std::string& payload) {
  last_sent_ = encode_packet(payload);
  endpoint_.send(last_sent_);
}

std::string GdbServer::stop_reply() const {
  const StopEvent stop = target_.last_stop();
  if (stop.kind == StopKind::kExited) return "W00";
  // "replaylog" tells the debugger that the history ends here ("No more
  // reverse-execution history").
  const char* edge = stop.edge == HistoryEdge::kBegin ? "replaylog:begin;"
                     : stop.edge == HistoryEdge::kEnd ? "replaylog:end;"
                                                      : "";
  char buf[96];
  if (stop.kind == StopKind::kWatchpoint) {
    const char* kind = stop.watch == BreakKind::kReadWatch     ? "rwatch"
                       : stop.watch == BreakKind::kAccessWatch ? "awatch"
                                                               : "watch";
    std::snprintf(buf, sizeof buf, "T%02x%s:%08x;%sthread:1;", kSigTrap, kind,
                  static_cast<unsigned>(stop.data_address), edge);
  } else {
    std::snprintf(buf, sizeof buf, "T%02x%sthread:1;",
                  stop.kind == StopKind::kInterrupt ? kSigInt : kSigTrap, edge);
  }
  return buf;
}

std::string GdbServer::handle_packet(std::string_view p, bool& reply) {
  reply = true;
  if (p.empty()) return "";
  const std::string_view args = p.substr(1);
  switch (p[0]) {
    case '?':
      return stop_reply();
    case 'g':
      return read_registers();
    case 'G':
      return write_registers(args);
    case 'p':
      return read_register(args);
    case 'P':
      return write_register(args);
    case 'm':
      return read_memory(args);
    case 'M':
      return write_memory_hex(args);
    case 'X':
      return write_memory_binary(args);
    case 'c':
    case 's':
    case 'C':
    case 'S':
      // An address argument ("c addr") is not supported: the target resumes where it is.
      if ((p[0] == 'c' || p[0] == 's') && !args.empty()) return kErrArgs;
      // C and S carry a signal number, which is dropped: "C05" resumes just like "c".
      return resume(static_cast<char>(p[0] == 'C' ? 'c' : p[0] == 'S' ? 's' : p[0]), reply);
    case 'b':
      return reverse(p, reply);
    case 'Z':
      return breakpoint(args, true);
    case 'z':
      return breakpoint(args, false);
    case 'H':  // one thread: any thread selection is fine
    case 'T':  // the one thread is alive
      return kOk;
    case 'D':
      release_target();
      detach_pending_ = true;
      return kOk;
    case 'k':
      // Set before the connection closes, because release_target() looks at it then and would
      // otherwise resume the killed target.
      kill_requested_ = true;
      target_.kill();
      reply = false;
      detach_pending_ = true;
      return "";
    case 'q':
    case 'Q':
      return query(p);
    case 'v':
      return v_packet(p, reply);
    default:
      return "";
  }
}

std::string GdbServer::read_registers() {
  std::string out;
  for (unsigned n = 0; n < kRegisterCount; ++n) {
    uint32_t v = 0;
    if (!target_.read_register(n, v)) return kErrAccess;
    out += register_hex(v);
  }
  return out;
}

std::string GdbServer::write_registers(std::string_view hex) {
  std::vector<uint8_t> bytes;
  // A shorter list is accepted and writes just the leading registers: 8 bytes set registers 0 and
  // 1.
  if (!from_hex(hex, bytes) || bytes.size() % 4 != 0 || bytes.size() > kRegisterCount * 4)
    return kErrArgs;
  for (unsigned n = 0; n < bytes.size() / 4; ++n) {
    const uint8_t* b = &bytes[n * 4];
    // The first byte is the lowest: "78563412" arrives as 78 56 34 12 and becomes 0x12345678, the
    // reverse of register_hex().
    const uint32_t v =
        uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    if (!target_.write_register(n, v)) return kErrAccess;
  }
  return kOk;
}

std::string GdbServer::read_register(std::string_view args) {
  uint32_t n = 0, v = 0;
  if (!parse_hex_u32(args, n) || n >= kRegisterCount) return kErrArgs;
  if (!target_.read_register(n, v)) return kErrAccess;
  return register_hex(v);
}

std::string GdbServer::write_register(std::string_view args) {
  std::string_view num, val;
  uint32_t n = 0;
  std::vector<uint8_t> bytes;
  // The size check has to pass before bytes[0] to bytes[3] are read. "f=00800000" sets register 15
  // to 0x8000.
  if (!split(args, '=', num, val) || !parse_hex_u32(num, n) || n >= kRegisterCount ||
      !from_hex(val, bytes) || bytes.size() != 4)
    return kErrArgs;
  const uint32_t v = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
                     uint32_t{bytes[3]} << 24;
  return target_.write_register(n, v) ? kOk : kErrAccess;
}

std::string GdbServer::read_memory(std::string_view args) {
  uint32_t address = 0, length = 0;
  if (!parse_range(args, address, length)) return kErrArgs;
  // Each byte becomes two hex digits, so 0x2000 bytes fill the 0x4000 of a packet. The cap comes
  // before the buffer is allocated, so a request for ffffffff bytes does not allocate 4 GB.
  if (length > kPacketSize / 2) length = kPacketSize / 2;  // a short read is allowed
  std::vector<uint8_t> data(length);
  if (!target_.read_memory(address, data.data(), length)) return kErrAccess;
  return to_hex(data.data(), data.size());
}

std::string GdbServer::write_memory_hex(std::string_view args) {
  std::string_view range, hex;
  uint32_t address = 0, length = 0;
  std::vector<uint8_t> data;
  if (!split(args, ':', range, hex) || !parse_range(range, address, length) ||
      !from_hex(hex, data) || data.size() != length)
    return kErrArgs;
  return target_.write_memory(address, data.data(), data.size()) ? kOk : kErrAccess;
}

std::string GdbServer::write_memory_binary(std::string_view args) {
  std::string_view range, bin;
  uint32_t address = 0, length = 0;
  // The data is raw here, already unescaped by the decoder, so its size compares directly with the
  // length. Splitting at the first ':' lets the data itself contain that byte.
  if (!split(args, ':', range, bin) || !parse_range(range, address, length) || bin.size() != length)
    return kErrArgs;
  if (length == 0) return kOk;  // the debugger probes for X support this way
  return target_.write_memory(address, reinterpret_cast<const uint8_t*>(bin.data()), bin.size())
             ? kOk
             : kErrAccess;
}

std::string GdbServer::breakpoint(std::string_view args, bool insert) {
  // "TYPE,ADDR,KIND"; conditions after ';' are not supported and ignored.
  args = args.substr(0, args.find(';'));
  std::string_view type_text, rest;
  uint32_t address = 0, kind = 0;
  // "1,8000,4" gives type '1', address 0x8000 and kind 4. For watchpoints the protocol puts the
  // watched length in that third field; it is handed on unchanged.
  if (!split(args, ',', type_text, rest) || type_text.size() != 1 ||
      !parse_range(rest, address, kind))
    return kErrArgs;
  BreakKind type;
  switch (type_text[0]) {
    case '0':
      type = BreakKind::kSoftware;
      break;
    case '1':
      type = BreakKind::kHardware;
      break;
    case '2':
      type = BreakKind::kWriteWatch;
      break;
    case '3':
      type = BreakKind::kReadWatch;
      break;
    case '4':
      type = BreakKind::kAccessWatch;
      break;
    default:
      return "";  // an unknown type is "not supported"
  }
  const bool ok = insert ? target_.insert_breakpoint(type, address, kind)
                         : target_.remove_breakpoint(type, address, kind);
  return ok ? kOk : kErrAccess;
}

std::string GdbServer::resume(char action, bool& reply) {
  // A step is answered at once, so step() has to be finished when it returns. A continue just
  // starts the target and leaves the reply to report_stop_if_due().
  if (action == 's') {
    target_.step();
    return stop_reply();
  }
  target_.resume();
  waiting_for_stop_ = true;
  reply = false;
  return "";
}

std::string GdbServer::reverse(std::string_view p, bool& reply) {
  if (!target_.can_reverse()) return "";
  if (p == "bs") {
    target_.reverse_step();
    return stop_reply();
  }
  if (p == "bc") {
    target_.reverse_resume();
    waiting_for_stop_ = true;
    reply = false;
    return "";
  }
  return "";
}

std::string GdbServer::monitor_command(std::string_view hex) {
  std::vector<uint8_t> bytes;
  if (!from_hex(hex, bytes)) return kErrArgs;
  // The command line is a view into bytes, which has to outlive the call. Output is queued here,
  // and on_bytes() sends it ahead of the reply.
  const Monitor::Result result =
      monitor_->run(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // The output goes out as console output, which gdb and LLDB both show as text (LLDB
  // would print a reply of hex as it is); an error reply makes the debugger's command
  // fail, so a script stops there.
  if (!result.output.empty()) console_output_.push_back("O" + to_hex(result.output));
  return result.ok ? kOk : kErrArgs;
}

std::string GdbServer::query(std::string_view p) {
  if (starts_with(p, "qSupported")) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "PacketSize=%zx;qXfer:features:read+;vContSupported+%s",
                  kPacketSize, target_.can_reverse() ? ";ReverseStep+;ReverseContinue+" : "");
    return buf;
  }
  if (starts_with(p, "qRcmd,")) return monitor_ ? monitor_command(p.substr(6)) : "";
  // LLDB's questions about the machine and the process: one ARM core, little-endian.
  std::string machine = "triple:" + to_hex(std::string_view(kTriple)) + ";endian:little;ptrsize:4;";
  if (p == "qHostInfo") return machine;
  if (p == "qProcessInfo") return "pid:1;" + machine;
  if (p == "qAttached") return "1";
  if (p == "qC") return "QC1";
  if (p == "qfThreadInfo") return "m1";
  if (p == "qsThreadInfo") return "l";
  if (starts_with(p, "qSymbol")) return kOk;
  if (starts_with(p, "qXfer:features:read:")) {
    // qXfer:features:read:ANNEX:OFFSET,LENGTH
    std::string_view rest = p.substr(20), annex, range;
    uint32_t offset = 0, length = 0;
    if (!split(rest, ':', annex, range) || !parse_range(range, offset, length)) return kErrArgs;
    if (annex != "target.xml") return "E00";
    const std::string xml = target_xml();
    // Past the end the answer is an empty last part; the test also keeps xml.size() - offset below
    // from wrapping around.
    if (offset >= xml.size()) return "l";
    const size_t room = kPacketSize / 2;
    // With a text of 5000 bytes, "0,ffb" gets 'm' and 4091 bytes, and "ffb,ffb" gets 'l' and the
    // last 909. The debugger keeps asking until it sees 'l'.
    const size_t n = std::min<size_t>({length, room, xml.size() - offset});
    return (offset + n >= xml.size() ? "l" : "m") + xml.substr(offset, n);
  }
  return "";
}

std::string GdbServer::v_packet(std::string_view p, bool& reply) {
  if (p == "vCont?") return "vCont;c;C;s;S";
  if (starts_with(p, "vCont;")) {
    // One thread: the first action decides ("vCont;s:1;c" steps thread 1).
    const char action = p.size() > 6 ? p[6] : '\0';
    switch (action) {
      case 'c':
      case 'C':
        return resume('c', reply);
      case 's':
      case 'S':
        return resume('s', reply);
      default:
        return kErrArgs;
    }
  }
  if (starts_with(p, "vKill")) {
    // Unlike k, vKill expects an answer, so reply stays true and the OK goes out before service()
    // disconnects.
    kill_requested_ = true;
    target_.kill();
    detach_pending_ = true;
    return kOk;
  }
  return "";  // vMustReplyEmpty and everything else
}

std::string GdbServer::target_xml() {
  std::string xml =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
      "<target version=\"1.0\">\n"
      "<architecture>armv4t</architecture>\n"
      "<feature name=\"org.gnu.gdb.arm.core\">\n";
  // Only cpsr carries a number; the others count up from the one before, so r0 to r12 are 0 to 12,
  // pc is 15 and the banked registers start at 17. The debugger sends these numbers back in p and
  // P and they reach the target unchanged, so this order has to match the target's numbering.
  for (int r = 0; r <= 12; ++r)
    xml += "<reg name=\"r" + std::to_string(r) + "\" bitsize=\"32\" type=\"uint32\"/>\n";
  xml +=
      "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
      "<reg name=\"lr\" bitsize=\"32\"/>\n"
      "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>\n"
      "<reg name=\"cpsr\" bitsize=\"32\" regnum=\"16\"/>\n"
      "</feature>\n"
      "<feature name=\"board.arm.banked\">\n";
  for (unsigned m = 0; m < kBankedModeCount; ++m) {
    const std::string mode = kBankedModeNames[m];
    xml += "<reg name=\"sp_" + mode + "\" bitsize=\"32\" type=\"data_ptr\" group=\"banked\"/>\n";
    xml += "<reg name=\"lr_" + mode + "\" bitsize=\"32\" group=\"banked\"/>\n";
    xml += "<reg name=\"spsr_" + mode + "\" bitsize=\"32\" group=\"banked\"/>\n";
  }
  xml += "</feature>\n</target>\n";
  return xml;
}

}  // namespace debug
