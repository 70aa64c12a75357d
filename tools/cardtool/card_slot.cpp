#include "card_slot.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "console/rprintf.h"
#include "storage/sd_raw.h"

namespace cardtool {
namespace {

// The clock plan that the board's start-up leaves behind: 12 MHz crystal times 4, and
// the peripheral clock equal to the processor clock. The SD driver's SPI divisors are
// chosen for it, and it keeps the emulated SPI transfers short in processor cycles.
constexpr uint32_t kBoardCclkHz = 48'000'000;
constexpr unsigned kBoardVpbDivider = 1;

std::string console_text;

int capture_console(int c) {
  console_text.push_back(static_cast<char>(c));
  return c;
}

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
  rprintf_devopen(capture_console);
}

CardSlot::~CardSlot() {
  std::string ignored;
  unmount(ignored);
}

std::string CardSlot::take_console() {
  std::string line;
  bool space = false;
  for (char c : console_text) {
    if (c == '\r' || c == '\n' || c == '\t') {
      space = !line.empty();
      continue;
    }
    if (space) line.push_back(' ');
    space = false;
    line.push_back(c);
  }
  console_text.clear();
  return line;
}

bool CardSlot::insert(const std::string& path, uint64_t create_size, std::string& error) {
  struct stat st {};
  if (create_size == 0) {
    if (stat(path.c_str(), &st) != 0) {
      error = std::string("cannot open image: ") + std::strerror(errno);
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      error = "not an image file";
      return false;
    }
  }
  auto storage = std::make_unique<sim::FileCardStorage>(path, create_size);
  if (!storage->ok()) {
    error = "cannot open image: " + storage->error();
    return false;
  }
  if (storage->size_bytes() < sim::CardStorage::kBlockSize) {
    error = "image holds no whole block";
    return false;
  }
  board_.card.set_storage(std::move(storage));
  if (on_insert) on_insert(board_);
  return true;
}

bool CardSlot::start(std::string& error) {
  take_console();
  if (sd_raw_init() == 0) {
    const std::string said = take_console();
    error = "card does not start" + (said.empty() ? std::string() : " (" + said + ")");
    return false;
  }
  return true;
}

bool CardSlot::mount(int partition_index, std::string& error) {
  if (!start(error)) return false;
  partition_ = partition_open(sd_raw_read, sd_raw_read_interval, sd_raw_write,
                              static_cast<int8_t>(partition_index));
  if (partition_ == nullptr) {
    error = partition_index < 0 ? std::string("cannot open the whole card")
                                : "no partition " + std::to_string(partition_index);
    return false;
  }
  partition_type_ = partition_->type;
  fs_ = fat16_open(partition_);
  if (fs_ == nullptr) {
    const std::string said = take_console();
    error = "no FAT16 volume" + (said.empty() ? std::string() : " (" + said + ")");
    partition_close(partition_);
    partition_ = nullptr;
    return false;
  }
  return true;
}

bool CardSlot::sync(std::string& error) {
  if (sd_raw_sync() == 0) {
    error = "writing the card's cache back failed";
    return false;
  }
  return true;
}

bool CardSlot::unmount(std::string& error) {
  if (fs_ == nullptr && partition_ == nullptr) return true;
  if (fs_ != nullptr) fat16_close(fs_);
  if (partition_ != nullptr) partition_close(partition_);
  fs_ = nullptr;
  partition_ = nullptr;
  return sync(error);
}

}  // namespace cardtool
