// The LPC2148's flash sectors: 0 to 7 of 4 KiB, 8 to 21 of 32 KiB, 22 to 26 of 4 KiB
// (the boot block follows at 0x7D000).
#pragma once

#include <cstdint>

namespace boot {

inline constexpr unsigned kSectorCount = 27;

constexpr uint32_t sector_start(unsigned sector) {
  if (sector < 8) return sector * 0x1000;
  if (sector < 22) return 0x8000 + (sector - 8) * 0x8000;
  return 0x78000 + (sector - 22) * 0x1000;
}

constexpr uint32_t sector_size(unsigned sector) {
  return sector >= 8 && sector < 22 ? 0x8000 : 0x1000;
}

// The sector holding `address` (kSectorCount when it lies beyond the last one).
constexpr unsigned sector_of(uint32_t address) {
  for (unsigned s = 0; s < kSectorCount; ++s)
    if (address < sector_start(s) + sector_size(s)) return s;
  return kSectorCount;
}

}  // namespace boot
