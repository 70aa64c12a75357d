/*
 * Connects a session's board to the outside for debugging and then drives it. start() opens the
 * register trace, the TCP serial ports and the GDB server with its history; run() adds the
 * terminal or a pseudo-terminal when there is no console socket and hands the core to
 * debug::run_with_debugger. Bytes arriving here enter through the board's input log, and what the
 * ports transmit leaves through replay gates. run() uses the ports and history that start() left
 * behind, so start() has to succeed first.
 */
#include "debug_bench.h"

#include <cstdio>
#include <cstdlib>

#include "board_monitor.h"
#include "debug_run.h"
#include "emu/snapshot.h"

namespace boardsim {

bool parse_tcp_endpoint(const std::string& endpoint, uint16_t& port) {
  // At least one digit must follow the four-character prefix, and nine characters in all leave
  // room for at most five.
  if (endpoint.rfind("tcp:", 0) != 0 || endpoint.size() == 4 || endpoint.size() > 9) return false;
  unsigned long value = 0;
  for (size_t i = 4; i < endpoint.size(); ++i) {
    if (endpoint[i] < '0' || endpoint[i] > '9') return false;
    value = value * 10 + static_cast<unsigned long>(endpoint[i] - '0');
  }
  // Five digits can reach 99999, so the range still needs a test: tcp:70000 fails here, tcp:65535
  // passes. On failure port keeps its old value.
  if (value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

DebugBench::DebugBench(Session& session, const Options& options)
    : session_(session), options_(options), debug_(options.debug), target_(session.core()) {}

DebugBench::~DebugBench() {
  trace_.flush();
  if (history_ && options_.stats)
    std::fprintf(stderr,
                 "boardsim: history: %zu snapshots from position %llu, %.1f MiB (bound %.1f MiB)\n",
                 history_->snapshots(), static_cast<unsigned long long>(history_->begin()),
                 static_cast<double>(history_->bytes()) / (1024.0 * 1024.0),
                 static_cast<double>(history_->options().max_bytes) / (1024.0 * 1024.0));
}

bool DebugBench::start_trace(std::string& error) {
  if (debug_.trace_mmio.empty()) {
    if (!debug_.trace_mmio_filter.empty()) {
      error = "--trace-mmio-filter needs --trace-mmio";
      return false;
    }
    return true;
  }
  if (!trace_.open(debug_.trace_mmio, error)) return false;
  if (!debug_.trace_mmio_filter.empty() && !trace_.set_filter(debug_.trace_mmio_filter, error))
    return false;
  sim::Bus& bus = session_.board().bus;
  // Code that runs once (the start-up) must show its own instructions, not the start
  // of their blocks.
  session_.core().set_exact_pcs(true);
  // The observer holds this and the board's bus by reference, so the core must not run after the
  // bench is destroyed.
  session_.core().add_mmio_observer([this, &bus](const emu::MmioEvent& e) {
    trace_.record({e.time / sim::kPicosPerNano, e.pc, e.is_write, e.size, e.address, e.value,
                   bus.register_name(e.address, e.is_write)});
  });
  return true;
}

// An empty endpoint succeeds and leaves port null; start() and run() test that pointer to learn
// whether the port has a socket.
bool DebugBench::start_port(const std::string& endpoint, std::unique_ptr<debug::TcpSerial>& port,
                            const char* what, std::string& error) {
  if (endpoint.empty()) return true;
  uint16_t number = 0;
  if (!parse_tcp_endpoint(endpoint, number)) {
    error = std::string("--") + what + " takes tcp:PORT, not '" + endpoint + "'";
    return false;
  }
  port = std::make_unique<debug::TcpSerial>(what);
  if (!port->listen(number, error)) return false;
  std::fprintf(stderr, "boardsim: %s listening on 127.0.0.1:%u\n", what,
               static_cast<unsigned>(port->port()));
  return true;
}

bool DebugBench::start(std::string& error) {
  if (!start_trace(error)) return false;
  sim::Board& board = session_.board();
  // Everything the sockets bring goes through the board's input log, so that a run
  // backwards and forward again gets it at the same emulated times.
  const auto log_input = [&board](debug::TcpSerial& port, const char* channel,
                                  sim::InputLog::Deliver deliver) {
    // The log gets the function that feeds the device, the socket only the channel number, so
    // received bytes go by way of the log rather than straight to the device.
    const unsigned n = board.inputs.add_channel(channel, std::move(deliver));
    port.set_input([&board, n](std::string_view bytes) { board.inputs.input(n, bytes); });
  };
  if (!start_port(debug_.console, console_, "console", error)) return false;
  if (console_) {
    // The socket replaces the terminal; the console history (for messages) stays.
    session_.console().set_fd(-1);
    console_->set_tee(&session_.console());
    sim::SerialSource& keys = session_.keys();
    log_input(*console_, "console", [&keys](std::string_view b) { keys.send(b); });
    console_gate_.set_next(console_.get());
  } else {
    console_gate_.set_next(&session_.console());
  }
  board.uart0.set_output(&console_gate_);
  // bt may also name a pseudo-terminal or a file, which HostPort serves; start_port() would reject
  // those, hence the test first. The same goes for aux.
  if (DebugOptions::is_socket(debug_.bt) && !start_port(debug_.bt, bt_, "bt", error)) return false;
  if (bt_) {
    bt_gate_.set_next(bt_.get());
    bt_->attach_port(board.bt, &bt_gate_);
    log_input(*bt_, "bt", [&board](std::string_view b) { board.bt.send(b); });
  }
  if (DebugOptions::is_socket(debug_.aux) && !start_port(debug_.aux, aux_, "aux", error))
    return false;
  if (aux_) {
    aux_gate_.set_next(aux_.get());
    aux_->attach_port(board.aux, &aux_gate_);
    log_input(*aux_, "aux", [&board](std::string_view b) { board.aux.send(b); });
  }
  if (debug_.gdb_port >= 0) {
    gdb_ = std::make_unique<debug::GdbServer>(target_);
    // For a path without a slash find_last_of yields npos, and npos + 1 wraps to 0, so the whole
    // name is kept; build/fw.elf gives fw.elf.
    const std::string& path = session_.image_path();
    debug::add_board_commands(
        monitor_, session_.core(), target_,
        emu::image_identity(*session_.core().image(), path.substr(path.find_last_of('/') + 1)));
    gdb_->set_monitor(&monitor_);
    if (options_.history_mib > 0) {
      emu::History::Options h;
      h.max_bytes = static_cast<size_t>(options_.history_mib * 1024 * 1024);
      // An interval of nothing (or less) is the default one.
      if (options_.history_interval_ms > 0)
        h.interval = static_cast<sim::Picos>(options_.history_interval_ms *
                                             static_cast<double>(sim::kPicosPerMilli));
      // The keys on their way to UART0 are the session's, and the gates count what the
      // ports transmitted: the history holds them too.
      history_ = std::make_unique<emu::History>(session_.core(), h, [this](sim::StateVisitor& v) {
        session_.keys().visit_state(v);
        for (debug::ReplayGate* gate : {&console_gate_, &bt_gate_, &aux_gate_})
          gate->visit_state(v);
      });
      target_.set_history(history_.get());
      target_.on_new_timeline([this] {
        for (debug::ReplayGate* gate : {&console_gate_, &bt_gate_, &aux_gate_})
          gate->new_timeline();
      });
    }
    // Listening comes after the monitor and the history are in place, so a debugger cannot connect
    // to a half-equipped server.
    if (!gdb_->listen(debug_.gdb_listen, static_cast<uint16_t>(debug_.gdb_port), error))
      return false;
    std::fprintf(stderr, "boardsim: gdb listening on %s:%u\n", debug_.gdb_listen.c_str(),
                 static_cast<unsigned>(gdb_->port()));
    if (debug_.gdb_wait) {
      target_.halt(debug::StopKind::kNone);
      std::fprintf(stderr,
                   "boardsim: holding the core at the reset vector until a debugger continues\n");
    }
  }
  return true;
}

// The core does not execute in this loop; only the console socket is served. A quit request is
// noticed after about one 100 ms slice. console_ must exist, which run() checks first.
bool DebugBench::wait_for_console_client() {
  std::fprintf(stderr, "boardsim: holding the board at reset until a console client connects\n");
  constexpr int kWaitSliceMs = 100;  // between two looks at a quit request
  while (!console_->connected()) {
    if (session_.quit_requested()) return false;
    console_->poll(kWaitSliceMs);
  }
  return true;
}

int DebugBench::run() {
  emu::Core& core = session_.core();
  // Quitting during the wait gives kExitOk here; run_board() replaces it with the interrupt code
  // when a signal was the cause.
  if (debug_.console_wait && console_ && !wait_for_console_client()) return kExitOk;
  core.set_wait_for_input(true);
  session_.console().keep_last(kInteractiveHistory);

  debug::DebugRunOptions run;
  if (options_.time_limit > 0) run.until = options_.time_limit;
  for (auto* port : {console_.get(), bt_.get(), aux_.get()})
    if (port) run.endpoints.push_back(&port->endpoint());
  run.quit = [this] { return session_.quit_requested(); };
  run.history = history_.get();
  run.checkpoint = [this] { return session_.save_at(); };
  run.on_checkpoint = [this] {
    std::string error;
    if (!session_.save_now(error))
      std::fprintf(stderr, "boardsim: --save-state: %s\n", error.c_str());
  };

  // Without a socket console, UART0 stays on the terminal (or a pseudo-terminal).
  std::unique_ptr<Pty> pty;
  // These locals outlive the loop below, which matters because on_io and quit capture them by
  // reference. The terminal is restored when run() returns, after a fault too.
  std::unique_ptr<RawTerminal> raw;
  int in_fd = -1;
  bool quit_key = false;
  if (!console_) {
    if (options_.pty) {
      pty = std::make_unique<Pty>();
      if (!pty->ok()) {
        std::fprintf(stderr, "boardsim: cannot open a pseudo-terminal\n");
        return kExitUsage;
      }
      session_.console().set_fd(pty->master());
      in_fd = pty->master();
      std::fprintf(stderr, "boardsim: UART0 is on %s\n", pty->path().c_str());
    } else {
      raw = std::make_unique<RawTerminal>(0);
      in_fd = 0;
    }
    run.fds.push_back(in_fd);
    sim::SerialSource& keys = session_.keys();
    const unsigned console_input = session_.board().inputs.add_channel(
        "console", [&keys](std::string_view b) { keys.send(b); });
    run.on_io = [&, console_input] {
      if (in_fd < 0) return;
      auto in = read_available(in_fd);
      if (!in) {
        in_fd = -1;  // end of input: the board runs on without it
        // A descriptor at end of input stays readable, so leaving it in the list would keep waking
        // the wait.
        run.fds.clear();
        // As without a debugger: nobody types any more, so with a time limit the board
        // runs to it as fast as it can.
        if (options_.time_limit > 0) run.real_time = false;
        return;
      }
      // The quit key counts only in raw mode; otherwise a 0x1D in the input goes to the board like
      // other bytes. With ab, Ctrl-], cd the key is at 2, so ab is delivered and cd dropped;
      // without the key, npos passes the whole string.
      const size_t quit_at = raw && raw->active() ? in->find(kQuitKey) : std::string::npos;
      session_.board().inputs.input(console_input, in->substr(0, quit_at));
      if (quit_at != std::string::npos) quit_key = true;
    };
    // The earlier predicate is copied before run.quit is overwritten; calling run.quit from the
    // new one would recurse without end.
    const auto signal_quit = run.quit;
    run.quit = [&quit_key, signal_quit] { return quit_key || signal_quit(); };
  }

  // gdb_ is null when only socket ports asked for this loop. Ends other than a fault, such as the
  // time limit or a quit, count as success.
  switch (debug::run_with_debugger(core, target_, gdb_.get(), run)) {
    case debug::RunEnd::kFault:
      std::fprintf(stderr, "boardsim: %s\n", core.fault_message().c_str());
      return kExitFault;
    default:
      return kExitOk;
  }
}

}  // namespace boardsim
