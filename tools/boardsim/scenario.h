// A scenario: a board set-up and the steps run on it, in order, on a fresh board. The
// command line's --send, --expect and --timeout make a scenario of one; a scenario file
// (scenario_file.h) makes any number. Both run on the same engine (scenario_run.h).
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/accelerometer.h"
#include "sim/clock.h"
#include "sim/gps_receiver.h"

namespace boardsim {

// Emulated time an expect is given when neither the step nor the scenario says.
inline constexpr sim::Picos kDefaultExpectTimeout = 10 * sim::kPicosPerSecond;
// The longest emulated time the clock counts: 2^64 ps, about 213 days.
inline constexpr double kLongestSeconds = 18446744.073709551615;
// How far back a regular expression looks from the newest byte.
inline constexpr size_t kRegexWindow = 2048;

// Seconds to picoseconds; false for NaN, infinity, a negative value or one past
// kLongestSeconds.
bool seconds_to_picos(double seconds, sim::Picos& out);
// "250ms", "2s", "1.5s", "40us", "100ns", "2min": a non-negative number and a unit.
// False, with the reason in `error`, for anything else.
bool parse_duration(const std::string& text, sim::Picos& out, std::string& error);
// A duration for messages: "2 s", "250 ms", "40 us".
std::string format_duration(sim::Picos t);

// Decodes the C escapes \r \n \t \\ \" \0 and \xNN. False for a malformed escape.
bool decode_escapes(const std::string& text, std::string& out);

// What an expect or a fail-on looks for in a byte stream: a text, or a regular expression
// (RE2 syntax, matched in linear time) tried against the bytes since a start, at most
// the last kRegexWindow. ^ and $ match at line starts and ends; the newest byte is no
// line end ($ matches only before a line feed). Neither may match empty text: an expect
// of nothing would pass before the board has said a word.
class Pattern {
 public:
  Pattern() = default;
  static Pattern text(std::string text);
  // False, with the reason in `error`, when `source` is no valid expression, or one that
  // can match the empty string.
  static bool regex(const std::string& source, Pattern& out, std::string& error);

  bool is_regex() const { return compiled_ != nullptr; }
  // The text, or the expression as written.
  const std::string& source() const { return source_; }
  // "\"text\"" or "regex /source/", for messages.
  std::string describe() const;

 private:
  friend class PatternWatch;
  struct Compiled;
  std::string source_;
  std::shared_ptr<const Compiled> compiled_;  // null for a text
};

// A pattern watched on a growing byte stream (the console, a port) from a start on: told
// of every new byte, it finds the first match without going over the bytes it has seen
// again. A regular expression keeps the last kRegexWindow bytes of its own, so each new
// byte costs a match that runs backwards from it and stops as soon as no match can take
// in more (RE2's reverse automaton), not a search of the window.
class PatternWatch {
 public:
  PatternWatch() = default;
  // Watches `bytes` from `from` on, searching what is there already.
  PatternWatch(const Pattern& pattern, const std::string& bytes, size_t from);

  bool active() const { return pattern_ != nullptr; }
  // After bytes were added to `bytes` (the stream given at the start): true once a match
  // has been seen, here or before.
  bool update(const std::string& bytes);
  bool matched() const { return end_ != std::string::npos; }
  // The end of the first match in the stream, once matched().
  size_t end() const { return end_; }

 private:
  bool append_and_check(char byte);

  const Pattern* pattern_ = nullptr;
  size_t from_ = 0;
  size_t seen_ = 0;  // bytes of the stream looked at
  size_t end_ = std::string::npos;
  // A regex's newest bytes, from stream offset `tail_base_`, then one NUL: the NUL stands
  // for the byte not yet sent, so that $ sees no line end after the newest byte.
  std::string tail_;
  size_t tail_base_ = 0;
};

// A GPIO line of the board by the name the value change dump gives it ("led0",
// "gps_power", "cell_pulse", "mux_sel0", "accel_range", "sd_cs", "p0_5", ...).
struct BoardLine {
  unsigned port = 0;
  unsigned line = 0;
  std::string name;
  bool is_led = false;  // lit when low
};
bool find_board_line(const std::string& name, BoardLine& out);
// "lit"/"dark" for an LED, "high"/"low" otherwise.
std::string level_name(const BoardLine& line, bool level);

enum class PortId { kBt, kAux };
const char* port_name(PortId port);

struct CardFault {
  enum class Kind { kPowerCut, kWriteRejected, kReadError, kBusyForever, kClear };
  Kind kind = Kind::kClear;
  uint64_t after_writes = 0;      // kPowerCut: block writes still allowed
  std::optional<uint64_t> block;  // the others: one block, or every one
};

struct GpsSetting {
  std::string log;                 // NMEA log to replay
  std::optional<sim::GpsFix> fix;  // or a fixed position
};

struct Step {
  enum class Kind {
    kSend,
    kExpect,
    kFailOn,
    kDelay,
    kExpectLine,
    kExpectPulse,
    kSetAccel,
    kGps,
    kPortSend,
    kPortExpect,
    kCardRemove,
    kCardInsert,
    kCardFault,
    kReset,
  };
  Kind kind = Kind::kSend;
  std::string source;  // as written, for messages: "--expect UART0", "expect \"x\""
  int line = 0;        // line in the scenario file; 0 on the command line

  std::string text;      // send, port-send: escapes decoded
  Pattern pattern;       // expect, fail-on, port-expect
  sim::Picos time = 0;   // delay; timeout of expect, port-expect, expect-line, expect-pulse
  BoardLine board_line;  // expect-line, expect-pulse
  bool level = false;    // expect-line
  sim::Picos pulse_min = 0;
  sim::Picos pulse_max = std::numeric_limits<sim::Picos>::max();
  sim::Acceleration accel;  // set-accel
  GpsSetting gps;           // gps
  PortId port = PortId::kBt;
  uint32_t baud = 0;  // port-send: the port's rate from now on; 0 keeps it
  CardFault fault;    // card-fault
};

struct CardSetup {
  enum class Kind { kBlank, kImage, kNone };
  Kind kind = Kind::kBlank;
  std::string path;     // kImage
  bool create = false;  // kImage: a missing file is made (sparse, blank); else an error
};

// One of the multiplexer's plain ports: its rate towards the board and, on the command
// line, a host endpoint ("pty" or a FILE that receives what the board sends).
struct PortSetup {
  uint32_t baud = 115200;
  std::string endpoint;
};

struct BoardSetup {
  std::string image;  // empty: the firmware built with boardsim
  CardSetup card;
  std::optional<sim::Acceleration> accel;
  GpsSetting gps;
  PortSetup bt, aux;
  std::string vcd;  // value change dump of the GPIO lines
};

struct Scenario {
  std::string name;  // empty for the command line's
  std::string file;  // the scenario file, empty for the command line's
  int line = 0;
  BoardSetup setup;
  std::vector<Step> steps;
};

}  // namespace boardsim
