/*
 * Holds the text handling that scenarios are built on: durations to and from picoseconds, escapes,
 * patterns searched in console output, and names of board lines. The parsers return false on bad
 * input and leave the decision to the caller. Patterns hold either literal text or a regex and
 * offer two searches, one over the bytes from a position on and a cheaper one meant to be called
 * after each new byte.
 */
#include "scenario.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "sim/vcd_writer.h"

namespace boardsim {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Unit {
  const char* name;
  double seconds;
};
constexpr Unit kUnits[] = {{"ns", 1e-9}, {"us", 1e-6}, {"ms", 1e-3}, {"s", 1}, {"min", 60}};

}  // namespace

// Leaves out unchanged when it returns false. Half a second gives 500000000000.
bool seconds_to_picos(double seconds, sim::Picos& out) {
  if (!std::isfinite(seconds) || seconds < 0) return false;
  // The range is tested on the double before the cast, because casting a value that does not fit
  // is undefined behaviour.
  const double picos = std::round(seconds * static_cast<double>(sim::kPicosPerSecond));
  // 2^64: the first value that does not fit (every double below it converts exactly).
  if (picos >= 18446744073709551616.0) return false;
  out = static_cast<sim::Picos>(picos);
  return true;
}

// Splits the text after its leading digits and points and allows spaces before the unit. "1.5 ms"
// gives "1.5" and "ms", so 1500000000 picoseconds. A sign ends the number before it starts, so
// "-1s" is refused, and so is a number without a unit.
bool parse_duration(const std::string& text, sim::Picos& out, std::string& error) {
  const size_t digits = std::min(text.find_first_not_of("0123456789."), text.size());
  const std::string number = text.substr(0, digits);
  const std::string unit = text.substr(std::min(text.find_first_not_of(' ', digits), text.size()));
  char* end = nullptr;
  const double value = std::strtod(number.c_str(), &end);
  // The number may hold several points: for "1.2.3" strtod stops at the second one and the text is
  // refused.
  const bool number_ok = !number.empty() && *end == '\0';
  for (const Unit& u : kUnits) {
    if (unit != u.name || !number_ok) continue;
    // The number cannot be negative here, so being too long is the only reason left for this to
    // fail.
    if (!seconds_to_picos(value * u.seconds, out)) {
      error = "duration '" + text + "' is longer than the emulated clock counts (" +
              format_duration(std::numeric_limits<sim::Picos>::max()) + ")";
      return false;
    }
    return true;
  }
  error = "bad duration '" + text + "': a number and a unit (ns, us, ms, s, min), as 250ms or 2s";
  return false;
}

std::string format_duration(sim::Picos t) {
  char buf[48];
  if (t >= sim::kPicosPerSecond || t == 0)
    std::snprintf(buf, sizeof buf, "%g s", static_cast<double>(t) / sim::kPicosPerSecond);
  else if (t >= sim::kPicosPerMilli)
    std::snprintf(buf, sizeof buf, "%g ms", static_cast<double>(t) / sim::kPicosPerMilli);
  else if (t >= sim::kPicosPerMicro)
    std::snprintf(buf, sizeof buf, "%g us", static_cast<double>(t) / sim::kPicosPerMicro);
  else
    std::snprintf(buf, sizeof buf, "%g ns", static_cast<double>(t) / sim::kPicosPerNano);
  return buf;
}

// out is cleared first, so it must not be the same string as text. After a false return it holds
// the part decoded so far.
bool decode_escapes(const std::string& text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash at the very end has nothing to escape.
    if (++i >= text.size()) return false;
    switch (text[i]) {
      case 'r':
        out += '\r';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case '0':
        out += '\0';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'x': {
        // Exactly two hex digits are needed, and a missing one counts as a bad one. \x41 gives 4 *
        // 16 + 1 = 65, the letter A.
        const int hi = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
        const int lo = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// ---- Patterns -------------------------------------------------------------------------

Pattern Pattern::text(std::string text) {
  Pattern p;
  p.source_ = std::move(text);
  return p;
}

bool Pattern::regex(const std::string& source, Pattern& out, std::string& error) {
  try {
    // Compiled before the other fields are set, so a bad regex leaves out as it was.
    out.regex_ = std::regex(source, std::regex::ECMAScript | std::regex::multiline);
  } catch (const std::regex_error& e) {
    error = "bad regex /" + source + "/: " + e.what();
    return false;
  }
  out.is_regex_ = true;
  out.source_ = source;
  return true;
}

std::string Pattern::describe() const {
  return is_regex_ ? "regex /" + source_ + "/" : "\"" + source_ + "\"";
}

// Returns the position just past the match, from which a later search can go on: "ok" in "boot ok"
// gives 7. npos means no match.
size_t Pattern::find_end(const std::string& bytes, size_t from) const {
  if (from > bytes.size()) return std::string::npos;
  if (!is_regex_) {
    const size_t at = bytes.find(source_, from);
    return at == std::string::npos ? at : at + source_.size();
  }
  std::smatch m;
  // A regex looks at no more than the last kRegexWindow bytes, which bounds the cost on a long
  // output; a match that starts before them is not found.
  const size_t start =
      std::max(from, bytes.size() > kRegexWindow ? bytes.size() - kRegexWindow : 0);
  // ^ and $ are console line starts and ends: at the start of the search the byte before
  // it counts, and the newest byte is no line end ($ matches only before a line feed).
  const auto flags =
      std::regex_constants::match_not_eol |
      (start > 0 ? std::regex_constants::match_prev_avail : std::regex_constants::match_default);
  if (!std::regex_search(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end(), m, regex_,
                         flags))
    return std::string::npos;
  // The match position counts from the start of the search, so start is added to get a position in
  // bytes.
  return start + static_cast<size_t>(m.position(0) + m.length(0));
}

// Has to be called after every byte added: for literal text it compares only the tail, so a match
// that ended earlier goes unseen.
size_t Pattern::end_of_new_match(const std::string& bytes, size_t from) const {
  if (!is_regex_) {
    // The size test makes the match begin at or after from, so text already used by an earlier
    // expect does not count again. It also keeps the subtraction below from wrapping.
    const bool at_end = bytes.size() >= from + source_.size() &&
                        bytes.compare(bytes.size() - source_.size(), source_.size(), source_) == 0;
    return at_end ? bytes.size() : std::string::npos;
  }
  // No match was there before the last byte, so any match now takes it in.
  return find_end(bytes, from);
}

// ---- Board lines ----------------------------------------------------------------------

bool find_board_line(const std::string& name, BoardLine& out) {
  for (unsigned port = 0; port < 2; ++port) {
    for (unsigned line = port == 0 ? 0 : 16; line < 32; ++line) {
      const std::string board = sim::VcdWriter::board_name(port, line);
      const std::string pin = "p" + std::to_string(port) + "_" + std::to_string(line);
      if (name != board && name != pin) continue;
      out.port = port;
      out.line = line;
      // Either spelling, the board's name or one like p0_21, gives the same name in out, with the
      // board's preferred.
      out.name = board.empty() ? pin : board;
      out.is_led = out.name.rfind("led", 0) == 0;
      return true;
    }
  }
  return false;
}

std::string level_name(const BoardLine& line, bool level) {
  // LED lines are active low: a high level means dark.
  if (line.is_led) return level ? "dark" : "lit";
  return level ? "high" : "low";
}

const char* port_name(PortId port) { return port == PortId::kBt ? "bt" : "aux"; }

}  // namespace boardsim
