// Host bytes onto a serial line at the line rate: a queue of bytes delivered to a
// SerialSink one frame after another, each when its stop bit would be out, as a
// terminal or a device sending continuously at a fixed rate would deliver them.
//
// The first byte queued on an idle source starts at once and arrives one frame time
// later; further bytes follow back to back. The bit time is read when each frame
// starts, so a source can follow a rate that changes. Bytes queued with no sink
// attached are delivered to nobody (lost, as on an open line) at their time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string_view>

#include "sim/clock.h"
#include "sim/serial.h"

namespace sim {

class SerialSource {
 public:
  SerialSource(Clock& clock, SerialSink* sink, Picos bit_time = bit_time_for_baud(115200));
  ~SerialSource();
  SerialSource(const SerialSource&) = delete;
  SerialSource& operator=(const SerialSource&) = delete;

  void set_sink(SerialSink* sink) { sink_ = sink; }
  void set_bit_time(Picos bit_time);
  // A rate that follows something else (for example another UART's programmed rate).
  void set_bit_time(std::function<Picos()> bit_time) { bit_time_fn_ = std::move(bit_time); }
  // Frame shape other than 8N1 (the data and bit time of `format` are ignored).
  void set_format(const SerialFrame& format) { format_ = format; }

  void send(uint8_t byte);
  void send(std::string_view bytes);

  // Bytes not yet delivered, including the one on the line.
  size_t pending() const { return queue_.size() + (in_flight_ ? 1 : 0); }
  bool idle() const { return pending() == 0; }
  // Time at which the last queued byte arrives (now when idle).
  Picos done_time() const;
  // Drop what has not been delivered.
  void clear();

 private:
  Picos current_bit_time() const { return bit_time_fn_ ? bit_time_fn_() : bit_time_; }
  void start_next();
  void deliver();

  Clock& clock_;
  SerialSink* sink_;
  Picos bit_time_;
  std::function<Picos()> bit_time_fn_;
  SerialFrame format_{};
  std::deque<uint8_t> queue_;
  bool in_flight_ = false;
  SerialFrame frame_{};
  Picos frame_end_ = 0;
  Clock::EventId event_ = 0;
};

}  // namespace sim
