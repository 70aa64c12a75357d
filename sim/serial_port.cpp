/*
 * Hands the board's frames to a host callback at once and paces the host's bytes through a
 * SerialSource.
 */
#include "sim/serial_port.h"

namespace sim {

SerialPort::SerialPort(Clock& clock, const char* name, uint32_t baud)
    : name_(name), tx_(clock, nullptr, bit_time_for_baud(baud)) {}

void SerialPort::receive_frame(const SerialFrame& frame) {
  // Counts bytes that find no receiver too.
  ++received_;
  if (receiver_) receiver_(frame.data);
}

void SerialPort::visit_state(StateVisitor& v) {
  StateSection s(v, name_, 1);
  tx_.visit_state(v);
  v.field("received", received_);
}

}  // namespace sim
