#include "sim/card_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

MemoryCardStorage::MemoryCardStorage(uint64_t size_bytes)
    : size_(size_bytes / kBlockSize * kBlockSize) {}

bool MemoryCardStorage::read_block(uint64_t block, uint8_t* out) {
  auto it = blocks_.find(block);
  if (it == blocks_.end()) {
    std::memset(out, 0, kBlockSize);
  } else {
    std::memcpy(out, it->second.data(), kBlockSize);
  }
  return true;
}

bool MemoryCardStorage::write_block(uint64_t block, const uint8_t* in) {
  std::memcpy(blocks_[block].data(), in, kBlockSize);
  return true;
}

FileCardStorage::FileCardStorage(const std::string& path, uint64_t create_size) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0 && errno == ENOENT) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ >= 0) {
      created_ = true;
      if (::ftruncate(fd_, static_cast<off_t>(create_size)) != 0) {
        error_ = path + ": " + std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
        ::unlink(path.c_str());
        return;
      }
    }
  }
  if (fd_ < 0) {
    error_ = path + ": " + std::strerror(errno);
    return;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    error_ = path + ": not a regular file";
    ::close(fd_);
    fd_ = -1;
    return;
  }
  size_ = static_cast<uint64_t>(st.st_size) / kBlockSize * kBlockSize;
}

FileCardStorage::~FileCardStorage() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileCardStorage::read_block(uint64_t block, uint8_t* out) {
  std::memset(out, 0, kBlockSize);
  if (fd_ < 0) return false;
  size_t done = 0;
  while (done < kBlockSize) {
    const ssize_t n =
        ::pread(fd_, out + done, kBlockSize - done, static_cast<off_t>(block * kBlockSize + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = std::string("read: ") + std::strerror(errno);
      std::memset(out, 0, kBlockSize);
      return false;
    }
    if (n == 0) break;  // past the end of a file that shrank: zeros
    done += static_cast<size_t>(n);
  }
  return true;
}

bool FileCardStorage::write_block(uint64_t block, const uint8_t* in) {
  if (fd_ < 0) return false;
  size_t done = 0;
  while (done < kBlockSize) {
    const ssize_t n =
        ::pwrite(fd_, in + done, kBlockSize - done, static_cast<off_t>(block * kBlockSize + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = std::string("write: ") + (n < 0 ? std::strerror(errno) : "nothing written");
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace sim
