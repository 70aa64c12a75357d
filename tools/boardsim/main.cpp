// boardsim: boots a firmware image on the emulated board. See --help.
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "debug_bench.h"
#include "device_options.h"
#include "options.h"
#include "session.h"

#ifndef BOARDSIM_DEFAULT_IMAGE
#define BOARDSIM_DEFAULT_IMAGE "../firmware/firmware.elf"
#endif

namespace {

boardsim::Session* g_session = nullptr;

void on_signal(int) {
  if (g_session) g_session->request_quit();
}

// The default image lies at a fixed place relative to boardsim in the build tree.
std::string default_image() {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return BOARDSIM_DEFAULT_IMAGE;
  std::string dir(exe, static_cast<size_t>(n));
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/" + BOARDSIM_DEFAULT_IMAGE;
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
  if (!boardsim::collect_steps(app, options, error)) {
    std::fprintf(stderr, "boardsim: %s\n", error.c_str());
    return boardsim::kExitUsage;
  }

  const std::string image = options.image.empty() ? default_image() : options.image;
  boardsim::Session session(options);
  if (!session.load(image, error)) {
    std::fprintf(stderr, "boardsim: cannot load %s: %s\n", image.c_str(), error.c_str());
    return boardsim::kExitUsage;
  }
  boardsim::configure_board(session, options);
  boardsim::DeviceBench devices(session.board());
  if (!devices.start(options.devices, options.debug.bt, options.debug.aux, error)) {
    std::fprintf(stderr, "boardsim: %s\n", error.c_str());
    return boardsim::kExitUsage;
  }
  boardsim::DebugBench bench(session, options);
  if (!bench.start(error)) {
    std::fprintf(stderr, "boardsim: %s\n", error.c_str());
    return boardsim::kExitUsage;
  }

  g_session = &session;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const int code = options.debug.takes_over_run() ? bench.run()
                   : options.steps.empty()        ? session.run_interactive()
                                                  : session.run_scenario();
  std::fflush(stdout);
  if (options.stats) session.print_stats();
  g_session = nullptr;
  return code;
}
