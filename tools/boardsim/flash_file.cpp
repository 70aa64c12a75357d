/*
 * Keeps the emulated flash in a file of the same size, with flash addresses as file offsets.
 * open() fills contents_ once, and write_back() later copies changed ranges to the file without
 * touching contents_, so that buffer keeps the state at opening. write_back() needs the descriptor
 * from a successful open().
 */
#include "flash_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace boardsim {

namespace {
constexpr uint8_t kErased = 0xFF;
}  // namespace

FlashFile::~FlashFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool FlashFile::open(const std::string& path, size_t flash_size, std::string& error) {
  path_ = path;
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    error = "cannot open flash file " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd_, &st) != 0) {
    error = "cannot read flash file " + path + ": " + std::strerror(errno);
    return false;
  }
  contents_.assign(flash_size, kErased);
  // An empty file, whether just created or already there, is filled with 0xFF to full size, so the
  // next run passes the size check below.
  if (st.st_size == 0) {
    if (write_back(contents_.data(), 0, flash_size)) return true;
    error = error_;
    return false;
  }
  if (static_cast<size_t>(st.st_size) != flash_size) {
    error = "flash file " + path + " is " + std::to_string(st.st_size) + " bytes, not the " +
            std::to_string(flash_size) + " of the chip's flash";
    return false;
  }
  if (::pread(fd_, contents_.data(), flash_size, 0) != static_cast<ssize_t>(flash_size)) {
    error = "cannot read flash file " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool FlashFile::write_back(const uint8_t* flash, uint32_t address, size_t length) {
  // flash is the start of the whole array, not of the changed range: 16 bytes at address 0x1000
  // come from flash + 0x1000 and land at offset 0x1000.
  if (::pwrite(fd_, flash + address, length, address) != static_cast<ssize_t>(length)) {
    error_ = "cannot write flash file " + path_ + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace boardsim
