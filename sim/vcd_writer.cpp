/*
 * Writes the levels of the board's GPIO lines as a value change dump, one single-bit wire per
 * line. The writer builds its signal table, records the start time and levels, writes the header
 * and only then listens for changes, so each change lands after the initial values. For a
 * snapshot, the file's whole text travels with the writer's bookkeeping, and loading rewrites the
 * file so that later changes continue from it.
 */
#include "sim/vcd_writer.h"

#include <iterator>

namespace sim {

namespace {

// Printable VCD identifier codes: '!' to '~' in base 94.
std::string identifier(unsigned n) {
  // The lowest digit comes first: 0 gives "!", 93 gives "~", and 94 gives "!" followed by a double
  // quote. The do loop makes sure that 0 still yields one character.
  std::string id;
  do {
    id += static_cast<char>('!' + n % 94);
    n /= 94;
  } while (n);
  return id;
}

// Rounds down, so 1999 ps becomes 1 ns.
uint64_t to_ns(Picos t) { return t / kPicosPerNano; }

}  // namespace

// An empty result means the line has no board name, and the constructor falls back to one such as
// p0_2.
std::string VcdWriter::board_name(unsigned port, unsigned line) {
  if (port == 0) {
    switch (line) {
      case 0:
        return "uart0_txd";
      case 1:
        return "uart0_rxd";
      case 4:
        return "sck0";
      case 5:
        return "miso0";
      case 6:
        return "mosi0";
      case 7:
        return "sd_cs";
      case 8:
        return "uart1_txd";
      case 9:
        return "uart1_rxd";
      case 13:
        return "cell_pulse";
      case 16:
        return "mux_sel1";
      case 18:
        return "led0";
      case 19:
        return "led1";
      case 20:
        return "led2";
      case 21:
        return "gps_power";
      default:
        return "";
    }
  }
  switch (line) {
    case 17:
      return "accel_range";
    case 22:
      return "mux_sel0";
    default:
      return "";
  }
}

VcdWriter::VcdWriter(Gpio& gpio, Clock& clock, std::ostream& out) : out_(out) {
  for (unsigned port = 0; port < 2; ++port) {
    for (unsigned line = port == 0 ? 0 : 16; line < 32; ++line) {
      std::string name = board_name(port, line);
      if (name.empty()) name = "p" + std::to_string(port) + "_" + std::to_string(line);
      signals_.push_back({static_cast<uint8_t>(port), static_cast<uint8_t>(line), name,
                          identifier(static_cast<unsigned>(signals_.size()))});
    }
  }
  start_ns_ = to_ns(clock.now());
  start_levels_[0] = gpio.levels(0);
  start_levels_[1] = gpio.levels(1);
  write_header();
  // The listener keeps its own copy of alive_ and tests it before using `this`, so a change that
  // arrives after the writer is destroyed is ignored.
  gpio.add_listener([this, alive = alive_](const LineChange& c) {
    if (*alive) on_change(c);
  });
}

VcdWriter::~VcdWriter() {
  *alive_ = false;
  // The stream is still used here, so it must outlive the writer.
  out_.flush();
}

const VcdWriter::Signal* VcdWriter::find(unsigned port, unsigned line) const {
  for (const Signal& s : signals_) {
    if (s.port == port && s.line == line) return &s;
  }
  return nullptr;
}

void VcdWriter::write_header() {
  out_ << "$date emulated board $end\n"
       << "$version boardsim GPIO trace $end\n"
       << "$timescale 1 ns $end\n"
       << "$scope module board $end\n";
  for (const Signal& s : signals_) out_ << "$var wire 1 " << s.id << ' ' << s.name << " $end\n";
  out_ << "$upscope $end\n$enddefinitions $end\n";
  last_ns_ = start_ns_;
  out_ << '#' << last_ns_ << "\n$dumpvars\n";
  for (const Signal& s : signals_)
    out_ << (((start_levels_[s.port] >> s.line) & 1u) ? '1' : '0') << s.id << '\n';
  out_ << "$end\n";
  // The start time is already printed, so a change within that same nanosecond adds no second time
  // stamp.
  any_time_ = true;
  changes_ = 0;
}

void VcdWriter::visit_state(StateVisitor& v, std::string& dump) {
  StateSection s(v, "vcd", 2);
  if (s.version() < 2) return v.fail("a value change dump of an older snapshot format");
  v.field("start_ns", start_ns_);
  v.field("start_levels0", start_levels_[0]);
  v.field("start_levels1", start_levels_[1]);
  v.field("last_ns", last_ns_);
  v.field("any_time", any_time_);
  v.field("changes", changes_);
  v.text("dump", dump);
}

void VcdWriter::on_change(const LineChange& change) { write_change(change); }

void VcdWriter::write_change(const LineChange& change) {
  const Signal* s = find(change.port, change.line);
  if (!s) return;
  const uint64_t ns = to_ns(change.time);
  // A stamp is written only when time moves on: changes at 5200 ps and 5900 ps both go under #5,
  // in order of arrival.
  if (!any_time_ || ns > last_ns_) {
    out_ << '#' << ns << '\n';
    last_ns_ = ns;
    any_time_ = true;
  }
  out_ << (change.level ? '1' : '0') << s->id << '\n';
  ++changes_;
}

VcdFile::VcdFile(Gpio& gpio, Clock& clock, const std::string& path)
    : path_(path), file_(path, std::ios::binary | std::ios::trunc), writer_(gpio, clock, file_) {}

void VcdFile::visit_state(StateVisitor& v) {
  std::string dump;
  if (!v.loading()) {
    // The text is read back through a second stream, which would miss whatever is still buffered
    // in this one.
    file_.flush();
    std::ifstream in(path_, std::ios::binary);
    dump.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  writer_.visit_state(v, dump);
  if (!v.loading() || !v.ok()) return;
  file_.close();
  // Truncating drops the header written at construction, since `dump` brings its own. The stream
  // stays open at the end of the text, where the next change is appended.
  file_.open(path_, std::ios::binary | std::ios::trunc);
  file_ << dump;
}

}  // namespace sim
