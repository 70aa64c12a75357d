/*
 * Client bytes go to the taker set last, since feed(), attach_port() and set_input() replace one
 * another, and transmitted frames go to the socket a byte at a time.
 */
#include "tcp_serial.h"

namespace debug {

TcpSerial::TcpSerial(std::string what) : what_(std::move(what)) {
  endpoint_.on_data([this](const uint8_t* d, size_t n) {
    if (input_) input_(std::string_view(reinterpret_cast<const char*>(d), n));
  });
}

bool TcpSerial::listen(uint16_t port, std::string& error) {
  return endpoint_.listen(TcpEndpoint::kLoopback, port, what_, error);
}

void TcpSerial::feed(sim::SerialSource& source) {
  input_ = [&source](std::string_view bytes) { source.send(bytes); };
}

void TcpSerial::attach_port(sim::SerialPort& port, sim::SerialSink* via) {
  input_ = [&port](std::string_view bytes) { port.send(bytes); };
  sim::SerialSink* out = via ? via : this;
  // With `via`, a byte reaches the socket only when that sink passes it on to receive_frame().
  port.set_receiver([out](uint8_t byte) {
    sim::SerialFrame frame;
    frame.data = byte;
    out->receive_frame(frame);
  });
}

void TcpSerial::receive_frame(const sim::SerialFrame& frame) {
  endpoint_.send(&frame.data, 1);
  if (tee_) tee_->receive_frame(frame);
}

}  // namespace debug
