// The run loop of a front end with a debugger attached or waiting: the core runs in
// short slices of emulated time while the target is running, and the debugger's socket
// (and the front end's own I/O) are served between slices. While the debugger holds the
// core, nothing runs and emulated time stands still; the loop then waits on the sockets.
#pragma once

#include <functional>

#include "core_target.h"
#include "emu/core.h"
#include "gdb_server.h"

namespace debug {

enum class RunEnd {
  kTimeUp,  // emulated time reached the limit
  kKilled,  // the debugger killed the target
  kFault,   // the emulator failed (the core's fault_message())
};

struct DebugRunOptions {
  sim::Picos until = 0;                        // absolute emulated-time limit
  sim::Picos slice = 200 * sim::kPicosPerMicro; // longest run between two socket polls
  // Serves the front end's other endpoints (console and so on), waiting up to the
  // given milliseconds for input; may be empty.
  std::function<void(int timeout_ms)> poll_io;
};

RunEnd run_with_debugger(emu::Core& core, CoreTarget& target, GdbServer& server, const DebugRunOptions& options);

}  // namespace debug
