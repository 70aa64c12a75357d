// boardsim's options for the devices on the board and the line trace: the
// accelerometer's acceleration, the GPS receiver's NMEA log, the Bluetooth and
// auxiliary ports on a pseudo-terminal or a file, and the value change dump of the GPIO
// lines.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "sim/accelerometer.h"
#include "sim/board.h"
#include "sim/serial_port.h"
#include "sim/vcd_writer.h"

namespace boardsim {

struct DeviceOptions {
  std::string accel;     // "X,Y,Z" in g; empty: lying flat (0, 0, +1)
  std::string gps_nmea;  // NMEA log to replay; empty: a fixed position
  std::string vcd;       // value change dump of the GPIO lines; empty: none
};

void register_device_options(CLI::App& app, DeviceOptions& options);

// "X,Y,Z" with three decimal numbers; false for anything else.
bool parse_acceleration(const std::string& text, sim::Acceleration& out);

// Whether a --bt/--aux value names a host endpoint of this kind ("pty" or a file), as
// opposed to a socket ("tcp:PORT"), which the debugging bench serves.
bool is_host_port_spec(const std::string& spec);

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

  // `spec` is "pty" or a file name. False with the reason in `error`.
  bool open(const std::string& spec, std::string& error);
  const std::string& path() const { return path_; }

 private:
  void to_host(uint8_t byte);
  void poll();

  sim::Clock& clock_;
  sim::SerialPort& port_;
  std::unique_ptr<Pty> pty_;
  std::FILE* file_ = nullptr;
  std::string path_;
  sim::Clock::EventId poll_event_ = 0;
};

// Applies the device options to a board and holds what must live as long as the run
// (the dump file, the host ports).
class DeviceBench {
 public:
  explicit DeviceBench(sim::Board& board);
  ~DeviceBench();

  // `bt` and `aux` are the --bt and --aux values; only host endpoints are taken here.
  bool start(const DeviceOptions& options, const std::string& bt, const std::string& aux,
             std::string& error);

 private:
  sim::Board& board_;
  std::unique_ptr<sim::VcdFile> vcd_;
  std::unique_ptr<HostPort> bt_, aux_;
};

}  // namespace boardsim
