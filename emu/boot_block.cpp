#include "emu/boot_block.h"

#include <cstring>
#include <vector>

#include "emu/core.h"

namespace emu {

namespace {

// IAP command codes.
constexpr uint32_t kPrepare = 50;
constexpr uint32_t kCopyRamToFlash = 51;
constexpr uint32_t kErase = 52;
constexpr uint32_t kBlankCheck = 53;
constexpr uint32_t kReadPartId = 54;
constexpr uint32_t kReadBootCodeVersion = 55;
constexpr uint32_t kCompare = 56;

constexpr uint32_t kCopySizes[] = {256, 512, 1024, 4096};
constexpr uint32_t kCopyAlignment = 256;
constexpr unsigned kCommandWords = 5;
constexpr unsigned kResultWords = 5;

}  // namespace

BootBlock::BootBlock(Core& core) : core_(core) {
  core_.set_iap_handler([this](Core&) { serve_iap(); });
}

bool BootBlock::in_ram(uint32_t address, uint32_t bytes) {
  return address >= kRamBase && uint64_t(address) + bytes <= uint64_t(kRamBase) + kRamSize;
}

bool BootBlock::in_flash(uint32_t address, uint32_t bytes) {
  return uint64_t(address) + bytes <= uint64_t(sector_start(kSectors));
}

uint32_t BootBlock::sector_start(unsigned sector) {
  if (sector < 8) return sector * 0x1000;
  if (sector < 22) return 0x8000 + (sector - 8) * 0x8000;
  return 0x78000 + (sector - 22) * 0x1000;
}

uint32_t BootBlock::sector_size(unsigned sector) {
  return sector >= 8 && sector < 22 ? 0x8000 : 0x1000;
}

unsigned BootBlock::sector_of(uint32_t address) {
  for (unsigned s = 0; s < kSectors; ++s)
    if (address < sector_start(s) + sector_size(s)) return s;
  return kSectors;
}

bool BootBlock::sectors_valid(uint32_t first, uint32_t last) const {
  return first <= last && last < kSectors;
}

bool BootBlock::prepared(uint32_t first, uint32_t last) const {
  for (uint32_t s = first; s <= last; ++s)
    if (!(prepared_ & (1u << s))) return false;
  return true;
}

void BootBlock::unprepare(uint32_t first, uint32_t last) {
  for (uint32_t s = first; s <= last; ++s) prepared_ &= ~(1u << s);
}

IapStatus BootBlock::prepare(uint32_t first, uint32_t last) {
  if (!sectors_valid(first, last)) return IapStatus::kInvalidSector;
  for (uint32_t s = first; s <= last; ++s) prepared_ |= 1u << s;
  return IapStatus::kSuccess;
}

IapStatus BootBlock::erase(uint32_t first, uint32_t last) {
  if (!sectors_valid(first, last)) return IapStatus::kInvalidSector;
  if (!prepared(first, last)) return IapStatus::kSectorNotPrepared;
  const uint32_t begin = sector_start(first);
  const uint32_t end = sector_start(last) + sector_size(last);
  const std::vector<uint8_t> erased(end - begin, kErasedFlashByte);
  core_.write_memory(begin, erased.data(), erased.size());
  unprepare(first, last);
  return IapStatus::kSuccess;
}

IapStatus BootBlock::copy(uint32_t flash_address, uint32_t ram_address, uint32_t bytes) {
  if (flash_address % kCopyAlignment != 0) return IapStatus::kDstAddrError;
  if (ram_address % 4 != 0) return IapStatus::kSrcAddrError;
  bool size_ok = false;
  for (uint32_t size : kCopySizes) size_ok = size_ok || size == bytes;
  if (!size_ok) return IapStatus::kCountError;
  if (!in_flash(flash_address, bytes)) return IapStatus::kDstAddrNotMapped;
  if (!in_ram(ram_address, bytes)) return IapStatus::kSrcAddrNotMapped;
  const unsigned first = sector_of(flash_address), last = sector_of(flash_address + bytes - 1);
  if (!prepared(first, last)) return IapStatus::kSectorNotPrepared;
  std::vector<uint8_t> data(bytes), cells(bytes);
  core_.read_memory(ram_address, data.data(), bytes);
  core_.read_memory(flash_address, cells.data(), bytes);
  for (uint32_t i = 0; i < bytes; ++i) cells[i] &= data[i];  // programming only clears bits
  core_.write_memory(flash_address, cells.data(), bytes);
  unprepare(first, last);
  return IapStatus::kSuccess;
}

IapStatus BootBlock::blank_check(uint32_t first, uint32_t last, uint32_t& offset, uint32_t& value) {
  if (!sectors_valid(first, last)) return IapStatus::kInvalidSector;
  for (uint32_t a = sector_start(first); a < sector_start(last) + sector_size(last); a += 4) {
    const uint32_t word = core_.read_u32(a).value_or(0);
    if (word != 0xFFFFFFFF) {
      offset = a - sector_start(first);
      value = word;
      return IapStatus::kSectorNotBlank;
    }
  }
  return IapStatus::kSuccess;
}

IapStatus BootBlock::compare(uint32_t a, uint32_t b, uint32_t bytes, uint32_t& offset) {
  if (a % 4 != 0) return IapStatus::kDstAddrError;
  if (b % 4 != 0) return IapStatus::kSrcAddrError;
  if (bytes % 4 != 0) return IapStatus::kCountError;
  std::vector<uint8_t> x(bytes), y(bytes);
  if (!core_.read_memory(a, x.data(), bytes)) return IapStatus::kDstAddrNotMapped;
  if (!core_.read_memory(b, y.data(), bytes)) return IapStatus::kSrcAddrNotMapped;
  for (uint32_t i = 0; i < bytes; i += 4) {
    if (std::memcmp(&x[i], &y[i], 4) != 0) {
      offset = i;
      return IapStatus::kCompareError;
    }
  }
  return IapStatus::kSuccess;
}

// The command table at r0 (code and up to four parameters), the result table at r1
// (status and up to four results).
void BootBlock::serve_iap() {
  uint32_t command[kCommandWords] = {};
  uint32_t result[kResultWords] = {};
  const uint32_t command_at = core_.reg(0), result_at = core_.reg(1);
  if (!core_.read_memory(command_at, command, sizeof command)) return;
  IapStatus status = IapStatus::kInvalidCommand;
  switch (command[0]) {
    case kPrepare:
      status = prepare(command[1], command[2]);
      break;
    case kCopyRamToFlash:
      status = copy(command[1], command[2], command[3]);
      break;
    case kErase:
      status = erase(command[1], command[2]);
      break;
    case kBlankCheck:
      status = blank_check(command[1], command[2], result[1], result[2]);
      break;
    case kReadPartId:
      status = IapStatus::kSuccess;
      result[1] = kPartId;
      break;
    case kReadBootCodeVersion:
      status = IapStatus::kSuccess;
      result[1] = kBootCodeVersion;
      break;
    case kCompare:
      status = compare(command[1], command[2], command[3], result[1]);
      break;
    default:
      break;
  }
  result[0] = static_cast<uint32_t>(status);
  core_.write_memory(result_at, result, sizeof result);
}

}  // namespace emu
