// boardsim as a child process: run to its end with its output captured, or started for
// the debugging tests, with a raw TCP client for its sockets, and a debugger
// (gdb-multiarch, lldb) run in batch mode against it. Every wait is bounded in wall
// time; a process is stopped (boardsim: SIGTERM, then SIGKILL; a debugger: SIGKILL) when
// its object goes away.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace debugtest {

// The debugger of the debugging tests: GDB for every architecture, as Debian ships it.
inline constexpr const char* kGdb = "/usr/bin/gdb-multiarch";

using Clock = std::chrono::steady_clock;

// In a forked child: runs `exe` with `args`, or ends the child with 127.
[[noreturn]] inline void exec_child(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(exe.c_str(), argv.data());
  _exit(127);
}

// What a command run through the shell printed on its standard output, and its exit code
// (-1 when it did not exit normally).
struct ShellRun {
  int code = -1;
  std::string out;
};

// Runs `command` through /bin/sh to its end; the command bounds its own run.
inline ShellRun run_shell(const std::string& command) {
  ShellRun r;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline Clock::time_point deadline_in(double seconds) {
  return Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

inline int remaining_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Reads what is there on `fd` into `into` until `done(into)` or the deadline; false on
// end of stream before `done`.
inline bool read_until(int fd, std::string& into,
                       const std::function<bool(const std::string&)>& done,
                       Clock::time_point deadline) {
  while (!done(into)) {
    const int wait = remaining_ms(deadline);
    if (wait == 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, std::min(wait, 100)) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return done(into);
    into.append(buf, static_cast<size_t>(n));
  }
  return true;
}

class Boardsim {
 public:
  Boardsim() = default;
  Boardsim(const Boardsim&) = delete;
  Boardsim& operator=(const Boardsim&) = delete;
  ~Boardsim() { stop(); }

  // Starts `exe` with `args`; stdin /dev/null, stdout to `stdout_path` (or /dev/null),
  // stderr to a pipe read by wait_for_stderr().
  bool start(const std::string& exe, const std::vector<std::string>& args,
             const std::string& stdout_path = "") {
    int err_pipe[2];
    if (pipe(err_pipe) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      const int in = open("/dev/null", O_RDONLY);
      const int out = stdout_path.empty()
                          ? open("/dev/null", O_WRONLY)
                          : open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err_pipe[1], 2);
      close(err_pipe[0]);
      // The emulator library keeps a few bytes until exit; that is no finding here.
      setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
      exec_child(exe, args);
    }
    close(err_pipe[1]);
    err_fd_ = err_pipe[0];
    return true;
  }

  // Waits until stderr holds `text`; false after `seconds`.
  bool wait_for_stderr(const std::string& text, double seconds) {
    return read_until(
        err_fd_, err_, [&](const std::string& s) { return s.find(text) != std::string::npos; },
        deadline_in(seconds));
  }
  // The port of "boardsim: WHAT listening on 127.0.0.1:PORT", or -1.
  int port_of(const std::string& what, double seconds = 30) {
    const std::string prefix = "boardsim: " + what + " listening on 127.0.0.1:";
    const auto complete = [&](const std::string& s) {
      const size_t at = s.find(prefix);
      return at != std::string::npos && s.find('\n', at) != std::string::npos;
    };
    if (!read_until(err_fd_, err_, complete, deadline_in(seconds))) return -1;
    return std::atoi(err_.c_str() + err_.find(prefix) + prefix.size());
  }

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_status_ = status;
      pid_ = -1;
      return false;
    }
    return true;
  }

  // Waits up to `seconds` for the process to end by itself; its exit code, or -1.
  int wait_exit(double seconds) {
    const auto deadline = deadline_in(seconds);
    while (running() && remaining_ms(deadline) > 0) usleep(20000);
    if (running()) return -1;
    return WIFEXITED(exit_status_) ? WEXITSTATUS(exit_status_) : -1;
  }

  // Sends `signal` to the process.
  void signal(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
  }

  void stop() {
    if (running()) {
      kill(pid_, SIGTERM);
      if (wait_exit(10) < 0 && running()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &exit_status_, 0);
        pid_ = -1;
      }
    }
    if (err_fd_ >= 0) {
      close(err_fd_);
      err_fd_ = -1;
    }
  }

  const std::string& stderr_text() {
    read_until(
        err_fd_, err_, [](const std::string&) { return false; }, deadline_in(0.05));
    return err_;
  }

 private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
  int exit_status_ = 0;
  std::string err_;
};

struct RunResult {
  int exit_code = -1;  // -1: killed at the wall-time bound, or ended by a signal
  std::string out, err;
};

// Runs `exe` with `args` to its end: stdin /dev/null, stdout and stderr captured, at most
// `seconds` of wall time (then it is killed).
inline RunResult run_to_end(const std::string& exe, const std::vector<std::string>& args,
                            double seconds = 120) {
  RunResult run;
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0) return run;
  if (pipe(err_pipe) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return run;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    exec_child(exe, args);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  const auto deadline = deadline_in(seconds);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* into[2] = {&run.out, &run.err};
  int open_count = 2;
  while (open_count > 0 && remaining_ms(deadline) > 0) {
    if (::poll(fds, 2, std::min(remaining_ms(deadline), 100)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (const pollfd& p : fds)
    if (p.fd >= 0) close(p.fd);
  if (pid < 0) return run;
  int status = 0;
  if (open_count > 0) kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  run.exit_code = open_count == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// A raw TCP client on 127.0.0.1.
class Client {
 public:
  explicit Client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Client() { close_now(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return fd_ >= 0; }
  void close_now() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool send(const std::string& bytes) {
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(bytes.size());
  }
  // Reads until `text` has arrived (after what earlier waits consumed); false after
  // `seconds` or at end of stream.
  bool wait_for(const std::string& text, double seconds) {
    const bool found = read_until(
        fd_, received_,
        [&](const std::string& s) { return s.find(text, consumed_) != std::string::npos; },
        deadline_in(seconds));
    if (found) consumed_ = received_.find(text, consumed_) + text.size();
    return found;
  }
  // True when the peer closes the connection within `seconds`.
  bool closed_by_peer(double seconds) {
    const auto deadline = deadline_in(seconds);
    while (remaining_ms(deadline) > 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return true;
      received_.append(buf, static_cast<size_t>(n));
    }
    return false;
  }
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  std::string received_;
  size_t consumed_ = 0;
};

// A debugger in batch mode, its output (stdout and stderr) on a pipe.
class DebuggerProcess {
 public:
  explicit DebuggerProcess(std::string exe) : exe_(std::move(exe)) {}
  DebuggerProcess(const DebuggerProcess&) = delete;
  DebuggerProcess& operator=(const DebuggerProcess&) = delete;
  ~DebuggerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  bool start(const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      const int in = open("/dev/null", O_RDONLY);
      dup2(in, 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(out[0]);
      exec_child(exe_, args);
    }
    close(out[1]);
    fd_ = out[0];
    return true;
  }
  bool wait_for(const std::string& text, double seconds) {
    return read_until(
        fd_, output_, [&](const std::string& s) { return s.find(text) != std::string::npos; },
        deadline_in(seconds));
  }
  // Waits for the debugger to finish; its exit code, or -1 (killed) after `seconds`.
  int finish(double seconds) {
    read_until(
        fd_, output_, [](const std::string&) { return false; }, deadline_in(seconds));
    int status = 0;
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(20000);
    if (waitpid(pid_, &status, WNOHANG) == 0) return -1;  // still there: the destructor kills it
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& output() const { return output_; }
  // What a user's Ctrl-C does to the debugger.
  void interrupt() {
    if (pid_ > 0) kill(pid_, SIGINT);
  }

 private:
  std::string exe_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string output_;
};

}  // namespace debugtest
