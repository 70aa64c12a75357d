// boardsim as a user runs it: scenario steps, exit codes, --stats, bad images.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "boardsim_process.h"
#include "emu_bench.h"
#include "support/scratch_dir.h"

#ifndef BOARDSIM_PATH
#error "BOARDSIM_PATH must name the boardsim executable"
#endif

namespace {

using Result = debugtest::RunResult;

// Runs boardsim with `args`, stdin from /dev/null, a wall-clock bound of 120 s.
Result boardsim(const std::vector<std::string>& args) {
  return debugtest::run_to_end(BOARDSIM_PATH, args);
}

using emutest::kFirmware;

TEST(Boardsim, ScenarioStepsRunInOrderAndExitZero) {
  const Result r =
      boardsim({kFirmware, "--expect", "UART0 setup...\\r\\r\\n", "--expect", "8) Talk", "--send",
                "6", "--timeout", "2", "--expect", "EM-408 power, currently on"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("UART0 setup...\r\r\n", 0), 0u) << "console bytes go to stdout unchanged";
  EXPECT_NE(r.out.find("currently on"), std::string::npos);
}

// Steps are numbered as given, --timeout not counted (it is a setting); the message is
// the first line on stderr.
TEST(Boardsim, ExpectSearchesOnlyAfterThePreviousMatch) {
  // "UART0" appears once; the second expect of it cannot be met.
  const Result r =
      boardsim({kFirmware, "--timeout", "1", "--expect", "UART0", "--expect", "UART0"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("boardsim: step 2 (--expect UART0) failed: not seen within 1 s of "
                        "emulated time\n",
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("last console bytes"), std::string::npos) << r.err;
}

TEST(Boardsim, TimedOutExpectExitsOneAndShowsTheConsoleTail) {
  const Result r = boardsim({kFirmware, "--timeout", "1", "--expect", "no such text"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("boardsim: step 1 (--expect no such text) failed", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("press ^s to exit)\\r\\r\\n"), std::string::npos) << r.err;
}

TEST(Boardsim, StatsReportTimeInstructionsAndRatio) {
  // The image alone: the boot loader would look at the card first.
  const Result r = boardsim({kFirmware, "--no-boot-loader", "--stats", "--expect", "8) Talk"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  double emulated = 0, wall = 0, ratio = 0;
  unsigned long long instructions = 0;
  const size_t at = r.err.find("boardsim: emulated time");
  ASSERT_NE(at, std::string::npos) << r.err;
  ASSERT_EQ(
      std::sscanf(
          r.err.c_str() + at,
          "boardsim: emulated time %lf s, instructions %llu, wall time %lf s, emulated/wall %lf",
          &emulated, &instructions, &wall, &ratio),
      4)
      << r.err;
  EXPECT_GT(emulated, 0.3);  // the blink pattern alone takes this long
  EXPECT_LT(emulated, 2.0);
  EXPECT_GT(instructions, 15u * 200000u);  // fifteen busy waits of 200,000 iterations
  EXPECT_GT(wall, 0.0);
  EXPECT_NEAR(ratio, emulated / wall, ratio * 0.05 + 0.01);
  // The card saw no command: said so, not an empty list.
  EXPECT_NE(
      r.err.find("boardsim: card: no commands, blocks read 0, blocks written 0, SPI bytes 0\n"),
      std::string::npos)
      << r.err;
}

// The image, shifted to be linked at 0x0: nothing at the reset vector.
std::string image_linked_at_zero(const std::string& dir) {
#ifdef ARM_OBJCOPY
  std::string out = dir + "/at-zero.elf";
  const std::string command = std::string(ARM_OBJCOPY) + " --change-addresses -0x10000 '" +
                              kFirmware + "' '" + out + "' 2>/dev/null";
  if (std::system(command.c_str()) == 0) return out;
#endif
  (void)dir;
  return "";
}

TEST(Boardsim, BadImagesAndOptionsAreRefusedClearly) {
  const test_support::ScratchDir scratch;
  const std::string& dir = scratch.path();
  const std::string junk_elf = dir + "/junk.elf";
  std::ofstream(junk_elf, std::ios::binary) << "\x7f"
                                               "ELF garbage that is no image";
  // Card images of a size that is no whole number of blocks, and an empty one.
  for (const int size : {0, 1, 511, 1000}) {
    std::ofstream(dir + "/card" + std::to_string(size) + ".img", std::ios::binary)
        << std::string(static_cast<size_t>(size), '\0');
  }
  const std::string at_zero = image_linked_at_zero(dir);
  const struct {
    std::vector<std::string> args;
    const char* message;  // the whole first line of stderr after "boardsim: "
  } table[] = {
      {{"/nonexistent/firmware.elf"}, "cannot load /nonexistent/firmware.elf: cannot open "},
      {{junk_elf}, "is not an ELF file"},
      {{"/bin/sh"}, "is not a 32-bit little-endian ARM ELF image"},
      {{kFirmware, "--timeout", "soon", "--expect", "x"},
       "--timeout needs a positive number of seconds up to 18446744, not 'soon'"},
      {{kFirmware, "--send", "\\q"}, "malformed escape in --send \\q"},
      // An empty expect would match before the board has said anything.
      {{kFirmware, "--expect", ""},
       "--expect needs text to wait for; an empty one would match at once"},
      // Times that do not fit the emulated clock, and no numbers at all.
      {{kFirmware, "--time-limit", "1e8"},
       "--time-limit needs a number of seconds from 0 (no limit) to 18446744, not '1e8'"},
      {{kFirmware, "--time-limit", "nan"},
       "--time-limit needs a number of seconds from 0 (no limit) to 18446744, not 'nan'"},
      {{kFirmware, "--time-limit", "inf"},
       "--time-limit needs a number of seconds from 0 (no limit) to 18446744, not 'inf'"},
      {{kFirmware, "--time-limit", "-1"},
       "--time-limit needs a number of seconds from 0 (no limit) to 18446744, not '-1'"},
      {{kFirmware, "--timeout", "1e8", "--expect", "x"},
       "--timeout needs a positive number of seconds up to 18446744, not '1e8'"},
      {{kFirmware, "--timeout", "nan", "--expect", "x"},
       "--timeout needs a positive number of seconds up to 18446744, not 'nan'"},
      // Accelerations that are no numbers, and empty values.
      {{kFirmware, "--accel", "nan,0,1"},
       "--accel needs X,Y,Z in g, three finite numbers (for example 0,0,1), not 'nan,0,1'"},
      {{kFirmware, "--accel", "0,inf,1"},
       "--accel needs X,Y,Z in g, three finite numbers (for example 0,0,1), not '0,inf,1'"},
      {{kFirmware, "--accel", ""}, "--accel needs a value, not an empty one"},
      {{kFirmware, "--aux", ""}, "--aux needs a value, not an empty one"},
      {{kFirmware, "--card", ""}, "--card needs a value, not an empty one"},
      {{kFirmware, "--junit", dir + "/junit.xml"},
       "--junit needs --scenario or scenario steps (--send, --expect)"},
      // Card images of 1 to 511 bytes are not "empty"; any size off the block grid is
      // refused.
      {{kFirmware, "--card", dir + "/card0.img"}, "is empty"},
      {{kFirmware, "--card", dir + "/card1.img"},
       "is 1 bytes, not a whole number of 512-byte blocks"},
      {{kFirmware, "--card", dir + "/card511.img"},
       "is 511 bytes, not a whole number of 512-byte blocks"},
      {{kFirmware, "--card", dir + "/card1000.img"},
       "is 1000 bytes, not a whole number of 512-byte blocks"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.message);
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"--time-limit", "1"});  // an accepted row must still end
    if (std::find(row.args.begin(), row.args.end(), "--time-limit") != row.args.end())
      args.resize(row.args.size());
    const Result r = boardsim(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err.rfind("boardsim: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_LT(r.err.size(), 200u) << "a short message";
  }
  if (at_zero.empty()) {
    ADD_FAILURE() << "arm-none-eabi-objcopy could not make the image linked at 0x0";
  } else {
    const Result r = boardsim({at_zero, "--time-limit", "1"});
    EXPECT_EQ(r.exit_code, 2);
    // The entry point moved with the image, into the first 64 KiB.
    EXPECT_EQ(r.err.rfind("boardsim: cannot load " + at_zero +
                              ": nothing at the reset vector 0x00010000, where the board starts "
                              "the image; it is linked to start at 0x0000",
                          0),
              0u)
        << r.err;
  }
}

TEST(Boardsim, HelpDocumentsTheOptionsAndTheQuitKey) {
  const Result r = boardsim({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  for (const char* word :
       {"--pty", "--send", "--expect", "--timeout SECONDS", "--time-limit SECONDS",
        "0, the default, is no limit", "--expect a prompt first", "--stats", "--scenario FILE",
        "--junit FILE", "--stats-json FILE", "--console-wait", "Ctrl-]", "picocom", "Exit codes"})
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
  // Every value is named for what it is, not for its C++ type or check.
  for (const char* type : {"FLOAT", ":INT", "IMAGE TEXT", "NONNEGATIVE"})
    EXPECT_EQ(r.out.find(type), std::string::npos) << type << " in " << r.out;
}

// With standard input at its end (as in CI) the board runs for the time asked, not until
// it goes idle, and without waiting for the wall clock.
TEST(Boardsim, WithInputClosedTheBoardRunsToTheTimeLimit) {
  const auto start = std::chrono::steady_clock::now();
  const Result r = boardsim({kFirmware, "--time-limit", "3", "--stats"});
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("8) Talk to UART1"), std::string::npos);
  double emulated = 0;
  const size_t at = r.err.find("boardsim: emulated time");
  ASSERT_NE(at, std::string::npos) << r.err;
  ASSERT_EQ(std::sscanf(r.err.c_str() + at, "boardsim: emulated time %lf", &emulated), 1);
  EXPECT_DOUBLE_EQ(emulated, 3.0);
  RecordProperty("wall_seconds_for_3_emulated", std::to_string(wall));
}

// A key sent before the firmware has set UART0 up arrives garbled: boardsim says so.
TEST(Boardsim, SendingBeforeTheFirmwareCanReceiveIsWarnedAbout) {
  const Result early =
      boardsim({kFirmware, "--send", "6", "--timeout", "2", "--expect", "8) Talk"});
  EXPECT_EQ(early.exit_code, 0) << early.err;
  EXPECT_NE(
      early.err.find("boardsim: warning: a byte sent to UART0 arrived before the firmware had "
                     "set UART0 to 115200 baud"),
      std::string::npos)
      << early.err;
  const Result after_prompt =
      boardsim({kFirmware, "--expect", "8) Talk", "--send", "6", "--expect", "currently on"});
  EXPECT_EQ(after_prompt.exit_code, 0) << after_prompt.err;
  EXPECT_EQ(after_prompt.err, "");
}

// --console-wait: the board stays at reset until a client is on the console socket, so
// the client sees the first byte of the boot.
TEST(Boardsim, ConsoleWaitHoldsTheBoardUntilAClientConnects) {
  debugtest::Boardsim process;
  ASSERT_TRUE(process.start(
      BOARDSIM_PATH, {kFirmware, "--console", "tcp:0", "--console-wait", "--time-limit", "30"}));
  const int port = process.port_of("console");
  ASSERT_GT(port, 0) << process.stderr_text();
  ASSERT_TRUE(process.wait_for_stderr("holding the board at reset until a console client", 30))
      << process.stderr_text();
  usleep(500000);  // longer than the boot to the menu takes
  debugtest::Client client(port);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.wait_for("8) Talk to UART1", 60)) << client.received();
  EXPECT_EQ(client.received().rfind("UART0 setup...\r\r\n", 0), 0u) << client.received();
  EXPECT_EQ(boardsim({kFirmware, "--console-wait"}).exit_code, 2);
}

// The README's raw TCP client, as the set-up installs it (netcat-openbsd), sees the whole
// boot on a console socket that --console-wait holds.
TEST(Boardsim, TheReadmesNcShowsTheConsoleFromItsFirstByte) {
  debugtest::Boardsim process;
  ASSERT_TRUE(process.start(
      BOARDSIM_PATH, {kFirmware, "--console", "tcp:0", "--console-wait", "--time-limit", "30"}));
  const int port = process.port_of("console");
  ASSERT_GT(port, 0) << process.stderr_text();
  // nc reads the socket until timeout ends it; -d: nothing from its standard input.
  const Result nc = debugtest::run_to_end("/usr/bin/timeout",
                                          {"5", "nc", "-d", "127.0.0.1", std::to_string(port)}, 30);
  EXPECT_EQ(nc.exit_code, 124) << nc.err;  // ended by timeout, not by an error of its own
  EXPECT_EQ(nc.out.rfind("UART0 setup...\r\r\n", 0), 0u) << nc.out;
  EXPECT_NE(nc.out.find("8) Talk to UART1"), std::string::npos) << nc.out;
}

// Reads from `fd` into `seen` until `text` is in it, for at most `seconds` of wall time.
bool read_until(int fd, std::string& seen, const std::string& text, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (seen.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Waits for `pid` for at most `seconds`; kills it after that. Returns the exit code.
int wait_exit(pid_t pid, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(10000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts boardsim on the firmware with a new pseudo-terminal as its terminal, whose other
// side goes to `master`, and reads it into `seen` until the menu is there. The child's
// pid, or -1 when it could not start or the menu did not come.
pid_t boardsim_at_the_menu_on_a_terminal(int& master, std::string& seen) {
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    execl(BOARDSIM_PATH, BOARDSIM_PATH, kFirmware.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid > 0 && !read_until(master, seen, "8) Talk to UART1", 60)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(master);
    return -1;
  }
  return pid;
}

TEST(Boardsim, TerminalModeIsRawAndTheQuitKeyRestoresIt) {
  int master = -1;
  std::string seen;
  const pid_t pid = boardsim_at_the_menu_on_a_terminal(master, seen);
  ASSERT_GE(pid, 0) << seen;
  termios during{};
  ASSERT_EQ(tcgetattr(master, &during), 0);
  EXPECT_FALSE(during.c_lflag & (ICANON | ECHO)) << "terminal not raw";
  // A key goes to the board unchanged, without echo.
  ASSERT_EQ(write(master, "6", 1), 1);
  EXPECT_TRUE(read_until(master, seen, "EM-408 power, currently on", 60)) << seen;
  // Ctrl-] ends boardsim, which restores the terminal first.
  ASSERT_EQ(write(master, "\x1d", 1), 1);
  EXPECT_EQ(wait_exit(pid, 60), 0);
  termios after{};
  if (tcgetattr(master, &after) == 0) {
    EXPECT_TRUE(after.c_lflag & ICANON) << "terminal left raw";
  }
  close(master);
}

TEST(Boardsim, PtyModePrintsThePathAndServesTheConsoleThere) {
  int err_pipe[2];
  ASSERT_EQ(pipe(err_pipe), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(err_pipe[1], 2);
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    execl(BOARDSIM_PATH, BOARDSIM_PATH, "--pty", kFirmware.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(err_pipe[1]);
  std::string err;
  ASSERT_TRUE(read_until(err_pipe[0], err, "; Ctrl-C quits", 60)) << err;
  const size_t at = err.find("UART0 is on ");
  ASSERT_NE(at, std::string::npos) << err;
  const std::string path = err.substr(at + 12, err.find(' ', at + 12) - (at + 12));
  const int tty = open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0) << path;
  std::string seen;
  EXPECT_TRUE(read_until(tty, seen, "8) Talk to UART1", 60)) << seen;
  ASSERT_EQ(write(tty, "6", 1), 1);
  EXPECT_TRUE(read_until(tty, seen, "EM-408 power, currently on", 60)) << seen;
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid, 60), 128 + SIGTERM);
  close(tty);
  close(err_pipe[0]);
}

// ---- Signals --------------------------------------------------------------------------

// Without steps the board runs until someone stops it; a signal that does so is never a
// success (a supervisor that stops a hung board must not record a pass): 128 + N.
struct SignalCase {
  const char* name;
  std::vector<std::string> args;  // after the image
  const char* ready;              // on stderr once the board runs
  int signal;
};

std::ostream& operator<<(std::ostream& os, const SignalCase& c) { return os << c.name; }

const SignalCase kSignalCases[] = {
    {"PtyInterrupt", {"--pty"}, "; Ctrl-C quits", SIGINT},
    {"PtyHangUp", {"--pty"}, "; Ctrl-C quits", SIGHUP},
    {"ConsoleSocketInterrupt", {"--console", "tcp:0"}, "console listening on", SIGINT},
    {"ConsoleSocketTerminate", {"--console", "tcp:0"}, "console listening on", SIGTERM},
};

class Signals : public ::testing::TestWithParam<SignalCase> {};

TEST_P(Signals, EndTheRunWith128PlusTheSignal) {
  const SignalCase& c = GetParam();
  debugtest::Boardsim process;
  std::vector<std::string> args = {kFirmware};
  args.insert(args.end(), c.args.begin(), c.args.end());
  ASSERT_TRUE(process.start(BOARDSIM_PATH, args));
  ASSERT_TRUE(process.wait_for_stderr(c.ready, 60)) << process.stderr_text();
  process.signal(c.signal);
  EXPECT_EQ(process.wait_exit(60), 128 + c.signal) << process.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Modes, Signals, ::testing::ValuesIn(kSignalCases),
                         [](const auto& row) { return std::string(row.param.name); });

// On the terminal, Ctrl-] quits with 0 (above); a signal from outside does not.
TEST(Boardsim, TerminalModeEndedBySigtermExits143) {
  int master = -1;
  std::string seen;
  const pid_t pid = boardsim_at_the_menu_on_a_terminal(master, seen);
  ASSERT_GE(pid, 0) << seen;
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid, 60), 128 + SIGTERM);
  close(master);
}

// ---- The card image is one run's at a time --------------------------------------------

// A second boardsim on a card image that a running one holds is refused with one line and
// leaves the image alone; once the first has ended, the image is free again.
TEST(Boardsim, ASecondRunOnAHeldCardImageIsRefused) {
  const test_support::ScratchDir scratch;
  const std::string card = scratch.file("card.img");
  const std::vector<std::string> second = {kFirmware, "--card", card, "--expect", "8) Talk"};
  {
    debugtest::Boardsim holder;
    ASSERT_TRUE(holder.start(BOARDSIM_PATH, {kFirmware, "--pty", "--card", card}));
    ASSERT_TRUE(holder.wait_for_stderr("; Ctrl-C quits", 60)) << holder.stderr_text();
    const Result refused = boardsim(second);
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_EQ(refused.err, "boardsim: card image " + card +
                               " is in use by another program (a boardsim run, or a cardtool "
                               "command that reads or writes it)\n");
    EXPECT_EQ(refused.out, "") << "the second board ran";
  }
  const Result after = boardsim(second);
  EXPECT_EQ(after.exit_code, 0) << after.err;
}

}  // namespace

namespace {

// ---- Snapshots and their card -----------------------------------------------------------

#ifndef CARDTOOL_PATH
#error "CARDTOOL_PATH must name the cardtool executable"
#endif

// A snapshot goes on only with the card it was taken with: another card's files would lie
// under the blocks it carries. Each other load is refused with one line naming both cards,
// and the card it was refused on is left as it was.
TEST(Boardsim, ASnapshotLoadsOnlyWithTheCardItWasTakenWith) {
  const test_support::ScratchDir scratch;
  const std::string dir = scratch.path();
  const std::string a = dir + "/a.img", b = dir + "/b.img", note = dir + "/note.txt";
  std::ofstream(note) << "the other card's file\n";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"format", a}, {"format", b}, {"put", b, note, "/NOTE.TXT"}})
    ASSERT_EQ(debugtest::run_to_end(CARDTOOL_PATH, args).exit_code, 0) << args[0];
  // Item 4 reads the card; the snapshot is taken at the menu after it.
  const std::string with_a = dir + "/with-a.snap", without = dir + "/without.snap";
  const std::vector<std::string> steps = {"--expect", "8) Talk", "--send",   "4",
                                          "--expect", "Success", "--expect", "8) Talk"};
  for (const auto& [snapshot, card] : {std::pair{with_a, std::vector<std::string>{"--card", a}},
                                       std::pair{without, std::vector<std::string>{"--no-card"}}}) {
    std::vector<std::string> args = {kFirmware, "--save-state", snapshot};
    args.insert(args.end(), card.begin(), card.end());
    if (card[0] == "--card")
      args.insert(args.end(), steps.begin(), steps.end());
    else
      args.insert(args.end(), {"--expect", "8) Talk"});
    const Result saved = boardsim(args);
    ASSERT_EQ(saved.exit_code, 0) << saved.err;
  }
  const std::string taken_with_a = "the snapshot was taken with card image " + a + " (536870912";
  const struct {
    const char* name;
    std::string snapshot;
    std::vector<std::string> card;
    int exit_code;
    std::vector<std::string> messages;
  } table[] = {
      {"the same card", with_a, {"--card", a}, 0, {}},
      {"another card",
       with_a,
       {"--card", b},
       2,
       {taken_with_a, "this run has card image " + b + " (536870912 bytes, contents "}},
      {"no card", with_a, {"--no-card"}, 2, {taken_with_a, "this run has no card;"}},
      {"a card for a snapshot without one",
       without,
       {"--card", a},
       2,
       {"the snapshot was taken with no card, this run has card image " + a}},
      {"the blank card for a snapshot without one",
       without,
       {},
       2,
       {"the snapshot was taken with no card, this run has the blank card in memory"}},
  };
  struct stat before {};
  ASSERT_EQ(stat(b.c_str(), &before), 0);
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {kFirmware, "--load-state", row.snapshot};
    args.insert(args.end(), row.card.begin(), row.card.end());
    // The snapshot holds the place in its steps, the fourth: from there item 6 answers.
    args.insert(args.end(), steps.begin(), steps.begin() + 6);
    args.insert(args.end(), {"--send", "6", "--expect", "currently on"});
    const Result r = boardsim(args);
    EXPECT_EQ(r.exit_code, row.exit_code) << r.err;
    for (const std::string& m : row.messages) EXPECT_NE(r.err.find(m), std::string::npos) << r.err;
    if (row.exit_code == 2) {
      EXPECT_EQ(r.err.rfind("boardsim: --load-state: ", 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
  struct stat after {};
  ASSERT_EQ(stat(b.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << "the refused card was written";
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << "the refused card was written";
  EXPECT_EQ(debugtest::run_to_end(CARDTOOL_PATH, {"cat", b, "/NOTE.TXT"}).out,
            "the other card's file\n");
}

}  // namespace
