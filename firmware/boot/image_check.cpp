// The check of the application image in flash.
#include <cstdint>
#include <cstring>

#include "boot/boot.h"
#include "boot/crc32.h"
#include "boot/image_format.h"

namespace boot {

namespace {

const uint8_t* flash(uint32_t address) { return reinterpret_cast<const uint8_t*>(address); }

uint32_t flash_word(uint32_t address) {
  uint32_t word;
  // memcpy allows any alignment: the check word sits at info.length, which is not required to be a
  // multiple of 4.
  std::memcpy(&word, flash(address), sizeof word);
  return word;
}

}  // namespace

bool image_valid() {
  using namespace image_format;
  for (uint32_t offset = 0; offset < kVectorTableBytes; offset += 4)
    if (flash_word(kImageBase + offset) == kErasedWord) return false;
  ImageInfo info;
  std::memcpy(&info, flash(kImageBase + kImageInfoOffset), sizeof info);
  if (info.magic != kImageMagic) return false;
  // Bounds the length before it is used as an offset: from 0x48, just past the record, to 0x6CFFC,
  // where the check word ends exactly at 0x7D000.
  if (info.length < kImageInfoOffset + sizeof info || info.length > kImageSpace - 4) return false;
  const uint32_t check = flash_word(kImageBase + info.length);
  return crc32(kCrcInitial, flash(kImageBase), info.length) == check;
}

}  // namespace boot
