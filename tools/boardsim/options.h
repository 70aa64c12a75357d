// Command line of boardsim: one struct holding every option, and the function that
// registers them with CLI11. A new option is a field here and a line in options.cpp.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "debug_options.h"
#include "device_options.h"

namespace boardsim {

struct ScenarioStep {
  enum class Kind { kSend, kExpect, kTimeout };
  Kind kind;
  std::string text;    // Send, Expect: escapes already decoded
  double seconds = 0;  // Timeout
  std::string source;  // the step as written, for messages
};

struct Options {
  std::string image;  // empty: the firmware image built with boardsim
  bool pty = false;
  bool stats = false;
  double time_limit = 0;  // emulated seconds; 0 = no limit
  bool no_idle_skip = false;
  std::string card;                 // SD card image file; empty: a blank 1 GiB card in memory
  bool no_card = false;             // no card in the slot
  std::vector<ScenarioStep> steps;  // in command-line order
  DebugOptions debug;               // --gdb, socket ports, --trace-mmio
  DeviceOptions devices;            // --accel, --gps-nmea, --vcd
};

// Registers every option on `app`, writing into `options`.
void register_options(CLI::App& app, Options& options);
// After parsing: collects --send/--expect/--timeout in the order they were given.
// Returns false (with `error`) for a malformed step.
bool collect_steps(const CLI::App& app, Options& options, std::string& error);

// Decodes the C escapes \r \n \t \\ \" \0 and \xNN. False for a malformed escape.
bool decode_escapes(const std::string& text, std::string& out);

}  // namespace boardsim
