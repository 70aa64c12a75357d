// The blocks behind an SD card: what the card model reads and writes, apart from how
// the card talks (sd_card.h). Two back-ends: memory (tests, the default blank card) and
// an image file (boardsim's and cardtool's cards).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "sim/sd_protocol.h"

namespace sim {

class CardStorage {
 public:
  static constexpr uint32_t kBlockSize = sd::kBlockSize;
  virtual ~CardStorage() = default;
  virtual uint64_t size_bytes() const = 0;
  // False when the block could not be moved (an I/O error of the image); a read that
  // fails leaves `out` zeroed.
  virtual bool read_block(uint64_t block, uint8_t* out) = 0;
  virtual bool write_block(uint64_t block, const uint8_t* in) = 0;
};

// A card in memory; only written blocks take space, the others read as zeros.
class MemoryCardStorage : public CardStorage {
 public:
  explicit MemoryCardStorage(uint64_t size_bytes);
  uint64_t size_bytes() const override { return size_; }
  bool read_block(uint64_t block, uint8_t* out) override;
  bool write_block(uint64_t block, const uint8_t* in) override;
  size_t blocks_held() const { return blocks_.size(); }

 private:
  uint64_t size_;
  std::unordered_map<uint64_t, std::array<uint8_t, kBlockSize>> blocks_;
};

// A card image file. A missing file is created sparse with `create_size` bytes; an
// existing one is used at its size (rounded down to whole blocks). Every block write goes
// to the file at once; error() keeps the last I/O error. Blocks past the end of a file
// that shrank read as zeros.
class FileCardStorage : public CardStorage {
 public:
  // Opens or creates `path`; check ok() and error() afterwards.
  FileCardStorage(const std::string& path, uint64_t create_size);
  ~FileCardStorage() override;
  FileCardStorage(const FileCardStorage&) = delete;
  FileCardStorage& operator=(const FileCardStorage&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }
  bool created() const { return created_; }
  uint64_t size_bytes() const override { return size_; }
  bool read_block(uint64_t block, uint8_t* out) override;
  bool write_block(uint64_t block, const uint8_t* in) override;

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
  bool created_ = false;
  std::string error_;
};

}  // namespace sim
