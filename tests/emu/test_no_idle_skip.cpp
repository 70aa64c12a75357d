// boardsim with and without --no-idle-skip: a table of scenarios runs twice, once with
// the core's fast paths and once with all of them off, and the two runs must leave the
// same console bytes, the same value change dump (every timestamp), the same trace of
// register accesses (time, PC, value), the same instruction count and emulated time in
// --stats, the same bytes sent to the Bluetooth port and the same card image. The trace
// leaves out the status registers a polling loop reads millions of times (the in-process
// comparison in test_fast_paths.cpp folds every access, those included, into a hash).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "emu_bench.h"
#include "support/files.h"
#include "support/scratch_dir.h"

extern char** environ;

namespace {

using boardtest::read_file;

#if defined(BOARDSIM_PATH) && defined(CARDTOOL_PATH)

const char* const kMenu = "8) Talk to UART1 (press ^s to exit)\\r\\r\\n";
// Everything but the status registers polled in the waits.
const char* const kTraced = "^(?!U[01]LSR$|AD0GDR$|S0SPSR$)";

// The size of a card image and a hash of its blocks that are not all zero, each with its
// offset: equal for equal contents whatever the holes of the sparse files.
std::string card_digest(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "missing";
  const off_t size = ::lseek(fd, 0, SEEK_END);
  uint64_t hash = 0xCBF29CE484222325ull;
  std::vector<unsigned char> buf(1 << 16);
  for (off_t at = ::lseek(fd, 0, SEEK_DATA); at >= 0 && at < size;) {
    const off_t hole = ::lseek(fd, at, SEEK_HOLE);
    for (off_t pos = at; pos < hole;) {
      const auto want = static_cast<size_t>(std::min<off_t>(hole - pos, off_t(buf.size())));
      const ssize_t n = ::pread(fd, buf.data(), want, pos);
      if (n <= 0) break;
      for (ssize_t b = 0; b < n; b += 512) {
        const auto from = buf.begin() + b, to = buf.begin() + std::min<ssize_t>(n, b + 512);
        if (std::all_of(from, to, [](unsigned char c) { return c == 0; })) continue;
        hash = (hash ^ uint64_t(pos + b)) * 0x100000001B3ull;
        for (auto it = from; it != to; ++it) hash = (hash ^ *it) * 0x100000001B3ull;
      }
      pos += n;
    }
    at = ::lseek(fd, hole, SEEK_DATA);
  }
  ::close(fd);
  return std::to_string(size) + " bytes, hash " + std::to_string(hash);
}

// Runs `argv` with stdout and stderr to files; the exit code, or -1.
int run(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The emulator library keeps a few bytes until exit; that is no finding here.
  std::string leaks_off = "ASAN_OPTIONS=detect_leaks=0";
  std::vector<char*> env = {leaks_off.data()};
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a run leaves behind. `stats` is the first --stats line without the wall time.
struct RunOutcome {
  int code = -1;
  std::string console, vcd, trace, bt, card, stats;
  bool operator==(const RunOutcome&) const = default;
};

std::string stats_line(const std::string& err) {
  const size_t at = err.find("boardsim: emulated time");
  if (at == std::string::npos) return "";
  const std::string line = err.substr(at, err.find('\n', at) - at);
  return line.substr(0, line.find(", wall time"));
}

struct BoardsimScenario {
  const char* name;
  const char* image;
  enum class Card { kBlank, kFormatted, kNone } card;
  // The trace puts a code hook on every instruction: long runs go without it (their
  // accesses are compared in-process).
  bool trace;
  int exit_code;  // 0: every expect met; 1: the run ended at its time limit
  std::vector<std::string> steps;
};

RunOutcome run_scenario(const BoardsimScenario& s, bool fast, const std::string& base) {
  const std::string card = base + ".img", vcd = base + ".vcd", trace = base + ".trace",
                    bt = base + ".bt", out = base + ".out", err = base + ".err";
  if (s.card == BoardsimScenario::Card::kFormatted) {
    EXPECT_EQ(run({CARDTOOL_PATH, "format", card}, base + ".fmt", base + ".fmt"), 0);
  }
  std::vector<std::string> args = {
      BOARDSIM_PATH, emutest::image_path(s.image), "--stats", "--vcd", vcd, "--trace-mmio",
      trace,         "--trace-mmio-filter",        kTraced,   "--bt",  bt};
  // A blank card stays in memory; a formatted one is a file, compared at the end.
  if (s.card == BoardsimScenario::Card::kNone) args.emplace_back("--no-card");
  if (s.card == BoardsimScenario::Card::kFormatted) args.insert(args.end(), {"--card", card});
  if (!fast) args.emplace_back("--no-idle-skip");
  args.insert(args.end(), s.steps.begin(), s.steps.end());
  RunOutcome o;
  o.code = run(args, out, err);
  o.console = read_file(out);
  o.vcd = read_file(vcd);
  o.trace = read_file(trace);
  o.bt = read_file(bt);
  if (s.card == BoardsimScenario::Card::kFormatted) o.card = card_digest(card);
  o.stats = stats_line(read_file(err));
  EXPECT_FALSE(o.stats.empty()) << read_file(err);
  return o;
}

// Ends a run at `seconds` of emulated time with an expect that cannot be met.
std::vector<std::string> until(const char* seconds) {
  return {"--time-limit", seconds, "--timeout", "30", "--expect", "\\x01"};
}

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

const BoardsimScenario kBoardsimScenarios[] = {
    {"Boot", "firmware", BoardsimScenario::Card::kBlank, true, 0, {"--expect", kMenu}},
    // Keys arrive during the start-up blink: slices end inside the delay loops. The image
    // starts at once (the boot loader would take them and reset UART0 when it is done).
    {"KeysDuringTheBlink",
     "firmware",
     BoardsimScenario::Card::kBlank,
     true,
     0,
     {"--no-boot-loader", "--send", "62", "--expect", kMenu, "--expect", kMenu}},
    {"ItemsTwoThreeFiveSixSeven",
     "firmware",
     BoardsimScenario::Card::kBlank,
     true,
     0,
     {"--expect", kMenu, "--send", "2", "--expect", kMenu, "--send", "3",
      "--expect", kMenu, "--send", "5", "--expect", kMenu, "--send", "6",
      "--expect", kMenu, "--send", "7", "--expect", kMenu}},
    {"ItemOneReadout", "firmware", BoardsimScenario::Card::kBlank, false, 1,
     join({{"--expect", kMenu, "--send", "1"}, until("0.9")})},
    {"ItemFourWithACard",
     "firmware",
     BoardsimScenario::Card::kFormatted,
     true,
     0,
     {"--expect", kMenu, "--send", "4", "--expect", kMenu}},
    {"ItemFourWithoutACard",
     "firmware",
     BoardsimScenario::Card::kNone,
     true,
     0,
     {"--expect", kMenu, "--send", "4", "--expect", kMenu}},
    // GPS power on, UART1 at 4800 baud, then the bridge with sentences flowing.
    {"BridgeWithGps", "firmware", BoardsimScenario::Card::kBlank, false, 1,
     join({{"--expect", kMenu, "--send", "6", "--expect", kMenu, "--send", "5", "--expect", kMenu,
            "--send", "8", "--expect", "$GPGGA,"},
           until("1.6")})},
    // The multiplexer on the Bluetooth port: what is typed goes out there.
    {"BridgeToBluetooth",
     "firmware",
     BoardsimScenario::Card::kBlank,
     true,
     0,
     {"--expect", kMenu, "--send", "3", "--expect", kMenu, "--send", "3", "--expect", kMenu,
      "--send", "8", "--send", "to the port\\r\\n", "--send", "\\x13", "--expect", kMenu}},
    {"LoggerWithACard", "logger", BoardsimScenario::Card::kFormatted, false, 1,
     join({{"--accel", "0.2,0,1"}, until("0.8")})},
    // Timer and UART interrupts taken while the main loop waits, then a watchdog reset.
    {"TickerEchoAndWatchdogReset",
     "ticker",
     BoardsimScenario::Card::kBlank,
     false,
     0,
     {"--expect", "> ", "--send", "hi\\r", "--expect", "echo: hi", "--send", "stop\\r", "--expect",
      "restarted by the watchdog\r\n> "}},
    {"LoopsAndTheUndefinedInstruction", "loops_test", BoardsimScenario::Card::kBlank, true, 1,
     until("0.3")},
};

class NoIdleSkip : public ::testing::TestWithParam<BoardsimScenario> {};

TEST_P(NoIdleSkip, ChangesNothingButTheSpeed) {
  const BoardsimScenario& s = GetParam();
  const test_support::ScratchDir dir;
  const RunOutcome fast = run_scenario(s, true, dir.file("fast"));
  const RunOutcome slow = run_scenario(s, false, dir.file("slow"));
  EXPECT_EQ(fast.code, slow.code);
  EXPECT_EQ(fast.stats, slow.stats);
  EXPECT_TRUE(fast.console == slow.console) << "console differs";
  EXPECT_TRUE(fast.vcd == slow.vcd) << "VCD differs";
  EXPECT_TRUE(fast.trace == slow.trace) << "register trace differs";
  EXPECT_TRUE(fast.bt == slow.bt) << "Bluetooth bytes differ";
  EXPECT_TRUE(fast.card == slow.card) << "card image differs";
  // The scenario did what it is about (not two runs that failed alike).
  EXPECT_EQ(fast.code, s.exit_code);
  EXPECT_NE(fast.vcd.find('#'), std::string::npos) << "no line changed";
  if (s.trace) {
    EXPECT_FALSE(fast.trace.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, NoIdleSkip, ::testing::ValuesIn(kBoardsimScenarios),
                         [](const auto& row) { return std::string(row.param.name); });

#endif

}  // namespace
