// A serial line between a UART and a device, one character frame at a time.
//
// A frame carries its data bits and the bit time it was sent with, so a receiver
// running at another rate can tell: beyond the usual tolerance it reads garbage with a
// framing error, as a real receiver would. A frame is delivered when its stop bit has
// been sent, that is one frame time after the sender started it.
#pragma once

#include <cstdint>

#include "sim/clock.h"

namespace sim {

struct SerialFrame {
  uint8_t data = 0;
  Picos bit_time = 0;     // duration of one bit at the sender's rate
  uint8_t data_bits = 8;  // 5 to 8
  bool parity = false;    // a parity bit follows the data bits
  uint8_t stop_bits = 1;

  unsigned bits() const { return 1u + data_bits + (parity ? 1u : 0u) + stop_bits; }
  Picos frame_time() const { return bit_time * bits(); }
};

// Anything that takes frames off a line: a UART's receiver, a device's input, a
// host-side endpoint (terminal, pseudo-terminal, socket, file).
class SerialSink {
 public:
  virtual ~SerialSink() = default;
  virtual void receive_frame(const SerialFrame& frame) = 0;
};

// Bit time of a standard rate, for devices that send at a fixed rate.
inline constexpr Picos bit_time_for_baud(uint32_t baud) { return kPicosPerSecond / baud; }

// Whether a receiver with bit time `rx` samples a frame sent with bit time `tx`
// correctly: the accumulated error over a 10-bit frame must stay under half a bit,
// which allows a mismatch of a little under 5 %; real designs budget about 2 % per
// side, and so do we (3 % total).
inline constexpr bool rates_match(Picos tx, Picos rx) {
  const Picos diff = tx > rx ? tx - rx : rx - tx;
  return diff * 100 <= rx * 3;
}

}  // namespace sim
