// How an application image and its update file are laid out, for the boot loader, the
// build that writes them and the tools that read them.
//
// An image is linked at kImageBase. Its vector table (eight ARM instructions and their
// eight address words, 0x40 bytes) comes first, then an ImageInfo record giving the
// image's length; the image's bytes [kImageBase, kImageBase + length) are followed by
// one 32-bit check word, the CRC-32 of those bytes. The build writes the check word
// after linking. A boot loader starts an image only when its vector words are
// programmed, its record's magic is right, its length fits the application's flash and
// the check word matches.
//
// The update file (kUpdateFileName on the card's first partition) is an UpdateHeader
// followed by `length` bytes: an image from kImageBase on, check word included. The
// header's CRC covers those bytes, so a damaged file is refused before flash is erased.
//
// All words are little-endian. CRC-32 is the one of zlib and PNG (reflected polynomial
// 0xEDB88320, initial value and final XOR 0xFFFFFFFF).
#pragma once

#include <cstdint>

namespace image_format {

// Flash of the LPC2148: 512 KiB, of which the top 12 KiB hold the chip's boot block.
inline constexpr uint32_t kFlashSize = 0x80000;
inline constexpr uint32_t kBootBlockBase = 0x7D000;
// The boot loader owns [0, kImageBase); the application image [kImageBase, kBootBlockBase).
inline constexpr uint32_t kImageBase = 0x10000;
inline constexpr uint32_t kImageSpace = kBootBlockBase - kImageBase;

inline constexpr uint32_t kVectorTableBytes = 0x40;
inline constexpr uint32_t kImageInfoOffset = kVectorTableBytes;
inline constexpr uint32_t kImageMagic = 0x494B4E56;   // "VNKI"
inline constexpr uint32_t kUpdateMagic = 0x554B4E56;  // "VNKU"
inline constexpr uint32_t kErasedWord = 0xFFFFFFFF;

struct ImageInfo {
  uint32_t magic;   // kImageMagic
  uint32_t length;  // bytes from kImageBase up to the check word
};

struct UpdateHeader {
  uint32_t magic;     // kUpdateMagic
  uint32_t length;    // bytes of image that follow, check word included
  uint32_t crc;       // CRC-32 of those bytes
  uint32_t reserved;  // 0
};

inline constexpr char kUpdateFileName[] = "FIRMWARE.BIN";
// What the file is renamed to once its image is programmed and verified.
inline constexpr char kUpdateDoneName[] = "FIRMWARE.OK";

// The largest image an update may carry: the whole application space, check word included.
inline constexpr uint32_t kUpdateMaxLength = kImageSpace;

}  // namespace image_format
