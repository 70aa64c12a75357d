// A cell module on multiplexer channel 1, switched by a power pulse on P0.13.
//
// Modelled: a high pulse on P0.13 at least `min_pulse` long switches the module on; the
// next such pulse switches it off (shorter pulses are ignored, the length is measured
// when the line falls). When on, it takes AT command lines at 115200 baud, 8N1, ended by
// a carriage return: it echoes what it receives (E1, the modem default) and answers
// "\r\nOK\r\n" to "AT", "ATE0" and "ATE1" (which switch the echo) and "\r\nERROR\r\n" to
// any other non-empty line. Commands are matched without regard to case. Frames at
// another rate are garbage to it and are dropped. When off it neither answers nor
// echoes, and bytes sent to it are lost.
// Not modelled: the network, any command beyond those above, unsolicited result codes,
// the power-on time after the pulse (it answers at once), and the status line.
#pragma once

#include <cstdint>
#include <string>

#include "sim/clock.h"
#include "sim/gpio.h"
#include "sim/serial.h"
#include "sim/serial_source.h"
#include "sim/state.h"

namespace sim {

class CellModule : public SerialSink {
 public:
  static constexpr uint32_t kBaud = 115200;
  static constexpr unsigned kPulsePort = 0;
  static constexpr unsigned kPulseLine = 13;  // P0.13
  static constexpr Picos kDefaultMinPulse = 250 * kPicosPerMilli;
  static constexpr size_t kMaxLine = 256;

  CellModule(Clock& clock, Gpio& gpio);

  void set_line(SerialSink* line) { tx_.set_sink(line); }
  void set_min_pulse(Picos t) { min_pulse_ = t; }

  // Board reset: the module loses its supply-side state and is off.
  void reset();
  // Saves or loads the model's state (sim/state.h), its pending event included.
  void visit_state(StateVisitor& v);

  bool on() const { return on_; }
  // Length of the last complete high pulse on P0.13 (whether it switched or not).
  Picos last_pulse() const { return last_pulse_; }
  uint64_t dropped_frames() const { return dropped_; }

  void receive_frame(const SerialFrame& frame) override;

 private:
  void on_line_change(const LineChange& change);
  void execute(const std::string& command);

  SerialSource tx_;
  Picos min_pulse_ = kDefaultMinPulse;
  bool pulse_high_ = false;
  Picos pulse_start_ = 0;
  Picos last_pulse_ = 0;
  bool on_ = false;
  bool echo_ = true;
  std::string line_;
  uint64_t dropped_ = 0;
};

}  // namespace sim
