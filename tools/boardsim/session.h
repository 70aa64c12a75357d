// One boardsim run: the board, the core with the image, UART0's host side, and the
// two ways of driving them (a scenario of steps, or an interactive console).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "console.h"
#include "emu/core.h"
#include "options.h"
#include "sim/board.h"
#include "sim/serial_source.h"

namespace boardsim {

enum ExitCode {
  kExitOk = 0,
  kExitExpectFailed = 1,
  kExitUsage = 2,
  kExitFault = 3,
};

class Session {
 public:
  explicit Session(const Options& options);

  // Loads the image; false with the reason in `error`.
  bool load(const std::string& path, std::string& error);

  int run_scenario();
  int run_interactive();
  void print_stats() const;

  // From a signal handler: end the run at the next opportunity.
  void request_quit();
  bool quit_requested() const { return quit_; }

  sim::Board& board() { return board_; }
  emu::Core& core() { return core_; }
  ConsoleOutput& console() { return console_; }
  sim::SerialSource& keys() { return keys_; }

 private:
  sim::Picos limit_after(sim::Picos duration) const;
  bool time_limit_reached() const;
  int run_fault() const;

  const Options& options_;
  sim::Board board_;
  emu::Core core_{board_};
  ConsoleOutput console_{1};
  sim::SerialSource keys_{board_.clock, &board_.uart0};
  std::chrono::steady_clock::time_point wall_start_ = std::chrono::steady_clock::now();
  volatile bool quit_ = false;
};

// Board-level set-up from the options (cards, devices, traces): one place for others to
// extend.
void configure_board(Session& session, const Options& options);

}  // namespace boardsim
