/*
 * Declares boardsim's command line to CLI11 and, after parsing, turns what was given into one
 * Scenario or a one-line error. Registration binds most options straight to fields of an Options
 * struct, while --send, --expect and --timeout have no field and stay inside CLI11, because their
 * order relative to each other matters. The caller registers first, parses next and calls
 * finish_options last; that function looks options up by name and reads their counts and values,
 * so it depends on both earlier steps. With --scenario it checks for conflicts and leaves
 * command_line alone; otherwise it fills the steps first, then the board set-up, and then tests
 * combinations that need both.
 */
#include "options.h"

#include <CLI/CLI.hpp>
#include <cstdlib>

#include "board_setup.h"

namespace boardsim {

namespace {

// Options that take a value which must not be empty.
constexpr const char* kNonEmptyOptions[] = {"--card",  "--accel",      "--gps-nmea",  "--vcd",
                                            "--bt",    "--aux",        "--console",   "--scenario",
                                            "--junit", "--stats-json", "--trace-mmio"};
// Options that set up the board or drive it, which a scenario file does itself.
constexpr const char* kScenarioFileExcludes[] = {
    "--send",       "--expect", "--timeout",      "--card",
    "--no-card",    "--accel",  "--gps-nmea",     "--bt",
    "--aux",        "--vcd",    "--console",      "--gdb",
    "--trace-mmio", "--pty",    "--console-wait", "--trace-mmio-filter"};

// "SECONDS" as a number of seconds that the emulated clock can count; false otherwise.
bool parse_seconds(const std::string& text, sim::Picos& out) {
  // strtod stops at the first character it can't use, so the whole text is a number when `end`
  // sits on the terminator: "1.5" passes, "1.5s" stops at the s and fails. An empty text also
  // leaves `end` on the terminator, hence the separate test. strtod accepts "inf" and "nan" as
  // well as negative numbers; seconds_to_picos refuses those and leaves `out` as it was.
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  return !text.empty() && *end == '\0' && seconds_to_picos(value, out);
}

// The cast drops any fraction, so messages show the limit as a whole number instead of the six
// decimals std::to_string gives a double.
std::string longest_seconds() { return std::to_string(static_cast<long long>(kLongestSeconds)); }

// Rebuilds the order of the steps from two CLI11 views: parse_order() tells which option came
// next, and results() holds one option's values in the order they were given. For "--send a
// --expect b --timeout 5 --send c --expect d" the steps are a, b, c, d; b waits the default time
// and d waits 5 seconds. On failure the steps collected so far stay in `options`, so the caller
// must not run them.
bool collect_steps(const CLI::App& app, Options& options, std::string& error) {
  std::vector<Step>& steps = options.command_line.steps;
  steps.clear();
  sim::Picos timeout = kDefaultExpectTimeout;
  // One cursor per option, each moved on when its option turns up in parse_order(). They stay in
  // step with the results because each of the three options keeps all its values and takes one per
  // occurrence.
  size_t next_send = 0, next_expect = 0, next_timeout = 0;
  const CLI::Option* send = app.get_option("--send");
  const CLI::Option* expect = app.get_option("--expect");
  const CLI::Option* timeout_option = app.get_option("--timeout");
  for (const CLI::Option* opt : app.parse_order()) {
    if (opt == timeout_option) {
      const std::string& raw = opt->results().at(next_timeout++);
      // Zero is refused here although parse_seconds accepts it, and so is a positive value so
      // small that it rounds to 0 picoseconds.
      if (!parse_seconds(raw, timeout) || timeout == 0) {
        error = "--timeout needs a positive number of seconds up to " + longest_seconds() +
                ", not '" + raw + "'";
        return false;
      }
      // A timeout adds no step; it changes the value that later expects copy. Of two in a row, the
      // second counts.
      continue;
    }
    // parse_order() also lists the image and the other options given. They have to be skipped
    // before the next lines, which take whatever isn't --send for an --expect.
    if (opt != send && opt != expect) continue;
    const bool is_send = opt == send;
    const std::string& raw = opt->results().at(is_send ? next_send++ : next_expect++);
    Step step;
    step.kind = is_send ? Step::Kind::kSend : Step::Kind::kExpect;
    // Keeps the text as typed, escapes included, so that a message can name the step the way the
    // user wrote it.
    step.source = std::string(is_send ? "--send " : "--expect ") + raw;
    std::string text;
    // Fails on a lone backslash at the end, an unknown escape, or \x without two hex digits. The
    // decoded text can be shorter than the typed one: \x41\r is six characters and gives two
    // bytes, A and a carriage return.
    if (!decode_escapes(raw, text)) {
      error = "malformed escape in " + step.source;
      return false;
    }
    if (is_send) {
      step.text = text;
    } else if (text.empty()) {
      // Has to be refused here because Pattern::text takes any string, unlike Pattern::regex,
      // which turns down an expression that matches nothing.
      error = "--expect needs text to wait for; an empty one would match at once";
      return false;
    } else {
      // The text is matched literally, so a dot or a bracket in --expect stands for itself.
      step.pattern = Pattern::text(text);
      step.time = timeout;
    }
    steps.push_back(std::move(step));
  }
  return true;
}

// The board set-up the options give.
bool collect_setup(Options& options, std::string& error) {
  // Validates as it copies and stops at the first error, which leaves `setup` partly filled. An
  // empty string means the option was not given, since finish_options has already refused empty
  // values for the options read here. With neither --card nor --no-card, setup.card keeps its
  // defaults.
  BoardSetup& setup = options.command_line.setup;
  setup.image = options.image;
  if (options.no_card) {
    setup.card.kind = CardSetup::Kind::kNone;
  } else if (!options.card.empty()) {
    setup.card.kind = CardSetup::Kind::kImage;
    setup.card.path = options.card;
    setup.card.create = true;  // --card makes the image when it is missing
    if (!check_card_image(options.card, true, error)) return false;
  }
  if (!options.devices.accel.empty()) {
    // Parsed into a local, so setup.accel is assigned only when the whole text is good.
    sim::Acceleration a;
    if (!parse_acceleration(options.devices.accel, a)) {
      error = "--accel needs X,Y,Z in g, three finite numbers (for example 0,0,1), not '" +
              options.devices.accel + "'";
      return false;
    }
    setup.accel = a;
  }
  if (!options.devices.gps_nmea.empty()) {
    if (!check_gps_log(options.devices.gps_nmea, error)) {
      // Puts the option's name before the reason check_gps_log gave.
      error = "--gps-nmea: " + error;
      return false;
    }
    setup.gps.log = options.devices.gps_nmea;
  }
  // Copied as typed and without a check here; an option that was not given passes on its field's
  // default.
  setup.bt.endpoint = options.debug.bt;
  setup.aux.endpoint = options.debug.aux;
  setup.vcd = options.devices.vcd;
  return true;
}

}  // namespace

// CLI11 keeps references to the fields and writes them during parsing, so `o` must outlive the
// parse. The texts are stored unexamined; collect_setup checks the acceleration and the GPS log
// afterwards.
void register_device_options(CLI::App& app, DeviceOptions& o) {
  app.add_option("--accel", o.accel,
                 "Acceleration the accelerometer feels, in g, as X,Y,Z (default 0,0,1: the board "
                 "lying flat)")
      ->type_name("X,Y,Z");
  app.add_option("--gps-nmea", o.gps_nmea,
                 "NMEA log the GPS receiver replays, one second per group of sentences, from the "
                 "start when it ends (default: a fixed position)")
      ->type_name("FILE");
  app.add_option(
         "--vcd", o.vcd,
         "Write every GPIO line change (LEDs, GPS power, cell pulse, multiplexer selects, "
         "sensitivity, card select) as a value change dump with emulated timestamps, for GTKWave "
         "or PulseView")
      ->type_name("FILE");
}

// The same lifetime rule holds for this `o`. The --gdb option is registered first and its pointer
// kept, because the options that make no sense without a debugger name it in needs(), which makes
// CLI11 reject them when --gdb is absent.
void register_debug_options(CLI::App& app, DebugOptions& o) {
  const char* group = "Debugging";
  auto* gdb =
      app.add_option("--gdb", o.gdb_port,
                     "Serve the GDB remote protocol on PORT (127.0.0.1 only; 0 picks a free port, "
                     "printed on stderr): gdb-multiarch IMAGE -ex 'target remote :PORT'")
          ->type_name("PORT")
          ->check(CLI::Range(0, 65535).description(""))
          ->group(group);
  app.add_option(
         "--gdb-listen", o.gdb_listen,
         "Address the GDB server listens on (default 127.0.0.1; anything else is reachable from "
         "other hosts and warned about)")
      ->type_name("ADDR")
      ->needs(gdb)
      ->group(group);
  app.add_flag("--gdb-wait", o.gdb_wait,
               "Hold the core at the reset vector until a debugger attaches and continues")
      ->needs(gdb)
      ->group(group);
  app.add_option("--console", o.console,
                 "UART0 on a raw TCP socket on 127.0.0.1 (tcp:PORT; one client at a time) instead "
                 "of the terminal")
      ->type_name("tcp:PORT")
      ->group(group);
  // Carries no needs() for --console; finish_options tests that pair and words the error itself.
  app.add_flag("--console-wait", o.console_wait,
               "Hold the board at reset until a client connects to the --console socket, so it "
               "misses no byte")
      ->group(group);
  app.add_option(
         "--bt", o.bt,
         "The Bluetooth port (multiplexer channel 2) on a raw TCP socket (tcp:PORT), a "
         "pseudo-terminal "
         "(pty; its path goes to stderr) or a FILE that receives what the board sends to the port")
      ->type_name("tcp:PORT|pty|FILE")
      ->group(group);
  app.add_option("--aux", o.aux,
                 "The auxiliary port (multiplexer channel 3) on a raw TCP socket (tcp:PORT), a "
                 "pseudo-terminal "
                 "(pty) or a FILE, as --bt")
      ->type_name("tcp:PORT|pty|FILE")
      ->group(group);
  app.add_option("--trace-mmio", o.trace_mmio,
                 "Write one line per peripheral access to FILE: time in ns, PC, R or W, size, "
                 "address, value, "
                 "register name")
      ->type_name("FILE")
      ->group(group);
  app.add_option(
         "--trace-mmio-filter", o.trace_mmio_filter,
         "Trace only the registers whose name matches REGEX (ECMAScript, searched in the name)")
      ->type_name("REGEX")
      ->group(group);
}

// `options` must stay in place until parsing and finish_options are done, since CLI11 writes into
// it by reference. A field whose option is not given keeps the initial value from the struct.
void register_options(CLI::App& app, Options& options) {
  app.description(
      "Boots a firmware image on the emulated board. By default UART0 is this terminal: keys go to "
      "the board at 115200 baud, the board's output comes to stdout; Ctrl-] quits and restores the "
      "terminal.");
  app.add_option("IMAGE", options.image,
                 "ELF image to run (default: the firmware built with boardsim; with --scenario, "
                 "the image of the scenarios that name none)")
      ->type_name("");
  app.add_flag(
      "--pty", options.pty,
      "Put UART0 on a pseudo-terminal and print its path (for example: picocom -b 115200 PATH); "
      "Ctrl-C quits");
  app.add_option("--scenario", options.scenario_file,
                 "Run the scenarios of a YAML file, each on a fresh board (see the README)")
      ->type_name("FILE");
  app.add_option("--junit", options.junit,
                 "Write the scenarios' results as JUnit XML to FILE: one test case per scenario")
      ->type_name("FILE");
  // No variable is bound: collect_steps reads the values back from the option. TakeAll keeps each
  // repeated --send instead of treating repetition as an error, and allow_extra_args(false) limits
  // one occurrence to one value, so in "--send hi image.elf" the second word is still the IMAGE.
  app.add_option(
         "--send",
         "Scenario step: send TEXT to UART0 at the line rate (escapes \\r \\n \\t \\\\ \\xNN). "
         "Bytes that arrive before the firmware has set UART0 up are lost or garbled (boardsim "
         "warns): --expect a prompt first")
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
  // Repeatable like the steps, since each one applies to the expects after it.
  app.add_option("--timeout",
                 "Emulated seconds allowed for each later --expect (default 10; not a step)")
      ->type_name("SECONDS")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
  // Taken as text so that finish_options can parse it with the same rules as --timeout and quote
  // it in its error.
  app.add_option("--time-limit", options.time_limit_text,
                 "Stop after this many emulated seconds; 0, the default, is no limit. When "
                 "standard input ends, the board runs on to the limit without real-time pacing")
      ->type_name("SECONDS");
  app.add_flag("--stats", options.stats,
               "At exit print on stderr: emulated time, instructions executed, wall time, "
               "emulated/wall ratio, and the SD card's commands by index, blocks read and "
               "written, and SPI bytes, and with --web the view's pages and updates sent and "
               "dropped (for each scenario)");
  app.add_option("--stats-json", options.stats_json,
                 "Write the figures of --stats as JSON to FILE (one record per scenario)")
      ->type_name("FILE");
  auto* card =
      app.add_option("--card", options.card,
                     "SD card image (created as a sparse 512 MiB file when missing; written as the "
                     "card is written; locked for the whole run, so that another boardsim or a "
                     "cardtool on it is refused). Default: a blank 512 MiB card in memory")
          ->type_name("FILE");
  app.add_flag("--no-card", options.no_card, "Run with the card slot empty")->excludes(card);
  auto* boot = app.add_option("--boot-loader", options.boot_loader,
                              "Boot loader in flash below the image (default: the one built with "
                              "boardsim): the board starts it at 0x0, as the chip does, and it "
                              "starts the image or updates it from the card's FIRMWARE.BIN");
  app.add_flag("--no-boot-loader", options.no_boot_loader,
               "Nothing below the image: the board starts the image at its own reset vector "
               "(0x00010000) and takes exceptions there")
      ->excludes(boot);
  // Excluding by name works on options already registered, so --no-boot-loader has to be added
  // before this one.
  app.add_option("--flash", options.flash_file,
                 "Keep the board's 512 KiB of flash in FILE across runs (created erased when "
                 "missing, written as the chip's programming routines write flash): the board "
                 "starts from what it holds, as the chip does, and IMAGE gives only symbols")
      ->excludes(boot)
      ->excludes("--no-boot-loader");
  app.add_flag("--isp", options.isp,
               "Hold P0.14 low at reset (the board's ISP jumper): the chip's boot block enters "
               "its serial programming mode on UART0 (for lpc21isp) instead of starting the code "
               "at 0x0; so it does also when flash holds no valid user code");
  app.add_flag("--no-idle-skip", options.no_idle_skip,
               "Switch off every fast path of the core (counted delay loops run in one step, "
               "polling loops and endless loops skipped up to the next device event) and emulate "
               "every instruction. The run is the same either way (console bytes, VCD, traces, "
               "instruction count, emulated time, card image), only slower");
  // The range applies to a value given on the command line, not to the field's initial -1. That
  // keeps -1 free to mean no web view, while 0 asks for a free port. The empty description keeps
  // the range out of the help.
  app.add_option("--web", options.web_port,
                 "Serve a live view of the board on http://127.0.0.1:PORT/ (0 picks a free port, "
                 "printed on stderr): LEDs and lines, the console, the devices, plots")
      ->type_name("PORT")
      ->check(CLI::Range(0, 65535).description(""));
  const char* state = "Snapshots and reverse execution";
  auto* save = app.add_option("--save-state", options.save_state,
                              "Write a snapshot of the whole board to FILE at the end of the run "
                              "(or at --save-state-at); the run goes on unchanged")
                   ->type_name("FILE")
                   ->group(state);
  app.add_option("--save-state-at", options.save_state_at,
                 "Emulated time of the --save-state snapshot (for example 1.5s or 250ms)")
      ->type_name("TIME")
      ->needs(save)
      ->group(state);
  app.add_option("--load-state", options.load_state,
                 "Continue from a snapshot of the same image (written by --save-state or monitor "
                 "savestate) with the card it was taken with (checked); the card image given with "
                 "--card is read, and written only when the run writes the card")
      ->type_name("FILE")
      ->group(state);
  app.add_option("--history-mib", options.history_mib,
                 "Memory the reverse-execution history of --gdb may hold, in MiB (default 64; 0: "
                 "no reverse execution); the oldest snapshots go first")
      ->type_name("MIB")
      ->group(state);
  app.add_option("--history-interval", options.history_interval_ms,
                 "Emulated milliseconds between two snapshots of the history (default 50): a "
                 "reverse step runs forward at most this long")
      ->type_name("MS")
      ->group(state);
  // Both calls are needed for finish_options too, which looks up names such as --bt and --accel on
  // the same app.
  register_debug_options(app, options.debug);
  register_device_options(app, options.devices);
  app.footer(
      "Scenario steps run in the order given. With steps, boardsim exits 0 when the last step is "
      "done and 1 when an expect times out (stderr names the step and shows the last console "
      "bytes). Console bytes always go to stdout unchanged.\n"
      "Exit codes: 0 done (every scenario passed, or Ctrl-] quit the terminal), 1 a step or "
      "scenario failed, 2 bad options, scenario file or image, 3 emulator failure, 128+N a "
      "signal N ended the run (130 for Ctrl-C, 143 for SIGTERM).");
}

// Goes from checks on single values to checks on combinations and stops at the first failure, so
// `error` holds one reason. The time limit is handled before the scenario branch because it
// applies with and without a scenario file.
bool finish_options(const CLI::App& app, Options& options, std::string& error) {
  for (const char* name : kNonEmptyOptions) {
    // get_option throws for a name that isn't registered, so a name in either table must match a
    // registration exactly.
    const CLI::Option* opt = app.get_option(name);
    // Later code reads an empty string as "not given". Without this test, --card "$IMG" with IMG
    // unset would quietly run on a blank card in memory.
    if (opt->count() > 0 && opt->as<std::string>().empty()) {
      error = std::string(name) + " needs a value, not an empty one";
      return false;
    }
  }
  if (!options.time_limit_text.empty() &&
      !parse_seconds(options.time_limit_text, options.time_limit)) {
    error = "--time-limit needs a number of seconds from 0 (no limit) to " + longest_seconds() +
            ", not '" + options.time_limit_text + "'";
    return false;
  }
  // Conflicts are found by count, so an option given with its default value is refused too. IMAGE
  // is not in the table and may be combined, as it serves scenarios that name none.
  if (!options.scenario_file.empty()) {
    for (const char* name : kScenarioFileExcludes) {
      if (app.get_option(name)->count() > 0) {
        error = std::string(name) +
                " does not combine with --scenario: the scenario file sets "
                "up and drives each board";
        return false;
      }
    }
    // The remaining checks concern command-line steps and set-up, or options the table has just
    // refused, so a scenario file needs none of them.
    return true;
  }
  // Steps come first, so a malformed step is reported before the card image or the GPS log is
  // checked. The tests below read the collected steps and must stay after this line.
  if (!collect_steps(app, options, error) || !collect_setup(options, error)) return false;
  if (options.debug.takes_over_run() && !options.command_line.steps.empty()) {
    error =
        "scenario steps (--send, --expect) do not combine with --gdb, --console or sockets "
        "on --bt or --aux";
    return false;
  }
  // Reached only without --scenario, so the steps are the sole source of test cases. A lone
  // --timeout makes no step and does not satisfy this.
  if (!options.junit.empty() && options.command_line.steps.empty()) {
    error = "--junit needs --scenario or scenario steps (--send, --expect)";
    return false;
  }
  if (options.debug.console_wait && options.debug.console.empty()) {
    error = "--console-wait needs --console tcp:PORT";
    return false;
  }
  return true;
}

}  // namespace boardsim
