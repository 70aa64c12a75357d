#include "scenario.h"

#include <re2/re2.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// An expression compiled three ways: to search, and to test whether a match ends at the
// newest byte of a tail (before the NUL that follows it), or just before it when it is a
// line feed (a $ that waited for the line to end). The end-anchored forms let RE2 run
// its reverse automaton from the end, which stops as soon as no match can start further
// back.
struct Pattern::Compiled {
  explicit Compiled(const std::string& body)
      : search(body, options()),
        ends_at_newest(body + "\\x00\\z", options()),
        ends_before_newest(body + "\\n\\x00\\z", options()) {}
  static RE2::Options options() {
    RE2::Options o;
    o.set_log_errors(false);
    return o;
  }
  RE2 search, ends_at_newest, ends_before_newest;
};

namespace {

// Whether `re` matches the empty string somewhere: between any two kinds of neighbour
// (none, a word byte, another byte, a line feed), which is all its assertions look at.
bool matches_empty(const RE2& re) {
  const char* const neighbours[] = {"", "a", " ", "\n"};
  for (const char* before : neighbours) {
    for (const char* after : neighbours) {
      const std::string text = std::string(before) + after;
      const size_t at = std::strlen(before);
      if (re.Match(text, at, at, RE2::ANCHOR_BOTH, nullptr, 0)) return true;
    }
  }
  return false;
}

}  // namespace

Pattern Pattern::text(std::string text) {
  Pattern p;
  p.source_ = std::move(text);
  return p;
}

bool Pattern::regex(const std::string& source, Pattern& out, std::string& error) {
  // The expression alone first: a stray ')' must not close the group it goes into.
  const RE2 alone(source, Compiled::options());
  if (!alone.ok()) {
    error = "bad regex /" + source + "/: " + alone.error();
    return false;
  }
  // An unclosed \Q quotes to the end of the expression: close it before the group.
  const bool quoting = RE2(source + "\\E", Compiled::options()).ok();
  auto compiled = std::make_shared<const Compiled>("(?m:" + source + (quoting ? "\\E" : "") + ")");
  for (const RE2* re :
       {&compiled->search, &compiled->ends_at_newest, &compiled->ends_before_newest}) {
    if (!re->ok()) {
      error = "bad regex /" + source + "/: " + re->error();
      return false;
    }
  }
  if (matches_empty(compiled->search)) {
    error = "regex /" + source +
            "/ matches the empty string, so it would match before the board sends a byte; "
            "give it something to match";
    return false;
  }
  out.source_ = source;
  out.compiled_ = std::move(compiled);
  return true;
}

std::string Pattern::describe() const {
  return is_regex() ? "regex /" + source_ + "/" : "\"" + source_ + "\"";
}

PatternWatch::PatternWatch(const Pattern& pattern, const std::string& bytes, size_t from)
    : pattern_(&pattern), from_(from), seen_(std::max(from, bytes.size())) {
  if (from > bytes.size()) {  // nothing to search yet: the watch starts at `from`
    tail_base_ = from;
    tail_.assign(1, '\0');
    return;
  }
  const std::string& source = pattern.source_;
  if (!pattern.is_regex()) {
    const size_t at = bytes.find(source, from);
    if (at != std::string::npos) end_ = at + source.size();
    return;
  }
  // The window, with the byte before it for ^ and \b, and the NUL after the newest byte.
  const size_t start =
      std::max(from, bytes.size() > kRegexWindow ? bytes.size() - kRegexWindow : 0);
  tail_base_ = start > 0 ? start - 1 : 0;
  tail_.assign(bytes, tail_base_, std::string::npos);
  tail_ += '\0';
  re2::StringPiece match;
  if (pattern.compiled_->search.Match(tail_, start - tail_base_, tail_.size() - 1, RE2::UNANCHORED,
                                      &match, 1))
    end_ = tail_base_ + static_cast<size_t>(match.end() - tail_.data());
}

bool PatternWatch::update(const std::string& bytes) {
  if (!pattern_) return false;
  while (!matched() && seen_ < bytes.size()) {
    if (pattern_->is_regex()) {
      append_and_check(bytes[seen_++]);
      continue;
    }
    // A text: search the new bytes and the ones before them that a match can start in.
    const std::string& text = pattern_->source_;
    const size_t back = std::min(seen_ - from_, text.size() - 1);
    const size_t at = bytes.find(text, seen_ - back);
    seen_ = bytes.size();
    if (at != std::string::npos) end_ = at + text.size();
  }
  return matched();
}

bool PatternWatch::append_and_check(char byte) {
  if (tail_.size() > 2 * kRegexWindow + 1) {
    // Keep the window and the byte before it.
    const size_t drop = tail_.size() - 1 - (kRegexWindow + 1);
    tail_.erase(0, drop);
    tail_base_ += drop;
  }
  tail_.back() = byte;
  tail_ += '\0';
  const size_t newest_end = tail_base_ + tail_.size() - 1;  // stream offset after `byte`
  const size_t start = std::max(from_, newest_end > kRegexWindow ? newest_end - kRegexWindow : 0);
  const Pattern::Compiled& re = *pattern_->compiled_;
  const size_t at = start - tail_base_;
  if (byte == '\n' &&
      re.ends_before_newest.Match(tail_, at, tail_.size(), RE2::UNANCHORED, nullptr, 0)) {
    end_ = newest_end - 1;
  } else if (re.ends_at_newest.Match(tail_, at, tail_.size(), RE2::UNANCHORED, nullptr, 0)) {
    end_ = newest_end;
  }
  return matched();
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
