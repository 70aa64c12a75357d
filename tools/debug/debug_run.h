// The run loop of a front end with a debugger attached or waiting, and with serial
// ports on sockets: the core runs in short slices of emulated time while the target is
// running, and every socket is served between slices. While the debugger holds the
// core nothing runs and emulated time stands still; the loop then sleeps on the
// sockets. With real-time pacing, emulated time never runs ahead of the wall clock.
// After the debugger went back in the history, the board's input log gives the inputs
// of the past again at their times, so the same future comes back.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "core_target.h"
#include "emu/core.h"
#include "emu/history.h"
#include "gdb_server.h"
#include "tcp_endpoint.h"

namespace debug {

enum class RunEnd {
  kTimeUp,  // emulated time reached the limit
  kKilled,  // the debugger killed the target
  kQuit,    // the front end asked to stop
  kFault,   // the emulator failed (the core's fault_message())
};

struct DebugRunOptions {
  sim::Picos until = ~sim::Picos{0};           // absolute emulated-time limit
  sim::Picos slice = 1 * sim::kPicosPerMilli;  // longest run between two looks at the sockets
  bool real_time = true;
  // Further endpoints to serve (serial ports) and descriptors to wait on (a terminal).
  std::vector<TcpEndpoint*> endpoints;
  std::vector<int> fds;
  // Called after every wait and slice, to take input from `fds`; may be empty.
  std::function<void()> on_io;
  // True when the front end wants to stop (a signal); may be empty.
  std::function<bool()> quit;
  // The next moment to stop at on the way (a snapshot to write), and what to do there;
  // either may be empty.
  std::function<std::optional<sim::Picos>()> checkpoint;
  std::function<void()> on_checkpoint;
  // The history for reverse execution, noted between slices (nullptr: none).
  emu::History* history = nullptr;
};

// `server` may be null (serial ports only); then the target always runs.
RunEnd run_with_debugger(emu::Core& core, CoreTarget& target, GdbServer* server,
                         const DebugRunOptions& options);

}  // namespace debug
