/*
 * Sends queued bytes through a chain of clock events: send starts the first frame, start_next
 * schedules its end, and deliver starts the next one before handing the finished frame to the
 * sink. At most one event is pending, and event_ is 0 when there is none.
 */
#include "sim/serial_source.h"

namespace sim {

SerialSource::SerialSource(Clock& clock, SerialSink* sink, Picos bit_time)
    : clock_(clock), sink_(sink), bit_time_(bit_time) {}

SerialSource::~SerialSource() {
  if (event_) clock_.cancel(event_);
}

void SerialSource::set_bit_time(Picos bit_time) {
  bit_time_ = bit_time;
  // next_format prefers the function, so the fixed rate counts only once it is gone.
  format_fn_ = nullptr;
}

void SerialSource::set_bit_time(std::function<Picos()> bit_time) {
  format_fn_ = [this, rate = std::move(bit_time)] {
    SerialFrame f = format_;
    f.bit_time = rate();
    return f;
  };
}

void SerialSource::send(uint8_t byte) {
  queue_.push_back(byte);
  if (!in_flight_) start_next();
}

void SerialSource::send(std::string_view bytes) {
  for (char c : bytes) send(static_cast<uint8_t>(c));
}

SerialFrame SerialSource::next_format() const {
  if (format_fn_) return format_fn_();
  SerialFrame f = format_;
  f.bit_time = bit_time_;
  return f;
}

Picos SerialSource::done_time() const {
  if (!in_flight_) return clock_.now();
  // Prices the queued bytes at the present format; a later rate change moves the result.
  return frame_end_ + queue_.size() * next_format().frame_time();
}

void SerialSource::clear() {
  queue_.clear();
  if (event_) clock_.cancel(event_);
  event_ = 0;
  in_flight_ = false;
}

void SerialSource::start_next() {
  if (queue_.empty()) {
    in_flight_ = false;
    return;
  }
  frame_ = next_format();
  // Drops bits the frame cannot carry: with 7 data bits the mask is 0x7F, so 0xC1 goes out as
  // 0x41.
  frame_.data = static_cast<uint8_t>(queue_.front() & ((1u << frame_.data_bits) - 1));
  queue_.pop_front();
  in_flight_ = true;
  frame_end_ = clock_.now() + frame_.frame_time();
  event_ = clock_.schedule_at(frame_end_, [this] { deliver(); });
  if (on_start_) on_start_();
}

void SerialSource::deliver() {
  event_ = 0;
  // Copied because start_next overwrites frame_ when another byte waits.
  const SerialFrame frame = frame_;
  in_flight_ = false;
  // The next frame starts right after this stop bit, before the receiver reacts.
  start_next();
  if (sink_) sink_->receive_frame(frame);
}

void SerialSource::visit_state(StateVisitor& v) {
  // The rate and format are the owner's settings, not state.
  visit_bytes(v, "queue", queue_);
  v.field("in_flight", in_flight_);
  visit_frame(v, "frame", frame_);
  v.field("frame_end", frame_end_);
  clock_.visit_event(v, "event", event_, [this] { deliver(); });
}

}  // namespace sim
