/*
 * Folds bytes into a running CRC-32; inverting on entry and exit lets one call's result seed the
 * next.
 */
#include "boot/crc32.h"

namespace boot {

uint32_t crc32(uint32_t crc, const uint8_t* data, size_t length) {
  constexpr uint32_t kPolynomial = 0xEDB88320;  // reflected 0x04C11DB7
  crc = ~crc;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (kPolynomial & (0u - (crc & 1u)));
  }
  return ~crc;
}

}  // namespace boot
