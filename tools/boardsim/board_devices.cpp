#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "device_options.h"

namespace boardsim {

void register_device_options(CLI::App& app, DeviceOptions& o) {
  app.add_option("--accel", o.accel,
                 "Acceleration the accelerometer feels, in g, as X,Y,Z (default 0,0,1: the board "
                 "lying flat)")
      ->type_name("X,Y,Z");
  app.add_option("--gps-nmea", o.gps_nmea,
                 "NMEA log the GPS receiver replays, one second per group of sentences, from the "
                 "start when "
                 "it ends (default: a fixed position)")
      ->type_name("FILE");
  app.add_option(
         "--vcd", o.vcd,
         "Write every GPIO line change (LEDs, GPS power, cell pulse, multiplexer selects, "
         "sensitivity, "
         "card select) as a value change dump with emulated timestamps, for GTKWave or PulseView")
      ->type_name("FILE");
}

bool parse_acceleration(const std::string& text, sim::Acceleration& out) {
  double v[3];
  const char* p = text.c_str();
  for (int i = 0; i < 3; ++i) {
    char* end = nullptr;
    errno = 0;
    v[i] = std::strtod(p, &end);
    if (end == p || errno != 0) return false;
    p = end;
    if (i < 2) {
      if (*p != ',') return false;
      ++p;
    }
  }
  if (*p != '\0') return false;
  out = sim::Acceleration{v[0], v[1], v[2]};
  return true;
}

bool is_host_port_spec(const std::string& spec) {
  return !spec.empty() && spec.rfind("tcp:", 0) != 0;
}

HostPort::HostPort(sim::Clock& clock, sim::SerialPort& port) : clock_(clock), port_(port) {}

HostPort::~HostPort() {
  if (poll_event_ != 0) clock_.cancel(poll_event_);
  port_.set_receiver(nullptr);
  if (file_) std::fclose(file_);
}

bool HostPort::open(const std::string& spec, std::string& error) {
  if (spec == "pty") {
    pty_ = std::make_unique<Pty>();
    if (!pty_->ok()) {
      error = std::string("cannot open a pseudo-terminal for the ") + port_.name() + " port";
      return false;
    }
    const int flags = fcntl(pty_->master(), F_GETFL);
    if (flags >= 0) fcntl(pty_->master(), F_SETFL, flags | O_NONBLOCK);
    path_ = pty_->path();
    poll_event_ = clock_.schedule_in(kPollInterval, [this] { poll(); });
  } else {
    file_ = std::fopen(spec.c_str(), "wb");
    if (!file_) {
      error = "cannot open " + spec + ": " + std::strerror(errno);
      return false;
    }
    path_ = spec;
  }
  port_.set_receiver([this](uint8_t byte) { to_host(byte); });
  return true;
}

void HostPort::to_host(uint8_t byte) {
  if (file_) {
    std::fputc(byte, file_);
    std::fflush(file_);
  } else if (pty_) {
    // A terminal program that is not reading yet loses bytes, as a line would.
    if (::write(pty_->master(), &byte, 1) < 0) {
    }
  }
}

// The host's bytes go to the board at the port's rate; polled on the emulated clock so
// the run stays a function of emulated time and what the host typed.
void HostPort::poll() {
  poll_event_ = clock_.schedule_in(kPollInterval, [this] { poll(); });
  char buf[256];
  const ssize_t n = ::read(pty_->master(), buf, sizeof buf);
  if (n > 0) port_.send(std::string_view(buf, static_cast<size_t>(n)));
}

DeviceBench::DeviceBench(sim::Board& board) : board_(board) {}

DeviceBench::~DeviceBench() = default;

bool DeviceBench::start(const DeviceOptions& options, const std::string& bt, const std::string& aux,
                        std::string& error) {
  if (!options.accel.empty()) {
    sim::Acceleration a;
    if (!parse_acceleration(options.accel, a)) {
      error = "--accel needs X,Y,Z in g (for example 0,0,1), not '" + options.accel + "'";
      return false;
    }
    board_.accel.set_acceleration(a);
  }
  if (!options.gps_nmea.empty() && !board_.gps.load_log(options.gps_nmea)) {
    error = "--gps-nmea: cannot read NMEA sentences from " + options.gps_nmea;
    return false;
  }
  struct {
    const std::string& spec;
    sim::SerialPort& port;
    std::unique_ptr<HostPort>& host;
  } ports[] = {{bt, board_.bt, bt_}, {aux, board_.aux, aux_}};
  for (auto& p : ports) {
    if (!is_host_port_spec(p.spec)) continue;
    p.host = std::make_unique<HostPort>(board_.clock, p.port);
    if (!p.host->open(p.spec, error)) return false;
    if (p.spec == "pty") {
      std::fprintf(stderr, "boardsim: %s port (multiplexer channel %d) is on %s\n", p.port.name(),
                   &p.port == &board_.bt ? 2 : 3, p.host->path().c_str());
    }
  }
  if (!options.vcd.empty()) {
    vcd_ = std::make_unique<sim::VcdFile>(board_.gpio, board_.clock, options.vcd);
    if (!vcd_->ok()) {
      error = "cannot write the value change dump " + options.vcd;
      return false;
    }
  }
  return true;
}

}  // namespace boardsim
