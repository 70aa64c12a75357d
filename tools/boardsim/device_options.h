// boardsim's options for the devices on the board and the line trace: the
// accelerometer's acceleration, the GPS receiver's NMEA log, the Bluetooth and
// auxiliary ports on a pseudo-terminal or a file, and the value change dump of the GPIO
// lines; and the bench that applies a board set-up's devices to a board.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "scenario.h"
#include "sim/accelerometer.h"
#include "sim/board.h"
#include "sim/serial_port.h"
#include "sim/vcd_writer.h"

namespace CLI {
class App;
}  // namespace CLI

namespace boardsim {

struct DeviceOptions {
  std::string accel;     // "X,Y,Z" in g; empty: lying flat (0, 0, +1)
  std::string gps_nmea;  // NMEA log to replay; empty: a fixed position
  std::string vcd;       // value change dump of the GPIO lines; empty: none
};

void register_device_options(CLI::App& app, DeviceOptions& options);

// "X,Y,Z" with three finite decimal numbers; false for anything else.
bool parse_acceleration(const std::string& text, sim::Acceleration& out);
// Whether an acceleration is usable: every axis a finite number.
bool acceleration_is_finite(const sim::Acceleration& a);
// Whether `path` holds NMEA sentences the GPS receiver can replay.
bool check_gps_log(const std::string& path, std::string& error);

// Whether a --bt/--aux value names a host endpoint of this kind ("pty" or a file), as
// opposed to a socket ("tcp:PORT"), which the debugging bench serves.
bool is_host_endpoint(const std::string& endpoint);

class Pty;

// One of the multiplexer's plain ports on the host: a pseudo-terminal (both ways; its
// path goes to stderr) or a file (what the board sends to the port is written to it;
// nothing comes back). The pseudo-terminal is read every kPollInterval of emulated time.
class HostPort {
 public:
  static constexpr sim::Picos kPollInterval = 2 * sim::kPicosPerMilli;

  HostPort(sim::Clock& clock, sim::SerialPort& port);
  ~HostPort();
  HostPort(const HostPort&) = delete;
  HostPort& operator=(const HostPort&) = delete;

  // `endpoint` is "pty" or a file name. False with the reason in `error`.
  bool open(const std::string& endpoint, std::string& error);
  const std::string& path() const { return path_; }
  // A byte the board sent to the port.
  void to_host(uint8_t byte);

 private:
  void poll();

  sim::Clock& clock_;
  sim::SerialPort& port_;
  std::unique_ptr<Pty> pty_;
  std::FILE* file_ = nullptr;
  std::string path_;
  sim::Clock::EventId poll_event_ = 0;
};

// Applies the devices of a board set-up to a board (acceleration, GPS, the plain ports'
// rates and host endpoints, the line dump) and holds what must live as long as the run.
// What the board sends to each plain port is kept, for scenario steps.
class DeviceBench {
 public:
  explicit DeviceBench(sim::Board& board);
  ~DeviceBench();
  DeviceBench(const DeviceBench&) = delete;
  DeviceBench& operator=(const DeviceBench&) = delete;

  bool start(const BoardSetup& setup, std::string& error);
  // The value change dump so far, in snapshot files.
  void visit_state(sim::StateVisitor& v);
  // Everything the board sent to the port so far.
  const std::string& received(PortId port) const { return port == PortId::kBt ? bt_in_ : aux_in_; }
  sim::SerialPort& port(PortId port) { return port == PortId::kBt ? board_.bt : board_.aux; }
  // Called after every byte the board sends to a plain port (empty: nobody).
  void on_port_byte(std::function<void()> callback) { on_port_byte_ = std::move(callback); }
  // Puts a GPS setting on the receiver; false when its log cannot be read.
  bool set_gps(const GpsSetting& gps, std::string& error);

 private:
  sim::Board& board_;
  std::unique_ptr<sim::VcdFile> vcd_;
  std::unique_ptr<HostPort> bt_, aux_;
  std::string bt_in_, aux_in_;
  std::function<void()> on_port_byte_;
};

}  // namespace boardsim
