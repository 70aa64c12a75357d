// boardsim's bench-debugging options: the GDB server, serial ports on TCP sockets and
// the trace of register accesses.
#pragma once

#include <cstdint>
#include <string>

namespace CLI {
class App;
}  // namespace CLI

namespace boardsim {

struct DebugOptions {
  int gdb_port = -1;  // -1: no GDB server; 0: any free port (printed on stderr)
  std::string gdb_listen = "127.0.0.1";
  bool gdb_wait = false;
  std::string console;        // "tcp:PORT", or empty for the terminal
  bool console_wait = false;  // hold the board at reset until a console client connects
  std::string bt;   // "tcp:PORT", "pty", a FILE, or empty (pty and FILE: device_options.h)
  std::string aux;  // "tcp:PORT", "pty", a FILE, or empty
  std::string trace_mmio;
  std::string trace_mmio_filter;

  // Whether the run needs the debugging run loop (a GDB server or a socket port).
  bool takes_over_run() const {
    return gdb_port >= 0 || !console.empty() || is_socket(bt) || is_socket(aux);
  }
  static bool is_socket(const std::string& endpoint) { return endpoint.rfind("tcp:", 0) == 0; }
};

void register_debug_options(CLI::App& app, DebugOptions& options);

// "tcp:PORT" with PORT 0 to 65535; false for anything else.
bool parse_tcp_endpoint(const std::string& endpoint, uint16_t& port);

}  // namespace boardsim
