/*
 * Turns finished scenario runs into output: lines on stderr, a JUnit XML file and a JSON file of
 * run figures. The two file writers walk the same list of reports, build the whole text in memory
 * and hand it to one helper that writes it in a single pass, so an error while writing is found in
 * one place. Text from scenarios and from the console goes through an escaping function for the
 * target format before it is inserted. check_writable is meant to be called before the runs, the
 * others after them.
 */
#include "results.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "console.h"

namespace boardsim {

namespace {

using Outcome = ScenarioResult::Outcome;

// Text for XML character data and attribute values. XML 1.0 allows no other control
// character than tab, line feed and carriage return, and the file is UTF-8: other
// control bytes and bytes from 0x80 up are written as \xNN.
std::string xml_text(const std::string& bytes) {
  // Works byte by byte, so a character of several UTF-8 bytes comes out as one escape for each
  // byte.
  std::string out;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\r':
        // Written as a character reference, since an XML parser turns a literal carriage return
        // into a line feed.
        out += "&#13;";
        break;
      case '\n':
      case '\t':
        out += ch;
        break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          out += escape_for_display(std::string(1, ch));
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char ch : text) {
    // Without the cast a byte from 0x80 up could be negative where char is signed, and would print
    // as eight hex digits that do not fit the buffer.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// Fixed notation with six decimals, so 0.5 gives 0.500000 and small values show no exponent.
std::string number(double value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f", value);
  return buf;
}

bool write_file(const std::string& path, const std::string& text, std::string& error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a full disk may show only here. The stream must be tested after
  // it; a failed open or write also leaves the stream failed, so one test covers all three.
  out.close();
  if (out) return true;
  error = "cannot write " + path + ": " + std::strerror(errno);
  return false;
}

// The time is UTC, written without a zone suffix.
std::string iso_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

}  // namespace

// Tries the path by opening it for appending. Whether the file exists has to be asked before that,
// because the open creates a missing file.
bool check_writable(const std::string& path, std::string& error) {
  // Appending leaves an existing file as it is until the report replaces it; a file
  // made only for the check goes again, so a run stopped before its report leaves none.
  const bool existed = access(path.c_str(), F_OK) == 0;
  std::ofstream out(path, std::ios::binary | std::ios::app);
  if (!out) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  out.close();
  if (!existed) std::remove(path.c_str());
  return true;
}

std::string report_name(const Scenario& scenario) {
  return scenario.name.empty() ? "command line" : scenario.name;
}

void print_result(const Scenario& scenario, const ScenarioResult& result, bool named) {
  // Pushes out console bytes still buffered for stdout, so that they come before this message when
  // both streams go to the same terminal.
  std::fflush(stdout);
  // Gives a prefix such as "boot.yaml:12: " that points to the scenario in its file, or nothing
  // for a scenario from the command line.
  const std::string where =
      scenario.file.empty() ? "" : scenario.file + ":" + std::to_string(scenario.line) + ": ";
  const std::string who = named ? "scenario \"" + report_name(scenario) + "\": " : "";
  if (result.outcome == Outcome::kPassed) {
    if (named)
      std::fprintf(stderr, "boardsim: %s%spassed (%.6f s emulated, %.3f s wall)\n", where.c_str(),
                   who.c_str(), result.stats.emulated_seconds, result.stats.wall_seconds);
    return;
  }
  std::fprintf(stderr, "boardsim: %s%s%s\n", where.c_str(), who.c_str(), result.message.c_str());
  // Other outcomes print only their message, without the console bytes.
  if (result.outcome == Outcome::kFailed || result.outcome == Outcome::kInterrupted)
    std::fprintf(stderr, "boardsim: last console bytes: \"%s\"\n", result.console_tail.c_str());
}

// The scenario pointer of each report must be set, also for one that did not run, as its name is
// still written.
bool write_junit(const std::string& path, const std::string& suite,
                 const std::vector<ScenarioReport>& reports, std::string& error) {
  size_t failures = 0, errors = 0, skipped = 0;
  double wall = 0;
  // The cases go into a stream of their own because the totals stand in the opening tags before
  // them and are known only after the loop.
  std::ostringstream cases;
  for (const ScenarioReport& r : reports) {
    const RunStats& s = r.result.stats;
    wall += s.wall_seconds;
    cases << "    <testcase name=\"" << xml_text(report_name(*r.scenario)) << "\" classname=\""
          << xml_text(suite) << "\" time=\"" << number(s.wall_seconds) << "\"";
    if (!r.scenario->file.empty())
      cases << " file=\"" << xml_text(r.scenario->file) << "\" line=\"" << r.scenario->line << "\"";
    cases << ">\n";
    // A skipped case is closed at once, without properties or console output.
    if (!r.ran) {
      ++skipped;
      cases << "      <skipped message=\"not run: the run was interrupted before it\"/>\n"
            << "    </testcase>\n";
      continue;
    }
    cases << "      <properties>\n"
          << "        <property name=\"emulated_seconds\" value=\"" << number(s.emulated_seconds)
          << "\"/>\n"
          << "        <property name=\"instructions\" value=\"" << s.instructions << "\"/>\n"
          << "      </properties>\n";
    const Outcome outcome = r.result.outcome;
    if (outcome != Outcome::kPassed) {
      // Only a failed step counts as a failure; every other outcome but a pass, an interruption
      // included, is an error.
      const char* element = outcome == Outcome::kFailed ? "failure" : "error";
      (outcome == Outcome::kFailed ? failures : errors)++;
      cases << "      <" << element << " message=\"" << xml_text(r.result.message) << "\" type=\""
            << to_string(outcome) << "\">" << xml_text(r.result.message)
            << "\nlast console bytes: \"" << xml_text(r.result.console_tail) << "\"</" << element
            << ">\n";
    }
    cases << "      <system-out>" << xml_text(r.result.console) << "</system-out>\n"
          << "    </testcase>\n";
  }
  std::ostringstream xml;
  // The tests figure includes the skipped cases: four reports with one failed and one not run give
  // tests 4, failures 1, errors 0, skipped 1. There is a single suite, so both elements carry the
  // same totals.
  const std::string counts = "tests=\"" + std::to_string(reports.size()) + "\" failures=\"" +
                             std::to_string(failures) + "\" errors=\"" + std::to_string(errors) +
                             "\" skipped=\"" + std::to_string(skipped) + "\" time=\"" +
                             number(wall) + "\"";
  xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<testsuites name=\"boardsim\" " << counts << ">\n"
      << "  <testsuite name=\"" << xml_text(suite) << "\" " << counts << " timestamp=\""
      << iso_timestamp() << "\">\n"
      << cases.str() << "  </testsuite>\n</testsuites>\n";
  return write_file(path, xml.str(), error);
}

bool write_stats_json(const std::string& path, const std::vector<ScenarioReport>& reports,
                      std::string& error) {
  std::ostringstream json;
  json << "{\"runs\": [";
  // Written before each record and changed to a comma only after the first one, so scenarios left
  // out leave no stray comma and an empty list is still valid JSON.
  const char* separator = "\n";
  for (const ScenarioReport& r : reports) {
    if (!r.ran) continue;
    const RunStats& s = r.result.stats;
    json << separator << "  {\"name\": " << json_string(report_name(*r.scenario));
    separator = ",\n";
    if (!r.scenario->steps.empty())
      json << ", \"result\": " << json_string(to_string(r.result.outcome));
    json << ", \"emulated_seconds\": " << number(s.emulated_seconds)
         << ", \"instructions\": " << s.instructions
         << ", \"wall_seconds\": " << number(s.wall_seconds) << ", \"emulated_per_wall\": "
         << number(s.wall_seconds > 0 ? s.emulated_seconds / s.wall_seconds : 0.0)
         << ", \"card\": {\"commands\": {";
    const char* comma = "";
    // The index is the command number and zero counts are left out: one at index 0 and three at
    // index 17 give "CMD0": 1, "CMD17": 3.
    for (size_t index = 0; index < s.card.commands.size(); ++index) {
      if (!s.card.commands[index]) continue;
      json << comma << "\"CMD" << index << "\": " << s.card.commands[index];
      comma = ", ";
    }
    json << "}, \"blocks_read\": " << s.card.blocks_read
         << ", \"blocks_written\": " << s.card.blocks_written
         << ", \"spi_bytes\": " << s.card.spi_bytes << "}}";
  }
  json << "\n]}\n";
  return write_file(path, json.str(), error);
}

}  // namespace boardsim
