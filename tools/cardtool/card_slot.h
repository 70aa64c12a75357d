// A card image in the emulated board's SD slot, reached the way the board reaches a
// card: the firmware's SD driver (sd_raw) talks to the SD card model over the SPI0
// model through the host register seam. The card's blocks are those of an ImageFile.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "block_device.h"
#include "image_file.h"
#include "seam/board_seam.h"
#include "sim/board.h"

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

class CardSlot : public BlockDevice {
 public:
  CardSlot();
  ~CardSlot() override;
  CardSlot(const CardSlot&) = delete;
  CardSlot& operator=(const CardSlot&) = delete;

  // Puts the image into the slot; it must outlive the slot.
  void insert(ImageFile& image);

  // The SD driver's sd_raw_read, sd_raw_read_interval and sd_raw_write. The driver
  // serves one card, so one CardSlot is in use at a time.
  DeviceBinding binding() override;
  // Brings the card up with sd_raw_init.
  bool start(std::string& error) override;
  // sd_raw_sync: the cached block reaches the image.
  bool sync(std::string& error) override;
  // The card model's counters: bytes on the SPI bus, blocks, commands by index.
  void print_stats(std::FILE* out) const override;

  sim::Board& board() { return board_; }

  // Called with the board once an image is in the slot, before the card is used: lets
  // a test arm the card model's fault injection. Empty in the tool.
  static std::function<void(sim::Board&)> on_insert;

 private:
  sim::Board board_;
  CardSeam seam_{board_};
  ImageFile* image_ = nullptr;
};

}  // namespace cardtool
