// A serial port of the board on a raw TCP socket (loopback only, one client at a time,
// no telnet negotiation): what the UART transmits goes to the client byte for byte, and
// what the client sends reaches the UART's receiver at the line rate, one frame per
// frame time of emulated time, as a terminal on the real port would send it.
//
// Bytes typed while no receiver is wired, or while no client is connected, are not
// kept; received bytes wait in an unbounded queue (the client cannot outrun emulated
// time by more than its own typing).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "sim/clock.h"
#include "sim/serial.h"
#include "tcp_endpoint.h"

namespace debug {

class TcpSerial : public sim::SerialSink {
 public:
  static constexpr uint32_t kDefaultBaud = 115200;

  // `what` names the port in messages ("console", "bt", "aux").
  TcpSerial(sim::Clock& clock, std::string what);
  ~TcpSerial() override;

  bool listen(uint16_t port, std::string& error);
  uint16_t port() const { return endpoint_.port(); }
  bool connected() const { return endpoint_.connected(); }

  // Where received bytes go (the UART's receive side).
  void set_receiver(sim::SerialSink* receiver) { receiver_ = receiver; }
  // The bit time of frames sent to the receiver; by default that of 115200 baud.
  void set_bit_time(std::function<sim::Picos()> bit_time) { bit_time_ = std::move(bit_time); }

  // Frames the UART transmitted: to the client.
  void receive_frame(const sim::SerialFrame& frame) override;

  // Socket work: accept a client, take its bytes. Waits up to `timeout_ms`.
  bool poll(int timeout_ms) { return endpoint_.poll(timeout_ms); }
  // Bytes received from the client that have not yet reached the UART.
  size_t pending() const { return pending_.size() + (in_flight_ ? 1 : 0); }

  TcpEndpoint& endpoint() { return endpoint_; }

 private:
  void on_data(const uint8_t* data, size_t length);
  void start_next_frame();

  sim::Clock& clock_;
  std::string what_;
  TcpEndpoint endpoint_;
  sim::SerialSink* receiver_ = nullptr;
  std::function<sim::Picos()> bit_time_;
  std::deque<uint8_t> pending_;
  bool in_flight_ = false;
  sim::Clock::EventId event_ = 0;
};

}  // namespace debug
