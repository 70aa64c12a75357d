#include "session.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace boardsim {

namespace {
constexpr char kQuitKey = 0x1D;  // Ctrl-]
// Emulated time run between two looks at the host's input in interactive mode.
constexpr sim::Picos kInteractiveSlice = 5 * sim::kPicosPerMilli;
constexpr double kDefaultExpectSeconds = 10;
}  // namespace

Session::Session(const Options& options) : options_(options) {
  board_.uart0.set_output(&console_);
  core_.set_idle_skipping(!options.no_idle_skip);
}

bool Session::load(const std::string& path, std::string& error) {
  return core_.load_file(path, error);
}

void Session::request_quit() {
  quit_ = true;
  core_.request_stop();
}

sim::Picos Session::limit_after(sim::Picos duration) const {
  sim::Picos until = board_.clock.now() + duration;
  if (options_.time_limit > 0) {
    const auto cap = static_cast<sim::Picos>(options_.time_limit * sim::kPicosPerSecond);
    until = std::min(until, cap);
  }
  return until;
}

bool Session::time_limit_reached() const {
  return options_.time_limit > 0 &&
         board_.clock.now() >= static_cast<sim::Picos>(options_.time_limit * sim::kPicosPerSecond);
}

int Session::run_fault() const {
  std::fprintf(stderr, "boardsim: %s\n", core_.fault_message().c_str());
  return kExitFault;
}

int Session::run_scenario() {
  double expect_seconds = kDefaultExpectSeconds;
  size_t search_from = 0;  // console history already consumed by earlier expects
  for (size_t i = 0; i < options_.steps.size(); ++i) {
    const ScenarioStep& step = options_.steps[i];
    switch (step.kind) {
      case ScenarioStep::Kind::kTimeout:
        expect_seconds = step.seconds;
        break;
      case ScenarioStep::Kind::kSend:
        keys_.send(step.text);
        break;
      case ScenarioStep::Kind::kExpect: {
        const sim::Picos deadline =
            limit_after(static_cast<sim::Picos>(expect_seconds * sim::kPicosPerSecond));
        size_t found = std::string::npos;
        console_.on_byte([&] {
          if (console_.history().size() >= search_from + step.text.size() &&
              console_.history().compare(console_.history().size() - step.text.size(),
                                         step.text.size(), step.text) == 0)
            core_.request_stop();
        });
        for (;;) {
          found = console_.history().find(step.text, search_from);
          if (found != std::string::npos || quit_) break;
          const emu::StopReason r = core_.run(deadline);
          if (r == emu::StopReason::kFault) return run_fault();
          if (r == emu::StopReason::kStopRequested) continue;
          found = console_.history().find(step.text, search_from);
          if (r == emu::StopReason::kTimeLimit || r == emu::StopReason::kIdle) break;
        }
        console_.on_byte(nullptr);
        if (found == std::string::npos) {
          std::fflush(stdout);
          std::fprintf(stderr,
                       "\nboardsim: step %zu (%s) failed: not seen within %g s of emulated time\n"
                       "boardsim: last console bytes: \"%s\"\n",
                       i + 1, step.source.c_str(), expect_seconds, console_.tail(200).c_str());
          return kExitExpectFailed;
        }
        search_from = found + step.text.size();
        break;
      }
    }
  }
  // Let the last sent bytes reach the board.
  if (!keys_.idle()) {
    const emu::StopReason r = core_.run(keys_.done_time());
    if (r == emu::StopReason::kFault) return run_fault();
  }
  return kExitOk;
}

int Session::run_interactive() {
  std::unique_ptr<Pty> pty;
  int in_fd = 0;
  if (options_.pty) {
    pty = std::make_unique<Pty>();
    if (!pty->ok()) {
      std::fprintf(stderr, "boardsim: cannot open a pseudo-terminal\n");
      return kExitUsage;
    }
    console_.set_fd(pty->master());
    in_fd = pty->master();
    std::fprintf(stderr,
                 "boardsim: UART0 is on %s (for example: picocom -b 115200 %s); Ctrl-C quits\n",
                 pty->path().c_str(), pty->path().c_str());
  }
  RawTerminal raw(options_.pty ? -1 : 0);
  if (raw.active()) std::fprintf(stderr, "boardsim: UART0 is this terminal; Ctrl-] quits\r\n");

  core_.set_wait_for_input(true);
  bool input_open = true;
  // Real-time pacing: emulated time never runs ahead of the wall clock, so the board
  // behaves at its own speed on the bench.
  auto pace_wall = std::chrono::steady_clock::now();
  sim::Picos pace_emu = board_.clock.now();
  while (!quit_ && !time_limit_reached()) {
    if (input_open) {
      auto in = read_available(in_fd);
      if (!in) {
        input_open = false;  // end of input (a pipe or file on stdin)
      } else if (!in->empty()) {
        if (raw.active() && in->find(kQuitKey) != std::string::npos) {
          keys_.send(in->substr(0, in->find(kQuitKey)));
          break;
        }
        keys_.send(*in);
      }
    }
    const emu::StopReason r = core_.run(limit_after(kInteractiveSlice));
    if (r == emu::StopReason::kFault) return run_fault();
    if (r == emu::StopReason::kIdle) {
      if (!input_open) break;  // waiting for input that will never come
      wait_readable(in_fd, 200);
      pace_wall = std::chrono::steady_clock::now();
      pace_emu = board_.clock.now();
      continue;
    }
    const auto emu_elapsed =
        std::chrono::nanoseconds((board_.clock.now() - pace_emu) / sim::kPicosPerNano);
    const auto wall_elapsed = std::chrono::steady_clock::now() - pace_wall;
    if (emu_elapsed > wall_elapsed) {
      const auto ahead =
          std::chrono::duration_cast<std::chrono::milliseconds>(emu_elapsed - wall_elapsed);
      if (ahead.count() > 0) {
        if (input_open)
          wait_readable(in_fd, static_cast<int>(ahead.count()));
        else
          std::this_thread::sleep_for(ahead);
      }
    }
  }
  return kExitOk;
}

void Session::print_stats() const {
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
  const double emulated = static_cast<double>(board_.clock.now()) / sim::kPicosPerSecond;
  std::fprintf(
      stderr,
      "boardsim: emulated time %.6f s, instructions %llu, wall time %.3f s, emulated/wall %.2f\n",
      emulated, static_cast<unsigned long long>(core_.instructions()), wall,
      wall > 0 ? emulated / wall : 0.0);
  const sim::SdCard::Counters& card = board_.card.counters();
  std::fprintf(stderr, "boardsim: card: commands");
  for (size_t index = 0; index < card.commands.size(); ++index)
    if (card.commands[index])
      std::fprintf(stderr, " CMD%zu %llu", index,
                   static_cast<unsigned long long>(card.commands[index]));
  std::fprintf(stderr, ", blocks read %llu, blocks written %llu, SPI bytes %llu\n",
               static_cast<unsigned long long>(card.blocks_read),
               static_cast<unsigned long long>(card.blocks_written),
               static_cast<unsigned long long>(card.spi_bytes));
}

}  // namespace boardsim
