// boardsim: boots a firmware image on the emulated board. See --help.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <climits>
#include <cstdio>
#include <memory>
#include <string>

#include "debug_bench.h"
#include "options.h"
#include "results.h"
#include "scenario_file.h"
#include "scenario_run.h"
#include "session.h"
#include "web_view.h"

#ifndef BOARDSIM_DEFAULT_IMAGE
#define BOARDSIM_DEFAULT_IMAGE "../firmware/firmware.elf"
#endif

namespace {

boardsim::Session* g_session = nullptr;
volatile sig_atomic_t g_signal = 0;

void on_signal(int signal) {
  g_signal = signal;
  if (g_session) g_session->request_quit(signal);
}

// The images built with boardsim lie at a fixed place relative to it in the build tree.
std::string built_image(const char* relative) {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return relative;
  std::string dir(exe, static_cast<size_t>(n));
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/" + relative;
}

int usage_error(const std::string& error) {
  std::fprintf(stderr, "boardsim: %s\n", error.c_str());
  return boardsim::kExitUsage;
}

// A session for one board; `g_session` points at it while it lives, for the signals.
struct ActiveSession {
  explicit ActiveSession(const boardsim::Options& options) : session(options) {
    g_session = &session;
    if (g_signal) session.request_quit(g_signal);
  }
  ~ActiveSession() { g_session = nullptr; }
  ActiveSession(const ActiveSession&) = delete;
  ActiveSession& operator=(const ActiveSession&) = delete;
  boardsim::Session session;
};

// The web view of a session's board when --web asks for one; false, with the reason in
// `error`, when it cannot be served.
bool open_web_view(const boardsim::Options& options, boardsim::Session& session,
                   std::unique_ptr<web::WebView>& view, std::string& error) {
  if (options.web_port < 0) return true;
  view = web::WebView::open(
      session.core(), session.keys(), [&session] { session.reset_board(); },
      static_cast<uint16_t>(options.web_port), error);
  return view != nullptr;
}

bool write_results(const boardsim::Options& options, const std::string& suite,
                   const std::vector<boardsim::ScenarioReport>& reports) {
  std::string error;
  if (!options.junit.empty() && !boardsim::write_junit(options.junit, suite, reports, error)) {
    usage_error(error);
    return false;
  }
  if (!options.stats_json.empty() &&
      !boardsim::write_stats_json(options.stats_json, reports, error)) {
    usage_error(error);
    return false;
  }
  return true;
}

// Runs every scenario on a fresh board, in order, and reports. The exit code is that of
// the worst outcome: an interrupt, then an emulator failure, a set-up error, a failure.
int run_scenarios(const boardsim::Options& options, const std::string& suite,
                  const std::vector<boardsim::Scenario>& scenarios) {
  using Outcome = boardsim::ScenarioResult::Outcome;
  const bool named = !options.scenario_file.empty();
  std::vector<boardsim::ScenarioReport> reports;
  int signal = 0;
  size_t passed = 0;
  bool fault = false, error = false, failed = false;
  for (const boardsim::Scenario& scenario : scenarios) {
    boardsim::ScenarioReport report;
    report.scenario = &scenario;
    if (signal == 0 && g_signal == 0) {
      report.ran = true;
      ActiveSession active(options);
      boardsim::Session& session = active.session;
      // The command line's scenario may trace register accesses.
      boardsim::DebugBench bench(session, options);
      std::unique_ptr<web::WebView> web_view;  // each scenario's board has its own
      std::string why;
      if (!session.load(scenario.setup.image, why)) {
        report.result.outcome = Outcome::kError;
        report.result.message = "cannot load " + scenario.setup.image + ": " + why;
      } else if (!session.set_up(scenario.setup, why) || (!named && !bench.start(why)) ||
                 !open_web_view(options, session, web_view, why)) {
        report.result.outcome = Outcome::kError;
        report.result.message = why;
      } else {
        report.result = boardsim::run_steps(session, scenario);
      }
      boardsim::print_result(scenario, report.result, named);
      if (options.stats) {
        session.print_stats();
        if (web_view) web_view->print_stats();
      }
      switch (report.result.outcome) {
        case Outcome::kPassed:
          ++passed;
          break;
        case Outcome::kFailed:
          failed = true;
          break;
        case Outcome::kError:
          error = true;
          break;
        case Outcome::kFault:
          fault = true;
          break;
        case Outcome::kInterrupted:
          signal = report.result.signal;
          break;
      }
    }
    reports.push_back(std::move(report));
  }
  if (named)
    std::fprintf(stderr, "boardsim: %zu of %zu scenarios passed\n", passed, scenarios.size());
  if (!write_results(options, suite, reports)) return boardsim::kExitUsage;
  if (signal == 0) signal = g_signal;
  if (signal != 0) return boardsim::interrupt_exit_code(signal);
  if (fault) return boardsim::kExitFault;
  if (error) return boardsim::kExitUsage;
  return failed ? boardsim::kExitScenarioFailed : boardsim::kExitOk;
}

// No steps: the board runs with the console on the terminal, a pseudo-terminal or a
// socket, and the debugging bench when asked for.
int run_board(const boardsim::Options& options) {
  ActiveSession active(options);
  boardsim::Session& session = active.session;
  const boardsim::Scenario& board = options.command_line;
  std::string error;
  if (!session.load(board.setup.image, error))
    return usage_error("cannot load " + board.setup.image + ": " + error);
  if (!session.set_up(board.setup, error)) return usage_error(error);
  boardsim::DebugBench bench(session, options);
  if (!bench.start(error) || !session.start_state(error)) return usage_error(error);
  std::unique_ptr<web::WebView> web_view;
  if (!open_web_view(options, session, web_view, error)) return usage_error(error);
  int code = options.debug.takes_over_run() ? bench.run() : session.run_interactive();
  // A signal ends the run as it ends a scenario: a supervisor that stops a board must not
  // read success. Ctrl-] on the terminal is the way to quit with 0.
  if (g_signal != 0) code = boardsim::interrupt_exit_code(g_signal);
  std::fflush(stdout);
  if (!session.finish_state(error)) {
    usage_error("--save-state: " + error);
    if (code == boardsim::kExitOk) code = boardsim::kExitUsage;
  }
  if (options.stats) {
    session.print_stats();
    if (web_view) web_view->print_stats();
  }
  boardsim::ScenarioReport report;
  report.scenario = &board;
  report.ran = true;
  report.result.stats = session.stats();
  if (!options.stats_json.empty() && !write_results(options, "boardsim", {report}))
    return boardsim::kExitUsage;
  return code;
}

}  // namespace

// CLI11 reports bad options by exception, and parse() catches those; anything else
// escaping is a programming error, for which terminating is right.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  CLI::App app{"boardsim"};
  app.name("boardsim");
  boardsim::Options options;
  boardsim::register_options(app, options);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return boardsim::kExitUsage;
  }
  std::string error;
  if (!boardsim::finish_options(app, options, error)) return usage_error(error);
  if (options.image.empty()) options.image = built_image(BOARDSIM_DEFAULT_IMAGE);
  if (options.boot_loader.empty()) options.boot_loader = built_image(BOARDSIM_BOOT_LOADER);
  options.command_line.setup.image = options.image;

  for (const std::string* report : {&options.junit, &options.stats_json}) {
    if (!report->empty() && !boardsim::check_writable(*report, error)) return usage_error(error);
  }
  std::vector<boardsim::Scenario> scenarios;
  if (!options.scenario_file.empty() &&
      !boardsim::load_scenario_file(options.scenario_file, options.image, scenarios, error))
    return usage_error(error);

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (!options.scenario_file.empty()) {
    const std::string& file = options.scenario_file;
    const size_t slash = file.rfind('/');
    std::string suite = file.substr(slash == std::string::npos ? 0 : slash + 1);
    suite = suite.substr(0, suite.rfind('.'));
    return run_scenarios(options, suite, scenarios);
  }
  if (!options.command_line.steps.empty())
    return run_scenarios(options, "boardsim", {options.command_line});
  return run_board(options);
}
