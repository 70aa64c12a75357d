/*
 * Connects a simulated board's two serial ports, GPS, accelerometer and value change dump to what
 * the user asked for. DeviceBench::start() applies the settings, opens a HostPort for each
 * endpoint that needs one and installs a receiver on both ports. Bytes from the board go through
 * that receiver into a buffer of the bench and on to the host; bytes typed at a pseudo-terminal
 * come back through HostPort::poll() on the emulated clock.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "device_options.h"

namespace boardsim {

bool acceleration_is_finite(const sim::Acceleration& a) {
  return std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(a.z);
}

// Takes exactly three comma-separated numbers: "0,0,1" gives {0, 0, 1}, while "0,0" fails at the
// missing second comma and "0,0,1x" at the trailing text. `out` is written only on success.
bool parse_acceleration(const std::string& text, sim::Acceleration& out) {
  double v[3];
  const char* p = text.c_str();
  for (int i = 0; i < 3; ++i) {
    char* end = nullptr;
    // strtod reports overflow only through errno and never clears it, so a stale value would
    // reject a good number. "1e999" fails here.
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
  const sim::Acceleration a{v[0], v[1], v[2]};
  // strtod reads "nan" and "inf" without an error, so they have to be caught here.
  if (!acceleration_is_finite(a)) return false;
  out = a;
  return true;
}

// Tries the log on a throwaway receiver with its own clock, so a path can be checked before there
// is a board.
bool check_gps_log(const std::string& path, std::string& error) {
  sim::Clock clock;
  sim::Gpio gpio{clock};
  sim::GpsReceiver receiver{clock, gpio};
  if (receiver.load_log(path)) return true;
  error = "cannot read NMEA sentences from " + path;
  return false;
}

bool is_host_endpoint(const std::string& endpoint) {
  return !endpoint.empty() && endpoint.rfind("tcp:", 0) != 0;
}

HostPort::HostPort(sim::Clock& clock, sim::SerialPort& port) : clock_(clock), port_(port) {}

HostPort::~HostPort() {
  // The pending event's callback holds `this`, so it must not outlive the port; 0 means nothing
  // was scheduled.
  if (poll_event_ != 0) clock_.cancel(poll_event_);
  if (file_) std::fclose(file_);
}

bool HostPort::open(const std::string& endpoint, std::string& error) {
  if (endpoint == "pty") {
    pty_ = std::make_unique<Pty>();
    if (!pty_->ok()) {
      error = std::string("cannot open a pseudo-terminal for the ") + port_.name() + " port";
      return false;
    }
    // Without O_NONBLOCK, a read with nothing typed would stall the whole emulation inside poll().
    const int flags = fcntl(pty_->master(), F_GETFL);
    if (flags >= 0) fcntl(pty_->master(), F_SETFL, flags | O_NONBLOCK);
    path_ = pty_->path();
    poll_event_ = clock_.schedule_in(kPollInterval, [this] { poll(); });
  } else {
    // A file endpoint is output only: an existing file is truncated and no poll is scheduled.
    file_ = std::fopen(endpoint.c_str(), "wb");
    if (!file_) {
      error = "cannot open " + endpoint + ": " + std::strerror(errno);
      return false;
    }
    path_ = endpoint;
  }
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
  // Keeps `poll_event_` on the pending event, the one the destructor cancels.
  poll_event_ = clock_.schedule_in(kPollInterval, [this] { poll(); });
  char buf[256];
  const ssize_t n = ::read(pty_->master(), buf, sizeof buf);
  if (n > 0) port_.send(std::string_view(buf, static_cast<size_t>(n)));
}

DeviceBench::DeviceBench(sim::Board& board) : board_(board) {}

// The receivers capture `this`, a raw HostPort pointer and a reference to a buffer, so they are
// detached before the members go.
DeviceBench::~DeviceBench() {
  board_.bt.set_receiver(nullptr);
  board_.aux.set_receiver(nullptr);
}

// The fix is applied before the log is loaded, so it stays in force even when the log fails.
bool DeviceBench::set_gps(const GpsSetting& gps, std::string& error) {
  if (gps.fix) board_.gps.set_fix(*gps.fix);
  if (!gps.log.empty() && !board_.gps.load_log(gps.log)) {
    error = "cannot read NMEA sentences from " + gps.log;
    return false;
  }
  return true;
}

bool DeviceBench::start(const BoardSetup& setup, std::string& error) {
  if (setup.accel) board_.accel.set_acceleration(*setup.accel);
  if (!set_gps(setup.gps, error)) return false;
  struct {
    const PortSetup& setup;
    sim::SerialPort& port;
    std::unique_ptr<HostPort>& host;
    std::string& received;
  } ports[] = {{setup.bt, board_.bt, bt_, bt_in_}, {setup.aux, board_.aux, aux_, aux_in_}};
  for (auto& p : ports) {
    p.port.set_baud(p.setup.baud);
    if (is_host_endpoint(p.setup.endpoint)) {
      p.host = std::make_unique<HostPort>(board_.clock, p.port);
      if (!p.host->open(p.setup.endpoint, error)) return false;
      if (p.setup.endpoint == "pty") {
        std::fprintf(stderr, "boardsim: %s port (multiplexer channel %d) is on %s\n", p.port.name(),
                     &p.port == &board_.bt ? 2 : 3, p.host->path().c_str());
      }
    }
    // Captured instead of `p`, which refers to an array local to start(); the HostPort and the
    // buffer belong to the bench.
    HostPort* host = p.host.get();
    std::string& received = p.received;
    p.port.set_receiver([this, host, &received](uint8_t byte) {
      received += static_cast<char>(byte);
      if (host) host->to_host(byte);
      if (on_port_byte_) on_port_byte_();
    });
  }
  if (!setup.vcd.empty()) {
    vcd_ = std::make_unique<sim::VcdFile>(board_.gpio, board_.clock, setup.vcd);
    if (!vcd_->ok()) {
      error = "cannot write the value change dump " + setup.vcd;
      return false;
    }
  }
  return true;
}

void DeviceBench::visit_state(sim::StateVisitor& v) {
  sim::StateSection s(v, "devices", 1);
  bool has_vcd = vcd_ && v.portable();
  const bool wanted = vcd_ != nullptr;
  v.field("has_vcd", has_vcd);
  if (!v.loading() || !v.ok()) {
    if (has_vcd) vcd_->visit_state(v);
    return;
  }
  // `has_vcd` now holds the snapshot's answer and `wanted` this run's, so a dump can't be
  // continued without a file to write to.
  if (has_vcd && !wanted) return v.fail("the snapshot continues a value change dump: give --vcd");
  // A dump from a snapshot without one starts where the snapshot does.
  if (has_vcd) vcd_->visit_state(v);
}

}  // namespace boardsim
