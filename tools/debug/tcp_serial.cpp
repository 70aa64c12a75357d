#include "tcp_serial.h"

namespace debug {

TcpSerial::TcpSerial(sim::Clock& clock, std::string what)
    : clock_(clock), what_(std::move(what)), bit_time_([] { return sim::bit_time_for_baud(kDefaultBaud); }) {
  endpoint_.on_data([this](const uint8_t* d, size_t n) { on_data(d, n); });
}

TcpSerial::~TcpSerial() {
  if (in_flight_) clock_.cancel(event_);
}

bool TcpSerial::listen(uint16_t port, std::string& error) {
  return endpoint_.listen(TcpEndpoint::kLoopback, port, what_, error);
}

void TcpSerial::receive_frame(const sim::SerialFrame& frame) { endpoint_.send(&frame.data, 1); }

void TcpSerial::on_data(const uint8_t* data, size_t length) {
  if (!receiver_) return;
  pending_.insert(pending_.end(), data, data + length);
  if (!in_flight_) start_next_frame();
}

void TcpSerial::start_next_frame() {
  if (pending_.empty()) {
    in_flight_ = false;
    return;
  }
  sim::SerialFrame frame;
  frame.data = pending_.front();
  frame.bit_time = bit_time_();
  pending_.pop_front();
  in_flight_ = true;
  // Delivered when its stop bit has gone out, one frame time from now.
  event_ = clock_.schedule_in(frame.frame_time(), [this, frame] {
    in_flight_ = false;
    if (receiver_) receiver_->receive_frame(frame);
    start_next_frame();
  });
}

}  // namespace debug
