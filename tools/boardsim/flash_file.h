// The board's flash kept in a file across runs (--flash FILE): 512 KiB, erased (0xFF)
// when the file is new, written through as the chip's programming routines or a
// debugger change flash.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace boardsim {

class FlashFile {
 public:
  FlashFile() = default;
  ~FlashFile();
  FlashFile(const FlashFile&) = delete;
  FlashFile& operator=(const FlashFile&) = delete;

  // Opens `path` (created erased when missing; an existing file must be exactly the size of
  // flash). False with the reason in `error`.
  bool open(const std::string& path, size_t flash_size, std::string& error);
  const std::vector<uint8_t>& contents() const { return contents_; }
  // Writes `length` bytes of flash, from `flash` at `address`, to the file.
  bool write_back(const uint8_t* flash, uint32_t address, size_t length);
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string path_;
  std::vector<uint8_t> contents_;
  std::string error_;
};

}  // namespace boardsim
