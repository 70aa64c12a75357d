#include "debug_run.h"

#include <algorithm>
#include <chrono>

namespace debug {

namespace {
// How long one wait on the sockets lasts while nothing runs.
constexpr int kIdleWaitMs = 50;
}  // namespace

RunEnd run_with_debugger(emu::Core& core, CoreTarget& target, GdbServer* server,
                         const DebugRunOptions& options) {
  sim::Clock& clock = core.board().clock;
  std::vector<TcpEndpoint*> endpoints = options.endpoints;
  if (server) endpoints.push_back(&server->endpoint());

  const auto serve = [&] {
    if (server) server->service(0);
    for (TcpEndpoint* e : options.endpoints)
      if (e) e->poll(0);
    if (options.on_io) options.on_io();
  };
  const auto wait = [&](int timeout_ms) {
    TcpEndpoint::wait_any(endpoints, options.fds, timeout_ms);
    serve();
  };

  // Real-time pacing: compare emulated and wall time from the last moment the board
  // was known to be waiting (start, halt, idle).
  auto pace_wall = std::chrono::steady_clock::now();
  sim::Picos pace_emu = clock.now();
  const auto restart_pacing = [&] {
    pace_wall = std::chrono::steady_clock::now();
    pace_emu = clock.now();
  };

  serve();
  if (options.history) options.history->note();
  for (;;) {
    if (options.quit && options.quit()) return RunEnd::kQuit;
    if (target.killed()) return RunEnd::kKilled;
    if (target.exited()) {
      if (server) server->service(0);  // tell a waiting debugger
      return clock.now() >= options.until ? RunEnd::kTimeUp : RunEnd::kFault;
    }
    if (!target.is_running()) {
      wait(kIdleWaitMs);
      restart_pacing();
      continue;
    }
    if (clock.now() >= options.until) {
      target.set_exited();
      continue;
    }
    sim::InputLog& inputs = core.board().inputs;
    inputs.deliver_due();
    sim::Picos until = std::min(options.until, clock.now() + options.slice);
    if (const auto due = inputs.next_due()) until = std::min(until, *due);
    const std::optional<sim::Picos> checkpoint =
        options.checkpoint ? options.checkpoint() : std::nullopt;
    if (checkpoint) until = std::min(until, *checkpoint);
    const emu::StopReason r = core.run(until);
    target.core_stopped(r);
    if (checkpoint && clock.now() >= *checkpoint && options.on_checkpoint) {
      options.on_checkpoint();
    }
    if (options.history) options.history->note();
    if (r == emu::StopReason::kIdle && inputs.replaying()) continue;  // the input is logged
    if (r == emu::StopReason::kIdle) {
      // The image waits for input and nothing is scheduled: sleep on the sockets.
      wait(kIdleWaitMs);
      restart_pacing();
      continue;
    }
    if (options.real_time) {
      const auto emulated = std::chrono::nanoseconds((clock.now() - pace_emu) / sim::kPicosPerNano);
      const auto ahead = std::chrono::duration_cast<std::chrono::milliseconds>(
          emulated - (std::chrono::steady_clock::now() - pace_wall));
      if (ahead.count() > 0) {
        wait(static_cast<int>(std::min<int64_t>(ahead.count(), kIdleWaitMs)));
        continue;
      }
    }
    serve();
  }
}

}  // namespace debug
