#include "sim/serial_source.h"

namespace sim {

SerialSource::SerialSource(Clock& clock, SerialSink* sink, Picos bit_time)
    : clock_(clock), sink_(sink), bit_time_(bit_time) {}

SerialSource::~SerialSource() {
  if (event_) clock_.cancel(event_);
}

void SerialSource::set_bit_time(Picos bit_time) {
  bit_time_ = bit_time;
  bit_time_fn_ = nullptr;
}

void SerialSource::send(uint8_t byte) {
  queue_.push_back(byte);
  if (!in_flight_) start_next();
}

void SerialSource::send(std::string_view bytes) {
  for (char c : bytes) send(static_cast<uint8_t>(c));
}

Picos SerialSource::done_time() const {
  if (!in_flight_) return clock_.now();
  SerialFrame next = format_;
  next.bit_time = current_bit_time();
  return frame_end_ + queue_.size() * next.frame_time();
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
  frame_ = format_;
  frame_.bit_time = current_bit_time();
  frame_.data = queue_.front();
  queue_.pop_front();
  in_flight_ = true;
  frame_end_ = clock_.now() + frame_.frame_time();
  event_ = clock_.schedule_at(frame_end_, [this] { deliver(); });
}

void SerialSource::deliver() {
  event_ = 0;
  const SerialFrame frame = frame_;
  in_flight_ = false;
  start_next();
  if (sink_) sink_->receive_frame(frame);
}

}  // namespace sim
