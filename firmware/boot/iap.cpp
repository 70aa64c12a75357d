#include "boot/iap.h"

namespace boot {

namespace {

// Command codes of the IAP entry.
constexpr uint32_t kPrepare = 50;
constexpr uint32_t kCopyRamToFlash = 51;
constexpr uint32_t kErase = 52;
constexpr uint32_t kCompare = 56;

using IapEntry = void (*)(uint32_t* command, uint32_t* result);

uint32_t iap(uint32_t code, uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3) {
  // The entry lies in the boot block, in Thumb code; the call interworks through BX.
  const auto entry = reinterpret_cast<IapEntry>(0x7FFFFFF1);
  uint32_t command[5] = {code, p0, p1, p2, p3};
  uint32_t result[5] = {};
  entry(command, result);
  return result[0];
}

uint32_t address_of(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

uint32_t iap_prepare(unsigned first_sector, unsigned last_sector) {
  return iap(kPrepare, first_sector, last_sector, 0, 0);
}

uint32_t iap_erase(unsigned first_sector, unsigned last_sector) {
  return iap(kErase, first_sector, last_sector, kIapClockKhz, 0);
}

uint32_t iap_copy(uint32_t flash_address, const void* ram, uint32_t bytes) {
  return iap(kCopyRamToFlash, flash_address, address_of(ram), bytes, kIapClockKhz);
}

uint32_t iap_compare(uint32_t flash_address, const void* ram, uint32_t bytes) {
  return iap(kCompare, flash_address, address_of(ram), bytes, 0);
}

}  // namespace boot
