// UART0 as seen from the host: what the board sends goes to a file descriptor unchanged
// (stdout, or the master side of a pseudo-terminal) and into a history that scenario
// steps search; what the user types goes to the board through a paced serial source, so
// it arrives at the line rate as from a real terminal.
#pragma once

#include <termios.h>

#include <functional>
#include <optional>
#include <string>

#include "sim/serial.h"
#include "sim/serial_source.h"
#include "sim/state.h"
#include "sim/uart.h"

namespace boardsim {

// Bytes for the descriptor are collected and written by flush(), which the session calls
// whenever the core stops (one system call per slice instead of one per byte).
class ConsoleOutput : public sim::SerialSink {
 public:
  explicit ConsoleOutput(int fd) : fd_(fd) {}
  ~ConsoleOutput() override { flush(); }
  ConsoleOutput(const ConsoleOutput&) = delete;
  ConsoleOutput& operator=(const ConsoleOutput&) = delete;
  void set_fd(int fd);
  void receive_frame(const sim::SerialFrame& frame) override;
  // Writes the bytes collected since the last flush.
  void flush();

  const std::string& history() const { return history_; }
  // Keeps only about the last `bytes` of the history (between `bytes` and twice that),
  // for runs that nothing searches, which would otherwise grow with emulated time.
  void keep_last(size_t bytes) { keep_ = bytes; }
  // The last `n` bytes, with control characters escaped, for messages.
  std::string tail(size_t n) const;
  // Called after every byte.
  void on_byte(std::function<void()> fn) { on_byte_ = std::move(fn); }
  // The history, in snapshot files (a scenario loaded from one goes on looking in it).
  void visit_state(sim::StateVisitor& v);

 private:
  static constexpr size_t kFlushAt = 4096;  // bytes collected before a flush regardless
  int fd_;
  std::string history_;
  size_t keep_ = 0;  // 0: all of it
  std::string pending_;
  std::function<void()> on_byte_;
};

// The key that ends an interactive session in raw mode: Ctrl-].
inline constexpr char kQuitKey = 0x1D;
// The console history an interactive run keeps (for messages and snapshot files).
inline constexpr size_t kInteractiveHistory = 64 * 1024;

// Puts a terminal into raw mode for the lifetime of the object and restores it after.
class RawTerminal {
 public:
  explicit RawTerminal(int fd);
  ~RawTerminal();
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;
  bool active() const { return active_; }

 private:
  int fd_;
  bool active_ = false;
  termios saved_{};
};

// A pseudo-terminal whose slave side a terminal program opens.
class Pty {
 public:
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  bool ok() const { return master_ >= 0; }
  int master() const { return master_; }
  const std::string& path() const { return path_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// Reads what is available on `fd` without blocking; nullopt at end of input.
std::optional<std::string> read_available(int fd);
// Waits up to `timeout_ms` (-1: for ever) for `fd` to become readable.
bool wait_readable(int fd, int timeout_ms);

std::string escape_for_display(const std::string& bytes);

}  // namespace boardsim
