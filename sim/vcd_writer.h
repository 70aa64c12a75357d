// Writes the board's GPIO line changes as a value change dump (IEEE 1364 VCD), which
// GTKWave and PulseView open, with the model's own timestamps (1 ns resolution).
//
// Every line of port 0 (P0.0 to P0.31) and of port 1 (P1.16 to P1.31) is a one-bit wire.
// The lines the board wires to something carry its name (led0, gps_power, cell_pulse,
// mux_sel0, accel_range, sd_cs, ...); the others are named after the pin (p0_5).
// Times are those of the changes, so a dump of the same run is the same file.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "sim/gpio.h"
#include "sim/state.h"

namespace sim {

class VcdWriter {
 public:
  struct Signal {
    uint8_t port;
    uint8_t line;
    std::string name;
    std::string id;  // VCD identifier code
  };

  // Writes the header and the levels at the present time to `out`, then every change.
  VcdWriter(Gpio& gpio, Clock& clock, std::ostream& out);
  ~VcdWriter();
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

  const std::vector<Signal>& signals() const { return signals_; }
  uint64_t changes_written() const { return changes_; }
  void flush() { out_.flush(); }

  // The board's name of a line, or "" when nothing is wired to it.
  static std::string board_name(unsigned port, unsigned line);

  // The writer's place in the dump as state, with `dump`, the text written so far, which
  // the owner of the output keeps (the writer keeps no copy of what it wrote), so that a
  // run loaded from a snapshot file writes the same whole dump as the run it continues.
  void visit_state(StateVisitor& v, std::string& dump);

 private:
  void write_header();
  void write_change(const LineChange& change);
  void on_change(const LineChange& change);
  const Signal* find(unsigned port, unsigned line) const;

  std::ostream& out_;
  std::vector<Signal> signals_;
  // Shared with the GPIO listener, which the GPIO model never removes: once the writer
  // is gone the listener sees false and does nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool any_time_ = false;
  uint64_t last_ns_ = 0;
  uint64_t changes_ = 0;
  uint64_t start_ns_ = 0;
  uint32_t start_levels_[2] = {};
};

// A VcdWriter that owns its output file.
class VcdFile {
 public:
  VcdFile(Gpio& gpio, Clock& clock, const std::string& path);
  bool ok() const { return static_cast<bool>(file_); }
  // The file so far is the dump of a snapshot; loading starts the file again with it.
  void visit_state(StateVisitor& v);

 private:
  std::string path_;
  std::ofstream file_;
  VcdWriter writer_;
};

}  // namespace sim
