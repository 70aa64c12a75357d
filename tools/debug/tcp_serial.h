// A serial port of the board on a raw TCP socket (loopback only, one client at a time,
// no telnet negotiation). What the board transmits goes to the client byte for byte;
// what the client sends goes to the board through a paced source (sim::SerialSource
// for a UART, or a sim::SerialPort of the board), so it arrives at the line rate as
// from a terminal on the real port.
//
// Without a client, the board's output is dropped, as on an open line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "sim/serial.h"
#include "sim/serial_port.h"
#include "sim/serial_source.h"
#include "tcp_endpoint.h"

namespace debug {

class TcpSerial : public sim::SerialSink {
 public:
  using Input = std::function<void(std::string_view bytes)>;

  // `what` names the port in messages ("console", "bt", "aux").
  explicit TcpSerial(std::string what);

  bool listen(uint16_t port, std::string& error);
  uint16_t port() const { return endpoint_.port(); }
  bool connected() const { return endpoint_.connected(); }
  const std::string& what() const { return what_; }

  // The client's bytes go into `source` (whose sink is the UART's receiver).
  void feed(sim::SerialSource& source);
  // A port of the board that paces its own input (the Bluetooth and auxiliary ports):
  // its output goes to the client (through `via`, when given, which passes it on to this
  // port), the client's bytes go into it.
  void attach_port(sim::SerialPort& port, sim::SerialSink* via = nullptr);
  // Anything else that takes the client's bytes.
  void set_input(Input input) { input_ = std::move(input); }
  // A second taker of what the board transmits (for example a history of the output).
  void set_tee(sim::SerialSink* tee) { tee_ = tee; }

  // Frames the board transmitted: to the client (and the tee).
  void receive_frame(const sim::SerialFrame& frame) override;

  // Socket work: accept a client, take its bytes. Waits up to `timeout_ms`.
  bool poll(int timeout_ms) { return endpoint_.poll(timeout_ms); }
  TcpEndpoint& endpoint() { return endpoint_; }

 private:
  std::string what_;
  TcpEndpoint endpoint_;
  Input input_;
  sim::SerialSink* tee_ = nullptr;
};

}  // namespace debug
