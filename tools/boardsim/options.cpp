#include "options.h"

#include <cstdlib>

namespace boardsim {

namespace {
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool decode_escapes(const std::string& text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\') {
      out += c;
      continue;
    }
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

void register_options(CLI::App& app, Options& options) {
  app.description(
      "Boots a firmware image on the emulated board. By default UART0 is this terminal: keys go to "
      "the "
      "board at 115200 baud, the board's output comes to stdout; Ctrl-] quits and restores the "
      "terminal.");
  app.add_option("IMAGE", options.image,
                 "ELF image to run (default: the firmware built with boardsim)");
  app.add_flag(
      "--pty", options.pty,
      "Put UART0 on a pseudo-terminal and print its path (for example: picocom -b 115200 PATH); "
      "Ctrl-C quits");
  app.add_option(
         "--send",
         "Scenario step: send TEXT to UART0 at the line rate (escapes \\r \\n \\t \\\\ \\xNN)")
      ->type_name("TEXT")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
  app.add_option(
         "--expect",
         "Scenario step: wait until TEXT has appeared in the console output since the previous "
         "expect (same escapes)")
      ->type_name("TEXT")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
  app.add_option("--timeout",
                 "Scenario step: emulated seconds allowed for each later --expect (default 10)")
      ->type_name("SECONDS")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
  app.add_option("--time-limit", options.time_limit,
                 "Stop after this many emulated seconds (default: none)")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--stats", options.stats,
               "At exit print on stderr: emulated time, instructions executed, wall time, "
               "emulated/wall ratio, "
               "and the SD card's commands by index, blocks read and written, and SPI bytes");
  auto* card =
      app.add_option("--card", options.card,
                     "SD card image (created as a sparse 1 GiB file when missing; written as the "
                     "card is written). Default: a blank 1 GiB card in memory")
          ->type_name("FILE");
  app.add_flag("--no-card", options.no_card, "Run with the card slot empty")->excludes(card);
  app.add_flag("--no-idle-skip", options.no_idle_skip,
               "Emulate polling loops instruction by instruction instead of skipping to the next "
               "device event");
  register_debug_options(app, options.debug);
  register_device_options(app, options.devices);
  app.footer(
      "Scenario steps run in the order given. With steps, boardsim exits 0 when the last step is "
      "done and 1 "
      "when an expect times out (stderr names the step and shows the last console bytes). Console "
      "bytes "
      "always go to stdout unchanged.\n"
      "Exit codes: 0 done, 1 an expect timed out, 2 bad options or image, 3 emulator failure.");
}

bool collect_steps(const CLI::App& app, Options& options, std::string& error) {
  options.steps.clear();
  size_t next_send = 0, next_expect = 0, next_timeout = 0;
  const CLI::Option* send = app.get_option("--send");
  const CLI::Option* expect = app.get_option("--expect");
  const CLI::Option* timeout = app.get_option("--timeout");
  for (const CLI::Option* opt : app.parse_order()) {
    ScenarioStep step{};
    if (opt == send || opt == expect) {
      const bool is_send = opt == send;
      const std::string& raw = opt->results().at(is_send ? next_send++ : next_expect++);
      step.kind = is_send ? ScenarioStep::Kind::kSend : ScenarioStep::Kind::kExpect;
      step.source = std::string(is_send ? "--send " : "--expect ") + raw;
      if (!decode_escapes(raw, step.text)) {
        error = "malformed escape in " + step.source;
        return false;
      }
    } else if (opt == timeout) {
      const std::string& raw = opt->results().at(next_timeout++);
      step.kind = ScenarioStep::Kind::kTimeout;
      step.source = "--timeout " + raw;
      char* end = nullptr;
      step.seconds = std::strtod(raw.c_str(), &end);
      if (raw.empty() || *end != '\0' || !(step.seconds > 0)) {
        error = "--timeout needs a positive number of seconds, not '" + raw + "'";
        return false;
      }
    } else {
      continue;
    }
    options.steps.push_back(std::move(step));
  }
  return true;
}

}  // namespace boardsim
