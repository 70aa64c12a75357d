#include "session.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "board_setup.h"

namespace boardsim {

namespace {
// Emulated time run between two looks at the host's input in interactive mode.
constexpr sim::Picos kInteractiveSlice = 5 * sim::kPicosPerMilli;
}  // namespace

void ConsoleInput::receive_frame(const sim::SerialFrame& frame) {
  if (!warned_ && !sim::rates_match(frame.bit_time, uart_.frame_format().bit_time)) {
    warned_ = true;
    std::fflush(stdout);
    std::fprintf(stderr,
                 "boardsim: warning: a byte sent to UART0 arrived before the firmware had set "
                 "UART0 to 115200 baud; the firmware reads it garbled or not at all (wait for a "
                 "prompt before sending)\n");
  }
  uart_.receive_frame(frame);
}

Session::Session(const Options& options) : options_(options) {
  board_.uart0.set_output(&console_);
  core_.set_fast_paths(!options.no_idle_skip);
  // The line watchers below see every change; a log of them all would grow with time.
  board_.gpio.set_recording(false);
  // The GPIO model keeps its listeners for its lifetime, which is the session's.
  board_.gpio.add_listener([this](const sim::LineChange& change) {
    if (line_watcher_) line_watcher_(change);
  });
  core_.add_stop_observer([this](emu::StopReason) { console_.flush(); });
}

bool Session::load(const std::string& path, std::string& error) {
  image_path_ = path;
  return core_.load_file(path, error) && check_vector_base(*core_.image(), error);
}

bool Session::set_up(const BoardSetup& setup, std::string& error) {
  return configure_card(board_.card, setup.card, error) && devices_.start(setup, error);
}

void Session::request_quit(int signal) {
  quit_signal_ = signal;
  core_.request_stop();
}

sim::Picos Session::capped(sim::Picos until) const {
  return options_.time_limit > 0 ? std::min(until, options_.time_limit) : until;
}

bool Session::time_limit_reached() const {
  return options_.time_limit > 0 && board_.clock.now() >= options_.time_limit;
}

std::string Session::run_failure(emu::StopReason reason) const {
  if (reason == emu::StopReason::kFault) return core_.fault_message();
  if (reason != emu::StopReason::kBreakpoint) return "";
  char buf[96];
  std::snprintf(buf, sizeof buf, "a breakpoint instruction at 0x%08X, with no debugger attached",
                static_cast<unsigned>(core_.stop_address()));
  return buf;
}

int Session::run_fault(const std::string& failure) const {
  std::fprintf(stderr, "boardsim: %s\n", failure.c_str());
  return kExitFault;
}

void Session::reset_board() {
  board_.reset();
  // The card is powered again with the board: a power cut has ended, and one still
  // pending goes with the power it was to cut. Its other faults stay with the card.
  sim::SdFaultPlan faults = board_.card.faults();
  faults.power_cut_after_writes.reset();
  board_.card.set_faults(faults);
  board_.card.power_cycle();
  keys_.clear();
  core_.reset();
}

emu::StopReason Session::run_core(sim::Picos until) {
  for (;;) {
    const auto at = save_at();
    if (!at || *at >= until) return core_.run(until);
    const emu::StopReason r = core_.run(*at);
    if (r != emu::StopReason::kTimeLimit) return r;
    std::string error;
    if (!save_now(error)) std::fprintf(stderr, "boardsim: --save-state: %s\n", error.c_str());
  }
}

bool Session::save_now(std::string& error) {
  saved_ = true;
  const std::string name = image_path_.substr(image_path_.find_last_of('/') + 1);
  if (!emu::save_state_file(core_, emu::image_identity(*core_.image(), name), options_.save_state,
                            error, state_visitor()))
    return false;
  std::fprintf(stderr, "boardsim: saved the board at %.9f s (position %llu) to %s\n",
               static_cast<double>(board_.clock.now()) / sim::kPicosPerSecond,
               static_cast<unsigned long long>(core_.position()), options_.save_state.c_str());
  return true;
}

size_t Session::add_state_part(emu::StateExtra part) {
  parts_.push_back(std::move(part));
  return parts_.size() - 1;
}

bool Session::start_state(std::string& error) {
  if (!options_.save_state_at.empty()) {
    sim::Picos at = 0;
    std::string why;
    if (!parse_duration(options_.save_state_at, at, why)) {
      error = "--save-state-at: " + why;
      return false;
    }
    save_at_ = at;
  }
  if (options_.load_state.empty()) return true;
  const std::string name = image_path_.substr(image_path_.find_last_of('/') + 1);
  if (!emu::load_state_file(core_, emu::image_identity(*core_.image(), name), options_.load_state,
                            error, state_visitor())) {
    error = "--load-state: " + error;
    return false;
  }
  std::fprintf(
      stderr, "boardsim: loaded %s: emulated time %.9f s, position %llu, console bytes %zu\n",
      options_.load_state.c_str(), static_cast<double>(board_.clock.now()) / sim::kPicosPerSecond,
      static_cast<unsigned long long>(core_.position()), console_.history().size());
  return true;
}

bool Session::finish_state(std::string& error) {
  if (options_.save_state.empty() || saved_) return true;
  return save_now(error);
}

void Session::visit_state(sim::StateVisitor& v) {
  sim::StateSection s(v, "session", 1);
  keys_.visit_state(v);
  console_.visit_state(v);
  devices_.visit_state(v);
  for (auto& part : parts_)
    if (part) part(v);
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
  console_.keep_last(kInteractiveHistory);
  bool input_open = true;
  // Real-time pacing while someone can type: emulated time never runs ahead of the wall
  // clock, so the board behaves at its own speed on the bench. Once input has ended
  // (a pipe or file on stdin) and a time limit is set, the board runs to that limit as
  // fast as it can; without a limit it runs, paced, until it waits for input that cannot
  // come.
  bool paced = true;
  auto pace_wall = std::chrono::steady_clock::now();
  sim::Picos pace_emu = board_.clock.now();
  const unsigned console_input =
      board_.inputs.add_channel("console", [this](std::string_view b) { keys_.send(b); });
  while (!quit_requested() && !time_limit_reached()) {
    if (input_open) {
      auto in = read_available(in_fd);
      if (!in) {
        input_open = false;
        paced = options_.time_limit == 0;
        core_.set_wait_for_input(paced);
      } else if (!in->empty()) {
        if (raw.active() && in->find(kQuitKey) != std::string::npos) {
          board_.inputs.input(console_input, in->substr(0, in->find(kQuitKey)));
          break;
        }
        board_.inputs.input(console_input, *in);
      }
    }
    const sim::Picos until = paced ? board_.clock.now() + kInteractiveSlice : ~sim::Picos{0};
    const emu::StopReason r = run_core(capped(until));
    if (const std::string failure = run_failure(r); !failure.empty()) return run_fault(failure);
    if (r == emu::StopReason::kIdle) {
      if (!input_open) break;  // waiting for input that will never come
      wait_readable(in_fd, 200);
      pace_wall = std::chrono::steady_clock::now();
      pace_emu = board_.clock.now();
      continue;
    }
    if (!paced) continue;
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

RunStats Session::stats() const {
  RunStats s;
  s.wall_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
  s.emulated_seconds = static_cast<double>(board_.clock.now()) / sim::kPicosPerSecond;
  s.instructions = core_.instructions();
  s.card = board_.card.counters();
  return s;
}

void Session::print_stats() const {
  const RunStats s = stats();
  std::fprintf(
      stderr,
      "boardsim: emulated time %.6f s, instructions %llu, wall time %.6f s, emulated/wall %.2f\n",
      s.emulated_seconds, static_cast<unsigned long long>(s.instructions), s.wall_seconds,
      s.wall_seconds > 0 ? s.emulated_seconds / s.wall_seconds : 0.0);
  const emu::CoreStats& core = core_.stats();
  std::fprintf(stderr, "boardsim: fast paths: loops %llu, polls %llu, instructions left out %llu\n",
               static_cast<unsigned long long>(core.loop_skips),
               static_cast<unsigned long long>(core.poll_skips),
               static_cast<unsigned long long>(core.skipped_instructions));
  std::string commands;
  for (size_t index = 0; index < s.card.commands.size(); ++index)
    if (s.card.commands[index])
      commands += " CMD" + std::to_string(index) + " " + std::to_string(s.card.commands[index]);
  std::fprintf(stderr,
               "boardsim: card: %s, blocks read %llu, blocks written %llu, SPI bytes %llu\n",
               commands.empty() ? "no commands" : ("commands" + commands).c_str(),
               static_cast<unsigned long long>(s.card.blocks_read),
               static_cast<unsigned long long>(s.card.blocks_written),
               static_cast<unsigned long long>(s.card.spi_bytes));
}

}  // namespace boardsim
