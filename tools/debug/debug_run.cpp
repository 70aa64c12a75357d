#include "debug_run.h"

#include <algorithm>

namespace debug {

namespace {
// How long one wait on the sockets lasts while nothing runs.
constexpr int kHaltedWaitMs = 20;
}  // namespace

RunEnd run_with_debugger(emu::Core& core, CoreTarget& target, GdbServer& server, const DebugRunOptions& options) {
  const auto poll_io = [&](int timeout_ms) {
    if (options.poll_io) options.poll_io(timeout_ms);
  };
  sim::Clock& clock = core.board().clock;
  for (;;) {
    if (target.killed()) return RunEnd::kKilled;
    if (target.exited()) {
      server.service(0);  // tell a waiting debugger
      return clock.now() >= options.until ? RunEnd::kTimeUp : RunEnd::kFault;
    }
    if (!target.is_running()) {
      server.service(kHaltedWaitMs / 2);
      poll_io(0);
      if (!target.is_running() && !server.client_connected()) poll_io(kHaltedWaitMs / 2);
      continue;
    }
    if (clock.now() >= options.until) {
      target.set_exited();
      continue;
    }
    const emu::StopReason r = core.run(std::min(options.until, clock.now() + options.slice));
    target.core_stopped(r);
    if (r == emu::StopReason::Idle) {
      // The image waits for input and nothing is scheduled: wait on the sockets.
      server.service(kHaltedWaitMs / 2);
      poll_io(kHaltedWaitMs / 2);
    } else {
      server.service(0);
      poll_io(0);
    }
  }
}

}  // namespace debug
