// A plain serial port on the multiplexer (the Bluetooth and the auxiliary connector):
// what UART1 sends to it goes to a host-side receiver (a pseudo-terminal, a file, a
// test), and what the host side writes goes back to UART1 at the port's rate, 8N1.
// Not modelled: flow control (RTS/CTS), break conditions, line noise.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "sim/clock.h"
#include "sim/serial.h"
#include "sim/serial_source.h"
#include "sim/state.h"

namespace sim {

class SerialPort : public SerialSink {
 public:
  using Receiver = std::function<void(uint8_t)>;

  SerialPort(Clock& clock, const char* name, uint32_t baud = 115200);

  const char* name() const { return name_; }

  // The line towards the board (the multiplexer's input for this port).
  void set_line(SerialSink* line) { tx_.set_sink(line); }
  // Host side: bytes that arrive from the board.
  void set_receiver(Receiver receiver) { receiver_ = std::move(receiver); }
  // Host side: bytes for the board, paced at the port's rate.
  void send(std::string_view bytes) { tx_.send(bytes); }
  void set_baud(uint32_t baud) { tx_.set_bit_time(bit_time_for_baud(baud)); }
  bool idle() const { return tx_.idle(); }
  // Saves or loads the model's state (sim/state.h), its pending event included.
  void visit_state(StateVisitor& v);

  // From the board. Frames are taken whatever their rate: the host side has none.
  void receive_frame(const SerialFrame& frame) override;
  uint64_t received() const { return received_; }

 private:
  const char* name_;
  SerialSource tx_;
  Receiver receiver_;
  uint64_t received_ = 0;
};

}  // namespace sim
