// A GDB remote-protocol server for one ARM7TDMI target, enough for gdb-multiarch to
// debug the image: registers (core, CPSR and the banked SP, LR, SPSR through a target
// description), memory, software and hardware breakpoints, watchpoints, continue,
// single step, interrupt, detach and kill. One client at a time on a TCP socket.
//
// Also: running backwards (bs, bc) when the target can, monitor commands (qRcmd) from a
// table the front end fills, and what LLDB asks of a server (qHostInfo, qProcessInfo).
//
// The server never runs the target itself: the front end keeps executing the target
// while it is_running() and calls service() between slices (and, while the target is
// halted, to wait for the debugger's next command). A dropped connection, like a detach,
// removes every breakpoint and lets the target run on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "debug_target.h"
#include "gdb_packet.h"
#include "monitor.h"
#include "tcp_endpoint.h"

namespace debug {

class GdbServer {
 public:
  static constexpr size_t kPacketSize = 0x4000;

  explicit GdbServer(DebugTarget& target);

  bool listen(const std::string& address, uint16_t port, std::string& error);
  uint16_t port() const { return endpoint_.port(); }
  bool client_connected() const { return endpoint_.connected(); }
  TcpEndpoint& endpoint() { return endpoint_; }

  // Handles the socket (new clients, packets) for up to `timeout_ms`, and reports a stop
  // of the target to a debugger that is waiting for one.
  void service(int timeout_ms);

  // True once the debugger asked to kill the target.
  bool kill_requested() const { return kill_requested_; }

  // The commands of "monitor ..."; without a table the server has none.
  void set_monitor(const Monitor* monitor) { monitor_ = monitor; }
  // Console output ("O" packets) that goes out before the reply of the packet just
  // handled: what a monitor command printed. Taken by whoever sends the reply.
  std::vector<std::string> take_console_output() { return std::move(console_output_); }

  // The reply to one packet payload (empty string: "not supported"). Also the entry for
  // tests of the command layer without a socket. `reply` is false for commands that
  // answer later (continue) or never (kill).
  std::string handle_packet(std::string_view payload, bool& reply);

  // The stop reply for the target's last stop ("T05..." and friends).
  std::string stop_reply() const;

  static std::string target_xml();

 private:
  void on_connect();
  void on_disconnect();
  void on_bytes(const uint8_t* data, size_t length);
  void send_packet(const std::string& payload);
  void report_stop_if_due();
  void release_target();

  std::string read_registers();
  std::string write_registers(std::string_view hex);
  std::string read_register(std::string_view args);
  std::string write_register(std::string_view args);
  std::string read_memory(std::string_view args);
  std::string write_memory_hex(std::string_view args);
  std::string write_memory_binary(std::string_view args);
  std::string breakpoint(std::string_view args, bool insert);
  std::string query(std::string_view payload);
  std::string v_packet(std::string_view payload, bool& reply);
  std::string resume(char action, bool& reply);
  std::string reverse(std::string_view payload, bool& reply);
  std::string monitor_command(std::string_view hex);

  DebugTarget& target_;
  TcpEndpoint endpoint_;
  PacketDecoder decoder_;
  std::string last_sent_;
  bool waiting_for_stop_ = false;  // a continue is outstanding
  bool kill_requested_ = false;
  bool detach_pending_ = false;
  const Monitor* monitor_ = nullptr;
  std::vector<std::string> console_output_;
};

}  // namespace debug
