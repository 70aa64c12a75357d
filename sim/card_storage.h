// The blocks behind an SD card: what the card model reads and writes, apart from how
// the card talks (sd_card.h). Two back-ends: memory (tests, the default blank card) and
// an image file (boardsim's and cardtool's cards).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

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

// The image behind the card as the board's snapshots need it (the card holds its image
// through this). A card image can be 1 GiB, so no snapshot copies it:
//   - the journal keeps the old contents of every block written since a mark; going back
//     to a mark writes them back (in-process snapshots, reverse execution);
//   - the set of blocks written since the image was opened is what a snapshot file
//     carries, with their contents then;
//   - a snapshot file's blocks, once loaded, lie over the image in memory: reads see them,
//     the image file is left as it is until the run writes a block, which first puts them
//     all into the image.
class TrackedCardStorage : public CardStorage {
 public:
  using Block = std::array<uint8_t, kBlockSize>;

  explicit TrackedCardStorage(std::unique_ptr<CardStorage> image) : image_(std::move(image)) {}

  uint64_t size_bytes() const override { return image_->size_bytes(); }
  bool read_block(uint64_t block, uint8_t* out) override;
  bool write_block(uint64_t block, const uint8_t* in) override;
  CardStorage& image() { return *image_; }

  // The journal: mark() names its present end; rewind(mark) takes back every write made
  // since (newest first); forget_before(mark) drops what no mark before it needs. It is
  // kept only while someone goes back in time (a history): off, as after construction,
  // writes leave nothing behind and the journal is empty.
  void keep_journal(bool on);
  uint64_t mark() const { return journal_base_ + journal_.size(); }
  bool rewind(uint64_t mark);
  void forget_before(uint64_t mark);
  // What the journal holds in memory: one allocation per entry (an entry is larger than
  // a deque's node) and the allocator's word in front of it.
  size_t journal_bytes() const { return journal_.size() * (sizeof(Undo) + sizeof(void*)); }

  // Every block written since the image was opened, with its contents now.
  std::map<uint64_t, Block> written_blocks();
  // Blocks of a snapshot file: lie over the image until the run writes.
  void set_overlay(std::map<uint64_t, Block> blocks);
  size_t overlay_size() const { return overlay_.size(); }

 private:
  struct Undo {
    uint64_t block;
    bool was_written;  // in written_ before this write
    Block old;
  };
  bool flush_overlay();

  std::unique_ptr<CardStorage> image_;
  bool journal_kept_ = false;
  std::deque<Undo> journal_;
  uint64_t journal_base_ = 0;  // marks below this have been forgotten
  std::set<uint64_t> written_;
  std::map<uint64_t, Block> overlay_;
};

}  // namespace sim
