// A serial transmitter: a queue of bytes sent onto a line one frame after another, each
// delivered to the SerialSink at the end of its frame, when its stop bit is out. The
// UARTs transmit through it, and so does every device and host endpoint that sends at a
// line rate (a terminal, the GPS receiver, the cell module, the plain serial ports).
//
// The first byte queued on an idle source starts at once and arrives one frame time
// later; further bytes follow back to back. The frame's shape and bit time are read when
// each frame starts, so a source can follow a rate or a format that changes (a UART's
// divisor and line control). Only the frame's data bits go onto the line. Bytes queued
// with no sink attached are delivered to nobody (lost, as on an open line) at their time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string_view>

#include "sim/clock.h"
#include "sim/serial.h"
#include "sim/state.h"

namespace sim {

class SerialSource {
 public:
  using Format = std::function<SerialFrame()>;

  SerialSource(Clock& clock, SerialSink* sink, Picos bit_time = bit_time_for_baud(115200));
  ~SerialSource();
  SerialSource(const SerialSource&) = delete;
  SerialSource& operator=(const SerialSource&) = delete;

  void set_sink(SerialSink* sink) { sink_ = sink; }
  void set_bit_time(Picos bit_time);
  // A rate that follows something else (for example another UART's programmed rate).
  void set_bit_time(std::function<Picos()> bit_time);
  // Frame shape other than 8N1 (the data and bit time of `format` are ignored).
  void set_format(const SerialFrame& format) { format_ = format; }
  // Shape and bit time both from elsewhere (a UART's line control and divisor), read as
  // each frame starts, its data ignored. It stands until set_bit_time(Picos) is called.
  void set_format(Format format) { format_fn_ = std::move(format); }
  // Called when a byte leaves the queue for the line (a UART's holding register empties).
  void on_frame_start(std::function<void()> started) { on_start_ = std::move(started); }

  void send(uint8_t byte);
  void send(std::string_view bytes);

  // Bytes not yet delivered, including the one on the line.
  size_t pending() const { return queue_.size() + (in_flight_ ? 1 : 0); }
  // Bytes waiting behind the one on the line.
  size_t queued() const { return queue_.size(); }
  bool sending() const { return in_flight_; }
  bool idle() const { return pending() == 0; }
  // Time at which the last queued byte arrives (now when idle).
  Picos done_time() const;
  // Drop what has not been delivered, the frame on the line too.
  void clear();
  // Drop the queued bytes; the frame on the line completes.
  void drop_queued() { queue_.clear(); }
  // Saves or loads the model's state (sim/state.h), its pending event included.
  void visit_state(StateVisitor& v);

 private:
  SerialFrame next_format() const;
  void start_next();
  void deliver();

  Clock& clock_;
  SerialSink* sink_;
  Picos bit_time_;
  SerialFrame format_{};
  Format format_fn_;
  std::function<void()> on_start_;
  std::deque<uint8_t> queue_;
  bool in_flight_ = false;
  SerialFrame frame_{};
  Picos frame_end_ = 0;
  Clock::EventId event_ = 0;
};

}  // namespace sim
