/*
 * Sends one set of NMEA sentences per second while a GPIO line keeps the receiver powered. The
 * Gpio listener leads to power_on(), which schedules the first send_set() after the start-up time;
 * send_set() then reschedules itself until power_off() cancels it. set_index_ counts the sets
 * since power-on or set_log() and serves both as the elapsed seconds for fix_set() and as the
 * place in a replayed log. next_ is the pending event, 0 when there is none, and an empty log_
 * selects the fixed position.
 */
#include "sim/gps_receiver.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace sim {

namespace {

// ddmm.mmmm (latitude) or dddmm.mmmm (longitude) and the hemisphere letter.
std::string nmea_angle(double degrees, bool longitude) {
  // The sign goes into the letter alone: 40.0650 prints as 4003.9000,N and -105.2097 as
  // 10512.5820,W.
  const char hemisphere = longitude ? (degrees < 0 ? 'W' : 'E') : (degrees < 0 ? 'S' : 'N');
  const double a = std::fabs(degrees);
  unsigned whole = static_cast<unsigned>(a);
  double minutes = (a - whole) * 60.0;
  // Round to four decimals first so 59.99995 does not print as 60.0000.
  long ten_thousandths = std::lround(minutes * 10000.0);
  // Sixty full minutes carry into the degrees: 9 degrees 59.99996 minutes becomes 10 degrees 0.
  if (ten_thousandths >= 600000) {
    ten_thousandths -= 600000;
    ++whole;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, longitude ? "%03u%02ld.%04ld,%c" : "%02u%02ld.%04ld,%c", whole,
                ten_thousandths / 10000, ten_thousandths % 10000, hemisphere);
  return buf;
}

bool leap(unsigned year) { return year % 4 == 0; }  // two-digit years 2000 to 2099

unsigned days_in_month(unsigned month, unsigned year) {
  static const unsigned days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The modulo keeps the index inside the table for a month outside 1 to 12.
  return month == 2 && leap(year) ? 29 : days[(month - 1) % 12];
}

}  // namespace

GpsReceiver::GpsReceiver(Clock& clock, Gpio& gpio)
    : clock_(clock), tx_(clock, nullptr, bit_time_for_baud(kBaud)) {
  // The listener keeps this pointer and Gpio has no call to remove it, so the receiver must live
  // as long as lines can change.
  gpio.add_listener([this](const LineChange& c) { on_line_change(c); });
}

GpsReceiver::~GpsReceiver() {
  // The scheduled callback uses this object, so it must not fire after the destructor.
  if (next_ != 0) clock_.cancel(next_);
}

std::string GpsReceiver::sentence(std::string_view body) {
  // The checksum leaves out the $ and the *: body "AB" gives 0x41 ^ 0x42 = 0x03 and so "$AB*03".
  uint8_t sum = 0;
  for (char c : body) sum ^= static_cast<uint8_t>(c);
  char tail[8];
  std::snprintf(tail, sizeof tail, "*%02X\r\n", sum);
  return "$" + std::string(body) + tail;
}

std::string GpsReceiver::fix_set(const GpsFix& fix, unsigned elapsed_seconds) {
  unsigned long total = fix.hour * 3600ul + fix.minute * 60ul + fix.second + elapsed_seconds;
  unsigned day = fix.day, month = fix.month, year = fix.year;
  // Each full day moves the date on by one. One second after 23:59:59 on 31 December of year 99,
  // total is 86400, which gives 00:00:00 on 1 January of year 00.
  for (; total >= 86400; total -= 86400) {
    if (++day > days_in_month(month, year)) {
      day = 1;
      if (++month > 12) {
        month = 1;
        year = (year + 1) % 100;
      }
    }
  }
  char time[16], date[8];
  std::snprintf(time, sizeof time, "%02lu%02lu%02lu.000", total / 3600, total / 60 % 60,
                total % 60);
  std::snprintf(date, sizeof date, "%02u%02u%02u", day, month, year);
  const std::string lat = nmea_angle(fix.latitude, false);
  const std::string lon = nmea_angle(fix.longitude, true);
  // GPGSA has twelve satellite slots, so a higher count is capped for all the sentences alike.
  const unsigned sats = fix.satellites > 12 ? 12 : fix.satellites;

  char buf[128];
  std::string out;
  std::snprintf(buf, sizeof buf, "GPGGA,%s,%s,%s,1,%02u,1.0,%.1f,M,-21.0,M,,0000", time,
                lat.c_str(), lon.c_str(), sats, fix.altitude_m);
  out += sentence(buf);

  std::string gsa = "GPGSA,A,3";
  for (unsigned i = 0; i < 12; ++i) {
    if (i < sats) {
      std::snprintf(buf, sizeof buf, ",%02u", i * 3 + 2);
      gsa += buf;
    } else {
      gsa += ",";
    }
  }
  gsa += ",1.8,1.0,1.5";
  out += sentence(gsa);

  // Up to four satellites per $GPGSV sentence.
  const unsigned gsv_count = sats == 0 ? 1 : (sats + 3) / 4;
  // Eight satellites take (8 + 3) / 4 = 2 sentences and nine take 3. With none, one sentence still
  // goes out, holding just the counts.
  for (unsigned n = 0; n < gsv_count; ++n) {
    std::snprintf(buf, sizeof buf, "GPGSV,%u,%u,%02u", gsv_count, n + 1, sats);
    std::string gsv = buf;
    for (unsigned i = n * 4; i < sats && i < n * 4 + 4; ++i) {
      // The first number, i * 3 + 2, repeats the one used in GPGSA, so both sentences name the
      // same satellites.
      std::snprintf(buf, sizeof buf, ",%02u,%02u,%03u,%02u", i * 3 + 2, 15 + i * 6, (i * 47) % 360,
                    30 + i % 15);
      gsv += buf;
    }
    out += sentence(gsv);
  }

  std::snprintf(buf, sizeof buf, "GPRMC,%s,A,%s,%s,0.00,0.00,%s,,,A", time, lat.c_str(),
                lon.c_str(), date);
  out += sentence(buf);
  return out;
}

void GpsReceiver::set_fix(const GpsFix& fix) {
  // set_index_ is not reset: a receiver that has sent 10 sets goes on at the new fix's time plus
  // 10 seconds.
  fix_ = fix;
  log_.clear();
  log_seconds_.clear();
}

bool GpsReceiver::set_log(std::string_view text) {
  std::vector<std::string> lines;
  std::vector<size_t> seconds;
  std::string first_type;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(pos, end - pos));
    pos = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line[0] != '$') continue;
    const std::string type = line.substr(0, line.find(','));
    if (first_type.empty()) first_type = type;
    // Types GGA, RMC, GGA, RMC give the starts 0 and 2, so each second holds two sentences.
    if (type == first_type) seconds.push_back(lines.size());
    lines.push_back(line + "\r\n");
  }
  if (lines.empty()) return false;
  log_ = std::move(lines);
  // The first sentence matches its own type, so log_seconds_ begins with 0 and is not empty while
  // log_ has sentences; the modulo in send_set() depends on that.
  log_seconds_ = std::move(seconds);
  set_index_ = 0;
  return true;
}

bool GpsReceiver::load_log(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // False means either that the file did not open or, from set_log(), that it held no sentence.
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  return set_log(text.str());
}

void GpsReceiver::on_line_change(const LineChange& change) {
  if (change.port != kPowerPort || change.line != kPowerLine) return;
  if (change.level) {
    power_on();
  } else {
    power_off();
  }
}

void GpsReceiver::power_on() {
  // A repeated call must not schedule a second chain of sets beside the one in next_.
  if (powered_) return;
  powered_ = true;
  set_index_ = 0;
  next_ = clock_.schedule_in(startup_, [this] { send_set(); });
}

void GpsReceiver::power_off() {
  if (!powered_) return;
  powered_ = false;
  if (next_ != 0) clock_.cancel(next_);
  // Zero marks that nothing is pending, which the destructor checks before it cancels.
  next_ = 0;
  tx_.clear();
}

void GpsReceiver::send_set() {
  next_ = clock_.schedule_in(kReportInterval, [this] { send_set(); });
  if (log_.empty()) {
    tx_.send(fix_set(fix_, set_index_));
  } else {
    // With five sentences and starts 0 and 3, set 0 sends sentences 0 to 2, set 1 sends 3 and 4,
    // and set 2 wraps round to the start.
    const size_t second = set_index_ % log_seconds_.size();
    const size_t begin = second == 0 ? 0 : log_seconds_[second];
    const size_t end = second + 1 < log_seconds_.size() ? log_seconds_[second + 1] : log_.size();
    for (size_t i = begin; i < end; ++i) tx_.send(log_[i]);
  }
  ++set_index_;
  ++sets_sent_;
}

void GpsReceiver::visit_state(StateVisitor& v) {
  // The position and log are settings; where the receiver is in them is state.
  StateSection s(v, "gps", 1);
  v.field("powered", powered_);
  v.field("set_index", set_index_);
  v.field("sets_sent", sets_sent_);
  v.field("ignored", ignored_);
  // The callback must stay the same as the one power_on() and send_set() schedule.
  clock_.visit_event(v, "next", next_, [this] { send_set(); });
  tx_.visit_state(v);
}

}  // namespace sim
