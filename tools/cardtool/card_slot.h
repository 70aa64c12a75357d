// A card image in the emulated board's SD slot, reached the way the board reaches a
// card: the firmware's SD driver (sd_raw) talks to the SD card model over the SPI0
// model through the host register seam, and the partition table and FAT16 code of the
// firmware sit on top of it. Nothing here reads or writes the image around them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "seam/board_seam.h"
#include "sim/board.h"
#include "storage/fat16.h"
#include "storage/partition.h"

namespace cardtool {

// The register seam of the board with one shortcut: a read of S0SPSR while an SPI
// transfer is in flight first moves the clock to the next scheduled event. The SD
// driver polls S0SPSR until the transfer ends; at 4 processor cycles per access that is
// some 120 polls per byte, which the shortcut folds into one. The firmware sees the
// same register values and the same emulated time (to within one poll) as without it.
class CardSeam : public tools::BoardSeam {
 public:
  explicit CardSeam(sim::Board& board) : tools::BoardSeam(board), board_(board) {}
  uint32_t load(uint32_t address, unsigned size) override;

 private:
  sim::Board& board_;
};

class CardSlot {
 public:
  CardSlot();
  ~CardSlot();
  CardSlot(const CardSlot&) = delete;
  CardSlot& operator=(const CardSlot&) = delete;

  // Puts the image at `path` into the slot. With `create_size` non-zero a missing image
  // is created (sparse) with that many bytes; otherwise a missing image is an error.
  bool insert(const std::string& path, uint64_t create_size, std::string& error);
  // Brings the card up with sd_raw_init.
  bool start(std::string& error);
  // sd_raw_init, partition_open with `partition_index` (-1: the whole card) and
  // fat16_open. partition_type() keeps the table's type byte, which the volume reader
  // rewrites.
  bool mount(int partition_index, std::string& error);
  // Closes the volume and the partition and writes the card's cache back.
  bool unmount(std::string& error);
  // sd_raw_sync: the cached block reaches the image.
  bool sync(std::string& error);

  fat16_fs_struct* fs() const { return fs_; }
  partition_struct* partition() const { return partition_; }
  uint8_t partition_type() const { return partition_type_; }
  sim::Board& board() { return board_; }

  // What the firmware printed through rprintf since the last call, on one line.
  static std::string take_console();

  // Called with the board once an image is in the slot, before the card is used: lets
  // a test arm the card model's fault injection. Empty in the tool.
  static std::function<void(sim::Board&)> on_insert;

 private:
  sim::Board board_;
  CardSeam seam_{board_};
  partition_struct* partition_ = nullptr;
  fat16_fs_struct* fs_ = nullptr;
  uint8_t partition_type_ = 0;
};

}  // namespace cardtool
