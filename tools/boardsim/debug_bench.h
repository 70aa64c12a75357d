// The debugging bench of a boardsim run: the register-access trace, the GDB server
// bound to the core, serial ports on sockets, and the run loop that serves them.
#pragma once

#include <memory>
#include <string>

#include "core_target.h"
#include "debug_options.h"
#include "emu/history.h"
#include "gdb_server.h"
#include "mmio_trace.h"
#include "monitor.h"
#include "replay_gate.h"
#include "session.h"
#include "tcp_serial.h"

namespace boardsim {

class DebugBench {
 public:
  DebugBench(Session& session, const Options& options);
  ~DebugBench();
  DebugBench(const DebugBench&) = delete;
  DebugBench& operator=(const DebugBench&) = delete;

  // Opens the trace and the listening sockets (their ports go to stderr). False, with
  // the reason in `error`, when one cannot be opened.
  bool start(std::string& error);

  // Runs the board with the debugger and the socket ports until the time limit, a kill
  // from the debugger or a quit request. Returns boardsim's exit code.
  int run();

 private:
  bool start_trace(std::string& error);
  bool start_port(const std::string& endpoint, std::unique_ptr<debug::TcpSerial>& port,
                  const char* what, std::string& error);
  // --console-wait: serves the console socket until a client is there; false when the run
  // was ended first.
  bool wait_for_console_client();

  Session& session_;
  const Options& options_;
  const DebugOptions& debug_;
  debug::MmioTrace trace_;
  debug::CoreTarget target_;
  std::unique_ptr<emu::History> history_;
  debug::Monitor monitor_;
  std::unique_ptr<debug::GdbServer> gdb_;
  std::unique_ptr<debug::TcpSerial> console_, bt_, aux_;
  // What the board transmits on each port reaches its client once, however often the
  // history runs over it again.
  debug::ReplayGate console_gate_{"console"}, bt_gate_{"bt"}, aux_gate_{"aux"};
};

}  // namespace boardsim
