// Power cuts as an attribute of a storage test.
//
// A scenario drives the FAT16 library on the SD card model through the firmware's SD
// driver, the way the board does. The runner runs it once on a clean card and counts its
// block writes, then runs it again from the same image with the card's power cut right
// after block write k, for every k (or, for long scenarios, a seeded sample of them), and
// after each cut checks what a cut may leave:
// - the FAT copies agree, or differ only in entries that the change under way at the cut
//   touched (on the clean run);
// - every file reads back as a prefix of one of the versions the scenario wrote since its
//   last sync, never shorter than the shortest of them: nothing synced is lost, and no
//   byte appears that was never written;
// - no file or directory appears that the scenario did not make;
// - `fsck.fat -n` reports nothing worse than lost clusters.
//
// The sample is drawn from POWER_CUT_SEED (printed with the cut points it covered) and
// holds at most POWER_CUT_LIMIT cut points (0: every one).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/card_storage.h"
#include "storage/fat16.h"
#include "storage/partition.h"
#include "support/fat_tools.h"

namespace cardtool {
class CardSeam;
}

namespace test_support {

// A card image in memory behind the card model. It keeps every block written, in order,
// with the operation of the scenario that was under way and what the block held before.
class RecordingStorage : public sim::CardStorage {
 public:
  struct Write {
    uint64_t block;
    size_t op;  // index of the scenario's operation under way
    std::array<uint8_t, kBlockSize> before;
    std::array<uint8_t, kBlockSize> after;
  };

  explicit RecordingStorage(std::vector<uint8_t> image) : image_(std::move(image)) {}
  uint64_t size_bytes() const override { return image_.size() / kBlockSize * kBlockSize; }
  bool read_block(uint64_t block, uint8_t* out) override;
  bool write_block(uint64_t block, const uint8_t* in) override;

  const std::vector<uint8_t>& image() const { return image_; }
  const std::vector<Write>& writes() const { return writes_; }
  size_t op = 0;

 private:
  std::vector<uint8_t> image_;
  std::vector<Write> writes_;
};

// One version of a file as a scenario wrote it: its bytes, of which the first `known`
// are known (a file grown by a resize holds whatever its new clusters held).
struct FileVersion {
  bool exists = false;
  std::vector<uint8_t> bytes;
  size_t known = 0;
};

// What a scenario drives: the library on a card model behind the SD driver, with file
// operations that record the versions they make. Each operation returns false once the
// card has failed (the power is gone), and then does nothing more.
class CutRun {
 public:
  CutRun(std::vector<uint8_t> image, int8_t partition_index,
         std::optional<uint64_t> cut_after_writes,
         const std::map<std::string, std::vector<uint8_t>>& prepared);
  ~CutRun();
  CutRun(const CutRun&) = delete;
  CutRun& operator=(const CutRun&) = delete;

  fat16_fs_struct* fs() const { return fs_; }
  bool alive() const { return alive_; }

  // A new empty file at `path` (its folder must exist).
  bool create(const std::string& path);
  // `bytes` behind the end of the file.
  bool append(const std::string& path, const std::vector<uint8_t>& bytes);
  // fat16_resize_file: a cut back, or a growth whose new bytes are not known.
  bool resize(const std::string& path, uint32_t size);
  bool remove(const std::string& path);
  // sd_raw_sync: what every operation so far wrote is on the card.
  bool sync();
  // Closes the volume and syncs (the runner calls it after the scenario).
  void finish();

  RecordingStorage& storage() { return *storage_; }
  const RecordingStorage& storage() const { return *storage_; }
  const sim::Board& board() const { return *board_; }
  // Versions of each path in order; the index of each path's last synced version.
  const std::map<std::string, std::vector<FileVersion>>& versions() const { return versions_; }
  const std::map<std::string, size_t>& synced() const { return synced_; }
  // Operations begun (each records its block writes under its index).
  size_t operations() const { return operation_; }

 private:
  bool begin_operation();
  bool end_operation(bool ok, const char* what, const std::string& path);
  std::optional<fat16_dir_entry_struct> entry_of(const std::string& path);
  const FileVersion& latest(const std::string& path) { return versions_[path].back(); }
  void add_version(const std::string& path, FileVersion version);

  std::unique_ptr<sim::Board> board_;
  std::unique_ptr<cardtool::CardSeam> seam_;
  RecordingStorage* storage_ = nullptr;
  partition_struct* partition_ = nullptr;
  fat16_fs_struct* fs_ = nullptr;
  bool alive_ = false;
  bool expect_cut_;
  size_t operation_ = 0;
  std::map<std::string, std::vector<FileVersion>> versions_;
  std::map<std::string, size_t> synced_;
};

// A scenario: the volume it starts from (made by mkfs.fat, directories made by mmd, files
// put by mcopy) and what it does.
struct PowerCutScenario {
  const char* name;
  Layout layout;
  const char* mkfs_extra;         // options for mkfs.fat, such as a small root directory ("-r 64")
  std::vector<std::string> dirs;  // "/Sub", "/Sub/Inner": made in order
  std::map<std::string, std::vector<uint8_t>> files;
  std::function<void(CutRun&)> run;
};
void PrintTo(const PowerCutScenario& scenario, std::ostream* os);

// What a run of the runner covered.
struct PowerCutCoverage {
  uint64_t block_writes = 0;  // of the clean run
  std::vector<uint64_t> cuts;
  unsigned seed = 0;
  bool sampled = false;
};

// Runs the scenario clean and then cut after each chosen block write, with the checks
// above as gtest failures; prints the cut points covered.
PowerCutCoverage run_power_cuts(const PowerCutScenario& scenario);

// The cut points 1..writes to try: all of them when there are at most `limit` (or
// `limit` is 0), else the first, the last and a sample drawn from `seed`, in order.
std::vector<uint64_t> choose_cuts(uint64_t writes, size_t limit, unsigned seed);

}  // namespace test_support
