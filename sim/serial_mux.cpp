/*
 * Routes each frame by the select lines, which are read afresh every time, so no current channel
 * is stored. The UART's frames enter through receive_frame, a device's through its DeviceLine,
 * which adds the channel number. A frame with nobody connected at the other end is dropped and
 * counted.
 */
#include "sim/serial_mux.h"

namespace sim {

SerialMux::SerialMux(Gpio& gpio) : gpio_(gpio) {
  for (unsigned c = 0; c < kChannels; ++c) {
    inputs_[c].mux = this;
    inputs_[c].channel = c;
  }
}

void SerialMux::connect_device(unsigned channel, SerialSink* device) {
  if (channel < kChannels) devices_[channel] = device;
}

// P1.22 low and P0.16 high give 0 | 2, channel 2.
unsigned SerialMux::selected() const {
  return (gpio_.level(kSelect0Port, kSelect0Line) ? 1u : 0u) |
         (gpio_.level(kSelect1Port, kSelect1Line) ? 2u : 0u);
}

void SerialMux::receive_frame(const SerialFrame& frame) {
  SerialSink* device = devices_[selected()];
  if (device) {
    device->receive_frame(frame);
  } else {
    ++lost_to_devices_;
  }
}

void SerialMux::from_device(unsigned channel, const SerialFrame& frame) {
  if (channel == selected() && uart_) {
    uart_->receive_frame(frame);
  } else {
    ++lost_from_devices_;
  }
}

void SerialMux::visit_state(StateVisitor& v) {
  // The channel follows the select lines (GPIO state); only the counters are its own.
  StateSection s(v, "mux", 1);
  v.field("lost_to_devices", lost_to_devices_);
  v.field("lost_from_devices", lost_from_devices_);
}

}  // namespace sim
