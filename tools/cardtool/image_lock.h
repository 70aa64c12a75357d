// Advisory locks on card image files, so that two programs never change one image at
// once: a shared lock for a program that only reads the image, an exclusive one for a
// program that writes it. The lock is flock(2)'s: it belongs to the open file and ends
// when the file is closed, whatever way the program ends.
//
// A program that finds the image locked against it waits, polling, up to a bound it
// chooses, and then gives up with a sentence that says so; a bound of 0 gives up at once.
// Header only, so that every tool that opens card images takes the same lock.
#pragma once

#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace image_lock {

enum class Kind { kShared, kExclusive };

// How long a program waits for an image that another one holds, by default.
inline constexpr unsigned kDefaultWaitSeconds = 10;
// Between two tries while waiting.
inline constexpr std::chrono::milliseconds kPollInterval{10};

// Takes the lock of `kind` on the open file `fd`, waiting up to `wait_seconds` while
// another program holds a lock that excludes it. False with the reason in `error`.
inline bool acquire(int fd, Kind kind, unsigned wait_seconds, std::string& error) {
  const int operation = (kind == Kind::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
  for (;;) {
    if (::flock(fd, operation) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      error = std::string("cannot lock the image: ") + std::strerror(errno);
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      error = wait_seconds == 0 ? std::string("the image is in use by another program")
                                : "the image is still in use by another program after " +
                                      std::to_string(wait_seconds) + " s";
      return false;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace image_lock
