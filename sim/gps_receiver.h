// A GPS receiver of the EM-408 kind on multiplexer channel 0, powered by P0.21.
//
// Modelled: power on P0.21 (high = on); a start-up time after power-on during which it
// says nothing; then, once a second, one set of NMEA 0183 sentences at 4800 baud, 8N1:
// either a fix at a fixed position ($GPGGA, $GPGSA, two $GPGSV, $GPRMC, with valid
// checksums and the UTC time advancing one second per set) or the sentences of an NMEA
// log replayed one second at a time (a second starts at each sentence of the same type as
// the log's first one; the log repeats when it ends). Power-off stops output at once.
// Not modelled: the receiver's input (SiRF binary and NMEA configuration sentences are
// ignored), its baud-rate changes, acquisition (the fix is there from the first set),
// movement, and the backup battery (every power-on is a start from cold with the same
// start-up time).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/clock.h"
#include "sim/gpio.h"
#include "sim/serial.h"
#include "sim/serial_source.h"
#include "sim/state.h"

namespace sim {

struct GpsFix {
  double latitude = 40.0650;     // degrees, north positive
  double longitude = -105.2097;  // degrees, east positive
  double altitude_m = 1655.0;
  unsigned satellites = 8;
  // UTC of the first set after power-on.
  unsigned hour = 12, minute = 0, second = 0;
  unsigned day = 22, month = 12, year = 26;  // two-digit year
};

class GpsReceiver : public SerialSink {
 public:
  static constexpr uint32_t kBaud = 4800;
  static constexpr unsigned kPowerPort = 0;
  static constexpr unsigned kPowerLine = 21;  // P0.21
  static constexpr Picos kDefaultStartup = kPicosPerSecond;
  static constexpr Picos kReportInterval = kPicosPerSecond;

  GpsReceiver(Clock& clock, Gpio& gpio);
  ~GpsReceiver() override;

  // The line it transmits into (the multiplexer's channel 0 input).
  void set_line(SerialSink* line) { tx_.set_sink(line); }

  // The fixed position; a replay of a log ends here, and the position is sent from the
  // next set on.
  void set_fix(const GpsFix& fix);
  const GpsFix& fix() const { return fix_; }
  void set_startup_time(Picos t) { startup_ = t; }
  // Replay these NMEA lines instead of the fixed position. False (and nothing changes)
  // when the text holds no sentence.
  bool set_log(std::string_view text);
  bool load_log(const std::string& path);

  // Board reset: the power line is low again.
  void reset() { power_off(); }
  // Saves or loads the model's state (sim/state.h), its pending event included.
  void visit_state(StateVisitor& v);

  bool powered() const { return powered_; }
  // Whether it replays a log rather than sending the fixed position.
  bool replaying_log() const { return !log_.empty(); }
  uint64_t sets_sent() const { return sets_sent_; }

  // Bytes from UART1: ignored.
  void receive_frame(const SerialFrame& frame) override {
    (void)frame;
    ++ignored_;
  }

  // "$" + body + "*" + two upper-case hex digits of the XOR of the body + CR LF.
  static std::string sentence(std::string_view body);
  // The set of sentences for `fix` at `elapsed_seconds` after its time.
  static std::string fix_set(const GpsFix& fix, unsigned elapsed_seconds);

 private:
  void on_line_change(const LineChange& change);
  void power_on();
  void power_off();
  void send_set();

  Clock& clock_;
  SerialSource tx_;
  GpsFix fix_;
  Picos startup_ = kDefaultStartup;
  std::vector<std::string> log_;     // sentences of the replayed log, CR LF ended
  std::vector<size_t> log_seconds_;  // index in log_ where each second starts
  bool powered_ = false;
  Clock::EventId next_ = 0;
  unsigned set_index_ = 0;
  uint64_t sets_sent_ = 0;
  uint64_t ignored_ = 0;
};

}  // namespace sim
