// The board's four-way serial multiplexer between UART1 and its devices.
//
// Select bit 0 is P1.22, bit 1 is P0.16: channel 0 the GPS receiver, 1 the cell module,
// 2 the Bluetooth port, 3 the auxiliary port. A frame from UART1 goes to the device
// selected when the frame arrives; a frame from a device reaches UART1's receiver only
// while that device is selected. Frames to or from an unselected device are lost, as on
// the board (the switch simply does not connect them).
// Not modelled: switching glitches (a frame on the line while the selects change arrives
// whole or not at all), the modem-control lines.
#pragma once

#include <array>
#include <cstdint>

#include "sim/gpio.h"
#include "sim/serial.h"
#include "sim/state.h"

namespace sim {

class SerialMux : public SerialSink {
 public:
  static constexpr unsigned kChannels = 4;
  static constexpr unsigned kSelect0Port = 1, kSelect0Line = 22;  // P1.22
  static constexpr unsigned kSelect1Port = 0, kSelect1Line = 16;  // P0.16

  explicit SerialMux(Gpio& gpio);

  // The device on `channel` (its input).
  void connect_device(unsigned channel, SerialSink* device);
  // UART1's receiver.
  void set_uart_receiver(SerialSink* uart) { uart_ = uart; }
  // The line a device on `channel` transmits into.
  SerialSink& device_line(unsigned channel) { return inputs_[channel]; }

  unsigned selected() const;
  // Saves or loads the model's state (sim/state.h), its pending event included.
  void visit_state(StateVisitor& v);

  // From UART1's transmitter.
  void receive_frame(const SerialFrame& frame) override;

  uint64_t lost_to_devices() const { return lost_to_devices_; }
  uint64_t lost_from_devices() const { return lost_from_devices_; }

 private:
  class DeviceLine : public SerialSink {
   public:
    void receive_frame(const SerialFrame& frame) override { mux->from_device(channel, frame); }
    SerialMux* mux = nullptr;
    unsigned channel = 0;
  };
  void from_device(unsigned channel, const SerialFrame& frame);

  Gpio& gpio_;
  SerialSink* uart_ = nullptr;
  std::array<SerialSink*, kChannels> devices_{};
  std::array<DeviceLine, kChannels> inputs_;
  uint64_t lost_to_devices_ = 0;
  uint64_t lost_from_devices_ = 0;
};

}  // namespace sim
