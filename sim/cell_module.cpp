/*
 * Turns edges on the pulse line into on/off switching, and received serial frames into command
 * lines answered through tx_. Frames are dropped while the module is off, so a long enough pulse
 * must come before any command.
 */
#include "sim/cell_module.h"

#include <cctype>

namespace sim {

CellModule::CellModule(Clock& clock, Gpio& gpio) : tx_(clock, nullptr, bit_time_for_baud(kBaud)) {
  gpio.add_listener([this](const LineChange& c) { on_line_change(c); });
}

void CellModule::on_line_change(const LineChange& change) {
  if (change.port != kPulsePort || change.line != kPulseLine) return;
  if (change.level) {
    pulse_high_ = true;
    pulse_start_ = change.time;
    return;
  }
  // A fall whose rise was not seen, as after reset() in mid-pulse, has no start time and switches
  // nothing.
  if (!pulse_high_) return;
  pulse_high_ = false;
  last_pulse_ = change.time - pulse_start_;
  // last_pulse_ is already stored, so a pulse too short to switch can still be read back.
  if (last_pulse_ < min_pulse_) return;
  on_ = !on_;
  if (!on_) {
    tx_.clear();
  }
  line_.clear();
  echo_ = true;
}

void CellModule::reset() {
  on_ = false;
  pulse_high_ = false;
  echo_ = true;
  line_.clear();
  tx_.clear();
}

void CellModule::receive_frame(const SerialFrame& frame) {
  if (!on_ || !rates_match(frame.bit_time, bit_time_for_baud(kBaud))) {
    ++dropped_;
    return;
  }
  const char c = static_cast<char>(frame.data);
  // The echo is sent before the command runs, so the carriage return precedes the answer, and the
  // one that ends ATE0 is still echoed.
  if (echo_) tx_.send(frame.data);
  if (c == '\r') {
    std::string command;
    command.swap(line_);
    execute(command);
  } else if (c == '\n') {
    // A line feed after the carriage return ends nothing.
  } else if (c == '\b' || c == 0x7F) {
    if (!line_.empty()) line_.pop_back();
  } else if (line_.size() < kMaxLine) {
    // Characters beyond kMaxLine are echoed but not stored.
    line_ += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
}

void CellModule::execute(const std::string& command) {
  if (command.empty()) return;
  if (command == "AT") {
    tx_.send("\r\nOK\r\n");
  } else if (command == "ATE0" || command == "ATE1") {
    echo_ = command == "ATE1";
    tx_.send("\r\nOK\r\n");
  } else {
    tx_.send("\r\nERROR\r\n");
  }
}

void CellModule::visit_state(StateVisitor& v) {
  StateSection s(v, "cell", 1);
  v.field("pulse_high", pulse_high_);
  v.field("pulse_start", pulse_start_);
  v.field("last_pulse", last_pulse_);
  v.field("on", on_);
  v.field("echo", echo_);
  v.text("line", line_);
  v.field("dropped", dropped_);
  tx_.visit_state(v);
}

}  // namespace sim
