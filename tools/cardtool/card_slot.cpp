#include "card_slot.h"

#include <algorithm>
#include <cinttypes>
#include <memory>

#include "firmware_console.h"
#include "storage/sd_raw.h"

namespace cardtool {
namespace {

// The clock plan that the board's start-up leaves behind: 12 MHz crystal times 4, and
// the peripheral clock equal to the processor clock. The SD driver's SPI divisors are
// chosen for it, and it keeps the emulated SPI transfers short in processor cycles.
constexpr uint32_t kBoardCclkHz = 48'000'000;
constexpr unsigned kBoardVpbDivider = 1;

// The card model's blocks are the image's: reads and writes of whole blocks, whose
// failures the card reports as a data error. A held write that the file refuses later
// shows in the image's write error, which sync reports.
class ImageStorage : public sim::CardStorage {
 public:
  explicit ImageStorage(ImageFile& image) : image_(image) {}
  uint64_t size_bytes() const override { return image_.size(); }
  bool read_block(uint64_t block, uint8_t* out) override {
    if (image_.read(block * kBlockSize, out, kBlockSize)) return true;
    std::fill_n(out, kBlockSize, 0);
    return false;
  }
  bool write_block(uint64_t block, const uint8_t* in) override {
    return image_.write(block * kBlockSize, in, kBlockSize);
  }

 private:
  ImageFile& image_;
};

}  // namespace

std::function<void(sim::Board&)> CardSlot::on_insert;

uint32_t CardSeam::load(uint32_t address, unsigned size) {
  if (address == sim::kSpi0Base + sim::Spi0::SPSR && board_.spi0.busy()) {
    if (const auto next = board_.clock.next_event_time()) board_.clock.advance_to(*next);
  }
  return tools::BoardSeam::load(address, size);
}

CardSlot::CardSlot() {
  board_.clock.set_cclk_hz(kBoardCclkHz);
  board_.clock.set_vpb_divider(kBoardVpbDivider);
  capture_firmware_console();
}

CardSlot::~CardSlot() = default;

void CardSlot::insert(ImageFile& image) {
  image_ = &image;
  board_.card.set_storage(std::make_unique<ImageStorage>(image));
  if (on_insert) on_insert(board_);
}

namespace {

// The SD driver keeps its one card in its own state, as the board has one slot: the
// context is not needed.
uint8_t slot_read(void*, uint32_t offset, uint8_t* buffer, uint16_t length) {
  return sd_raw_read(offset, buffer, length);
}
uint8_t slot_read_interval(void*, uint32_t offset, uint8_t* buffer, uint16_t interval,
                           uint16_t length, device_read_callback_t callback, void* p) {
  return sd_raw_read_interval(offset, buffer, interval, length, callback, p);
}
uint8_t slot_write(void*, uint32_t offset, const uint8_t* buffer, uint16_t length) {
  return sd_raw_write(offset, buffer, length);
}

constexpr BlockDeviceOps kSlotOps = {slot_read, slot_read_interval, slot_write};

}  // namespace

DeviceBinding CardSlot::binding() { return {&kSlotOps, this}; }

bool CardSlot::start(std::string& error) {
  if (image_ == nullptr || image_->size() < ImageFile::kBlockSize) {
    error = "image holds no whole block";
    return false;
  }
  take_firmware_console();
  if (sd_raw_init() == 0) {
    const std::string said = take_firmware_console();
    error = "card does not start" + (said.empty() ? std::string() : " (" + said + ")");
    return false;
  }
  return true;
}

bool CardSlot::sync(std::string& error) {
  if (sd_raw_sync() == 0) {
    error = "writing the card's cache back failed";
    return false;
  }
  if (image_ == nullptr) return true;
  image_->flush();
  if (image_->write_error().empty()) return true;
  error = image_->write_error();
  return false;
}

void CardSlot::print_stats(std::FILE* out) const {
  const sim::SdCard::Counters& n = board_.card.counters();
  std::fprintf(out,
               "card: %" PRIu64 " SPI bytes, %" PRIu64 " blocks read, %" PRIu64
               " blocks written\ncard: commands",
               n.spi_bytes, n.blocks_read, n.blocks_written);
  for (size_t index = 0; index < n.commands.size(); ++index) {
    if (n.commands[index] != 0) std::fprintf(out, " CMD%zu %" PRIu64, index, n.commands[index]);
  }
  std::fprintf(out, "\n");
}

}  // namespace cardtool
