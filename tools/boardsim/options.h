// Command line of boardsim: one struct holding every option, the function that registers
// them with CLI11, and the one that checks what CLI11 cannot and turns the set-up and
// step options into a scenario of one. A new option is a field here and a line in
// options.cpp.
#pragma once

#include <string>

#include "debug_options.h"
#include "device_options.h"
#include "scenario.h"

namespace CLI {
class App;
}  // namespace CLI

namespace boardsim {

struct Options {
  std::string image;  // empty: the firmware image built with boardsim
  // The boot loader flash holds below the image; empty: the one built with boardsim.
  std::string boot_loader;
  bool no_boot_loader = false;  // start the image at its own reset vector, as before
  bool isp = false;             // P0.14 held low at reset: the chip's boot block enters ISP
  std::string flash_file;       // --flash: flash kept in this file (the image gives symbols)
  bool pty = false;
  bool stats = false;
  std::string stats_json;     // --stats as JSON into this file
  std::string junit;          // JUnit XML of the scenarios into this file
  std::string scenario_file;  // --scenario
  std::string time_limit_text;
  sim::Picos time_limit = 0;  // emulated time; 0 = no limit
  bool no_idle_skip = false;
  std::string card;                 // SD card image file; empty: a blank card in memory
  bool no_card = false;             // no card in the slot
  std::string save_state;           // snapshot written at the end of the run (or save_state_at)
  std::string save_state_at;        // emulated time of that snapshot ("1.5s", "250ms")
  std::string load_state;           // snapshot the run continues from
  double history_mib = 64;          // memory of the reverse-execution history (with --gdb)
  double history_interval_ms = 50;  // emulated time between two snapshots of the history
  DebugOptions debug;               // --gdb, socket ports, --trace-mmio
  DeviceOptions devices;            // --accel, --gps-nmea, --vcd
  // The set-up options and the --send/--expect/--timeout steps in command-line order
  // (after finish_options).
  Scenario command_line;
  int web_port = -1;  // --web: the web view's port (0: a free one); -1: none
};

// Registers every option on `app`, writing into `options`.
void register_options(CLI::App& app, Options& options);
// After parsing: checks the values and combinations CLI11 does not, and makes
// `options.command_line`. False with the reason in `error`.
bool finish_options(const CLI::App& app, Options& options, std::string& error);

}  // namespace boardsim
