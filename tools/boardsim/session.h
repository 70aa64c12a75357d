// One board of a boardsim run: the board, the core with the image, UART0's host side, the
// devices of its set-up, and the interactive console that drives it when no scenario
// does (scenario_run.h drives it from steps).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "card_lock.h"
#include "console.h"
#include "device_options.h"
#include "emu/boot_block.h"
#include "emu/core.h"
#include "emu/isp.h"
#include "emu/snapshot.h"
#include "flash_file.h"
#include "options.h"
#include "scenario.h"
#include "sim/board.h"
#include "sim/serial_source.h"

namespace boardsim {

enum ExitCode {
  kExitOk = 0,
  kExitScenarioFailed = 1,
  kExitUsage = 2,
  kExitFault = 3,
};
// A run ended by a signal exits as a shell reports it: 128 + the signal number (130 for
// Ctrl-C, 143 for SIGTERM).
inline int interrupt_exit_code(int signal) { return 128 + signal; }

// What one board did, for --stats and --stats-json.
struct RunStats {
  double emulated_seconds = 0;
  uint64_t instructions = 0;
  double wall_seconds = 0;
  sim::SdCard::Counters card;
};

// UART0's receive line from the host: passes every frame on, and warns once when one
// arrives before the firmware has set the UART to the rate it was sent at (such bytes
// reach the firmware garbled, or are lost when it sets the UART up).
class ConsoleInput : public sim::SerialSink {
 public:
  explicit ConsoleInput(sim::Uart& uart) : uart_(uart) {}
  void receive_frame(const sim::SerialFrame& frame) override;

 private:
  sim::Uart& uart_;
  bool warned_ = false;
};

class Session {
 public:
  explicit Session(const Options& options);

  // Loads the image; false with the reason in `error` (also for an image with nothing at
  // the reset vector).
  bool load(const std::string& path, std::string& error);
  // Card, devices, ports and line dump of `setup`; false with the reason in `error`.
  bool set_up(const BoardSetup& setup, std::string& error);
  const std::string& image_path() const { return image_path_; }

  int run_interactive();
  // The board starts again from its reset vector: every peripheral at its reset values,
  // the card powered again with its contents (a power cut is over), time running on.
  void reset_board();

  RunStats stats() const;
  void print_stats() const;

  // ---- Snapshots ----------------------------------------------------------------------
  // After the board is set up: checks --save-state-at and loads --load-state (with the
  // parts added so far). False with the reason in `error`.
  bool start_state(std::string& error);
  // At the end of the run: the --save-state snapshot, unless --save-state-at wrote it.
  bool finish_state(std::string& error);
  // Runs the core as run() would, writing the --save-state-at snapshot on the way.
  emu::StopReason run_core(sim::Picos until);
  // A part of the bench outside the board that snapshot files hold too (the place in a
  // scenario), visited after the session's own (the keys on their way, the console's
  // history, the devices' line dump); returns its number for remove_state_part().
  size_t add_state_part(emu::StateExtra part);
  void remove_state_part(size_t n) { parts_.at(n) = nullptr; }
  emu::StateExtra state_visitor() {
    return [this](sim::StateVisitor& v) { visit_state(v); };
  }
  std::optional<sim::Picos> save_at() const {
    return save_at_ && !saved_ ? save_at_ : std::nullopt;
  }
  bool save_now(std::string& error);

  // From a signal handler: end the run at the next opportunity.
  void request_quit(int signal);
  bool quit_requested() const { return quit_signal_ != 0; }
  int quit_signal() const { return quit_signal_; }

  // Why the board cannot run on after `core().run()` stopped with `reason`: an emulator
  // failure, or a breakpoint instruction with no debugger to take it (it would stop the
  // core again at once, for ever). Empty for any other stop.
  std::string run_failure(emu::StopReason reason) const;

  // The --time-limit as an absolute emulated time; 0: none.
  sim::Picos time_limit() const { return options_.time_limit; }
  // `until`, cut to the time limit.
  sim::Picos capped(sim::Picos until) const;

  // Called after every change of a GPIO line's level (one watcher at a time; empty: none).
  void watch_lines(std::function<void(const sim::LineChange&)> watcher) {
    line_watcher_ = std::move(watcher);
  }

  sim::Board& board() { return board_; }
  emu::Core& core() { return core_; }
  ConsoleOutput& console() { return console_; }
  sim::SerialSource& keys() { return keys_; }
  DeviceBench& devices() { return devices_; }

 private:
  void visit_state(sim::StateVisitor& v);
  void visit_card(sim::StateVisitor& v);
  bool time_limit_reached() const;
  int run_fault(const std::string& failure) const;

  const Options& options_;
  std::string image_path_;
  sim::Board board_;
  emu::Core core_{board_};
  std::unique_ptr<emu::BootBlock> boot_block_;  // with a boot loader: the chip's IAP entry
  std::unique_ptr<emu::ChipBoot> chip_boot_;    // and its start-up decision and ISP
  FlashFile flash_file_;                        // --flash
  bool load_flash(std::string& error);
  // After a reset: the chip's boot block decides, and the console follows UART0's rate
  // while it talks (autobaud).
  void boot_chip();
  ConsoleOutput console_{1};
  ConsoleInput console_input_{board_.uart0};
  sim::SerialSource keys_{board_.clock, &console_input_};
  DeviceBench devices_{board_};
  std::function<void(const sim::LineChange&)> line_watcher_;
  std::chrono::steady_clock::time_point wall_start_ = std::chrono::steady_clock::now();
  volatile int quit_signal_ = 0;
  uint64_t watchdog_resets_ = 0;

  CardSetup card_;                 // the card of the set-up, for snapshots to check
  cardlock::ImageLock card_lock_;  // on its image file, for the whole run

  std::vector<emu::StateExtra> parts_;
  std::optional<sim::Picos> save_at_;
  bool saved_ = false;
};

}  // namespace boardsim
