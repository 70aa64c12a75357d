/*
 * Passes the board's serial output to a descriptor while keeping a history of it, and provides the
 * terminal side: raw mode, a pseudo-terminal and polled input. Each byte goes into the history
 * and, if a descriptor is set, into a pending buffer that is written out in batches. The terminal
 * classes hold their settings or descriptors for as long as they live.
 */
#include "console.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace boardsim {

void ConsoleOutput::receive_frame(const sim::SerialFrame& frame) {
  const char c = static_cast<char>(frame.data);
  history_ += c;
  // Trimming waits until the history is twice `keep_`, so the costly erase is rare: with 1000 to
  // keep, it cuts 2000 bytes back to 1000, once per 1000 bytes. A `keep_` of 0 keeps everything.
  if (keep_ > 0 && history_.size() >= 2 * keep_) history_.erase(0, history_.size() - keep_);
  if (fd_ >= 0) {
    pending_ += c;
    if (pending_.size() >= kFlushAt) flush();
  }
  // Runs last, so the callback already finds this byte in the history.
  if (on_byte_) on_byte_();
}

// A short write continues from `done`, and an interrupted one is retried. The buffer is emptied
// even after an error, so unsent bytes are not tried again on a later descriptor.
void ConsoleOutput::flush() {
  size_t done = 0;
  while (fd_ >= 0 && done < pending_.size()) {
    const ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;  // the reader is gone: the bytes stay in the history only
    }
  }
  pending_.clear();
}

void ConsoleOutput::set_fd(int fd) {
  // Bytes collected for the old descriptor must go there before it is replaced.
  flush();
  fd_ = fd;
}

std::string escape_for_display(const std::string& bytes) {
  std::string out;
  for (const char ch : bytes) {
    // Where char is signed, 0xFF would otherwise widen to a negative int and print as more than
    // two hex digits.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      // Doubled so that a backslash followed by n in the output cannot be mistaken for a newline.
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string ConsoleOutput::tail(size_t n) const {
  // `n` counts raw bytes; escaping can make the result up to four times as long.
  const size_t from = history_.size() > n ? history_.size() - n : 0;
  return escape_for_display(history_.substr(from));
}

RawTerminal::RawTerminal(int fd) : fd_(fd) {
  if (!isatty(fd) || tcgetattr(fd, &saved_) != 0) return;
  termios raw = saved_;
  cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // Set only once raw mode has taken effect, so the destructor restores nothing it did not change.
  if (tcsetattr(fd, TCSANOW, &raw) == 0) active_ = true;
}

RawTerminal::~RawTerminal() {
  if (active_) tcsetattr(fd_, TCSANOW, &saved_);
}

Pty::Pty() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0) return;
  if (grantpt(master_) != 0 || unlockpt(master_) != 0) {
    close(master_);
    master_ = -1;
    return;
  }
  path_ = ptsname(master_);
  // Raw on the slave side: bytes pass unchanged in both directions. Holding the slave
  // open keeps the master from reporting a hang-up between two terminal programs.
  slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY);
  if (slave_ >= 0) {
    termios t{};
    if (tcgetattr(slave_, &t) == 0) {
      cfmakeraw(&t);
      cfsetispeed(&t, B115200);
      cfsetospeed(&t, B115200);
      tcsetattr(slave_, TCSANOW, &t);
    }
  }
  // With no program reading the slave side, a full buffer then makes a write fail instead of
  // blocking the caller.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

Pty::~Pty() {
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
}

bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  const int n = poll(&p, 1, timeout_ms);
  // Hang-up and error count as readable, so the caller goes on to read and learns of them there.
  return n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

// An empty string means nothing is waiting now; nullopt means the input has ended. If the end
// follows some bytes, those are returned first and a later call reports it.
std::optional<std::string> read_available(int fd) {
  std::string out;
  while (wait_readable(fd, 0)) {
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EINTR)) continue;
    if (n < 0 && (errno == EAGAIN || errno == EIO)) break;  // EIO: no program on the pty yet
    if (out.empty()) return std::nullopt;                   // end of input
    break;
  }
  return out;
}

void ConsoleOutput::visit_state(sim::StateVisitor& v) {
  sim::StateSection s(v, "console", 1);
  bool portable = v.portable();
  // The flag comes before the history because it tells whether a history follows.
  v.field("portable", portable);
  if (portable) v.text("history", history_);
}

}  // namespace boardsim
