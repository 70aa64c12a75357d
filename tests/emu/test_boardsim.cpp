// boardsim as a user runs it: scenario steps, exit codes, --stats, bad images.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "emu_bench.h"

#ifndef BOARDSIM_PATH
#error "BOARDSIM_PATH must name the boardsim executable"
#endif

namespace {

struct Result {
  int exit_code = -1;
  std::string out, err;
};

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string quote(const std::string& arg) {
  std::string q = "'";
  for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs boardsim with `args`, stdin from /dev/null, a wall-clock bound of 120 s.
Result boardsim(const std::vector<std::string>& args) {
  char dir_template[] = "/tmp/boardsim-test-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  std::string cmd = "timeout 120 " + quote(BOARDSIM_PATH);
  for (const auto& a : args) cmd += " " + quote(a);
  cmd += " </dev/null >" + dir + "/out 2>" + dir + "/err";
  const int status = std::system(cmd.c_str());
  Result r;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(dir + "/out");
  r.err = slurp(dir + "/err");
  std::remove((dir + "/out").c_str());
  std::remove((dir + "/err").c_str());
  rmdir(dir.c_str());
  return r;
}

const std::string kFirmware = emutest::image_path("firmware");

TEST(Boardsim, ScenarioStepsRunInOrderAndExitZero) {
  const Result r =
      boardsim({kFirmware, "--expect", "UART0 setup...\\r\\r\\n", "--expect", "8) Talk", "--send",
                "6", "--timeout", "2", "--expect", "EM-408 power, currently on"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("UART0 setup...\r\r\n", 0), 0u) << "console bytes go to stdout unchanged";
  EXPECT_NE(r.out.find("currently on"), std::string::npos);
}

TEST(Boardsim, ExpectSearchesOnlyAfterThePreviousMatch) {
  // "UART0" appears once; the second expect of it cannot be met.
  const Result r =
      boardsim({kFirmware, "--timeout", "1", "--expect", "UART0", "--expect", "UART0"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("step 3 (--expect UART0) failed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("last console bytes"), std::string::npos) << r.err;
}

TEST(Boardsim, TimedOutExpectExitsOneAndShowsTheConsoleTail) {
  const Result r = boardsim({kFirmware, "--timeout", "0.5", "--expect", "no such text"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("step 2 (--expect no such text) failed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("press ^s to exit)\\r\\r\\n"), std::string::npos) << r.err;
}

TEST(Boardsim, StatsReportTimeInstructionsAndRatio) {
  const Result r = boardsim({kFirmware, "--stats", "--expect", "8) Talk"});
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
}

TEST(Boardsim, BadImagesAndOptionsAreRefusedClearly) {
  char elf_template[] = "/tmp/boardsim-test-XXXXXX";
  const int fd = mkstemp(elf_template);
  ASSERT_GE(fd, 0);
  const char junk[] =
      "\x7f"
      "ELF garbage that is no image";
  ASSERT_EQ(write(fd, junk, sizeof junk), static_cast<ssize_t>(sizeof junk));
  close(fd);
  const struct {
    std::vector<std::string> args;
    const char* message;
  } table[] = {
      {{"/nonexistent/firmware.elf"}, "cannot load /nonexistent/firmware.elf"},
      {{elf_template}, "is not an ELF file"},
      {{"/bin/sh"}, "is not a 32-bit little-endian ARM ELF image"},
      {{kFirmware, "--timeout", "soon", "--expect", "x"}, "--timeout needs a positive number"},
      {{kFirmware, "--send", "\\q"}, "malformed escape"},
  };
  for (const auto& row : table) {
    const Result r = boardsim(row.args);
    EXPECT_EQ(r.exit_code, 2) << row.message;
    EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
  }
  std::remove(elf_template);
}

TEST(Boardsim, HelpDocumentsTheOptionsAndTheQuitKey) {
  const Result r = boardsim({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  for (const char* word :
       {"--pty", "--send", "--expect", "--timeout", "--stats", "Ctrl-]", "picocom", "Exit codes"})
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

TEST(Boardsim, InteractiveModeWithInputClosedEndsWhenTheBoardWaitsForKeys) {
  const Result r = boardsim({kFirmware, "--time-limit", "5"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("8) Talk to UART1"), std::string::npos);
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

TEST(Boardsim, TerminalModeIsRawAndTheQuitKeyRestoresIt) {
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(BOARDSIM_PATH, BOARDSIM_PATH, kFirmware.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string seen;
  EXPECT_TRUE(read_until(master, seen, "8) Talk to UART1", 60)) << seen;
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
  EXPECT_EQ(wait_exit(pid, 60), 0);
  close(tty);
  close(err_pipe[0]);
}

}  // namespace
