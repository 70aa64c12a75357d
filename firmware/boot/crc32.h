// CRC-32 as zlib computes it, bit by bit (no table: the boot loader is small and runs it
// once per boot over at most the application's flash).
#pragma once

#include <cstddef>
#include <cstdint>

namespace boot {

inline constexpr uint32_t kCrcInitial = 0;

// Extends `crc` (kCrcInitial to start) over `length` bytes.
uint32_t crc32(uint32_t crc, const uint8_t* data, size_t length);

}  // namespace boot
