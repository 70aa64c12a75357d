// An advisory lock (flock(2)) on a card image file for as long as the object lives, so
// that two programs never write one image at once: shared for a run that only reads the
// image, exclusive for one that may write it. Every program that opens card images takes
// it (boardsim for the whole run, cardtool for one command); another process sees the
// image as busy until the holder ends, whatever way it ends.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace cardlock {

enum class Mode { kShared, kExclusive };

class ImageLock {
 public:
  ImageLock() = default;
  ~ImageLock() { release(); }
  ImageLock(const ImageLock&) = delete;
  ImageLock& operator=(const ImageLock&) = delete;

  // Locks `path`, waiting up to `wait` for a holder to let go (zero: not at all). False
  // with one line in `error` when the image stays busy or cannot be opened.
  bool take(const std::string& path, Mode mode, std::chrono::milliseconds wait,
            std::string& error) {
    release();
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      error = "cannot open card image " + path + " to lock it: " + std::strerror(errno);
      return false;
    }
    const int operation = (mode == Mode::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (::flock(fd_, operation) == 0) return true;
      if (errno != EWOULDBLOCK && errno != EINTR) break;
      if (errno == EWOULDBLOCK && std::chrono::steady_clock::now() >= deadline) {
        error = "card image " + path +
                " is in use by another program (a boardsim run, or a cardtool command that " +
                (mode == Mode::kShared ? "writes it" : "reads or writes it") + ")";
        release();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error = "cannot lock card image " + path + ": " + std::strerror(errno);
    release();
    return false;
  }

  void release() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor lets the lock go
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace cardlock
