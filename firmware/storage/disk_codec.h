// On-card structures of the storage stack, field by field: the master boot record's
// partition table, the FAT boot sector's parameter block, FAT entries, and the two kinds
// of 32-byte directory slot. Every multi-byte field is little-endian; the helpers below
// are the only place a field is put together from or taken apart into bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace disk {

constexpr uint16_t get_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
constexpr uint32_t get_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
constexpr void put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
constexpr void put_le32(uint8_t* p, uint32_t v) {
  put_le16(p, static_cast<uint16_t>(v));
  put_le16(p + 2, static_cast<uint16_t>(v >> 16));
}

inline constexpr uint32_t kSectorSize = 512;       // the unit of partition tables and the cache
inline constexpr uint32_t kSignatureOffset = 510;  // 0x55 0xAA ends a boot record
inline constexpr uint8_t kSignature0 = 0x55;
inline constexpr uint8_t kSignature1 = 0xAA;

// Master boot record: four 16-byte partition entries from byte 446.
namespace mbr {
inline constexpr uint32_t kTableOffset = 446;
inline constexpr uint32_t kEntrySize = 16;
inline constexpr uint32_t kEntries = 4;
inline constexpr uint32_t kStatus = 0;        // boot indicator
inline constexpr uint32_t kFirstChs = 1;      // 3 bytes
inline constexpr uint32_t kType = 4;          // 0: empty entry
inline constexpr uint32_t kLastChs = 5;       // 3 bytes
inline constexpr uint32_t kFirstSector = 8;   // 4 bytes
inline constexpr uint32_t kSectorCount = 12;  // 4 bytes
inline constexpr uint8_t kTypeFat16 = 0x06;
}  // namespace mbr

// FAT boot sector and its BIOS parameter block (offsets from the sector's start).
namespace boot {
inline constexpr uint32_t kJump = 0x00;     // 3 bytes
inline constexpr uint32_t kOemName = 0x03;  // 8 bytes
inline constexpr uint32_t kBytesPerSector = 0x0B;
inline constexpr uint32_t kSectorsPerCluster = 0x0D;
inline constexpr uint32_t kReservedSectors = 0x0E;
inline constexpr uint32_t kFatCopies = 0x10;
inline constexpr uint32_t kRootEntries = 0x11;
inline constexpr uint32_t kSectorCount16 = 0x13;
inline constexpr uint32_t kMedia = 0x15;
inline constexpr uint32_t kSectorsPerFat = 0x16;
inline constexpr uint32_t kSectorsPerTrack = 0x18;
inline constexpr uint32_t kHeads = 0x1A;
inline constexpr uint32_t kHiddenSectors = 0x1C;
inline constexpr uint32_t kSectorCount32 = 0x20;
inline constexpr uint32_t kSectorsPerFat32 = 0x24;  // FAT32's: where FAT16 has the drive number
inline constexpr uint32_t kDriveNumber = 0x24;
inline constexpr uint32_t kExtendedSignature = 0x26;
inline constexpr uint32_t kVolumeId = 0x27;     // 4 bytes
inline constexpr uint32_t kVolumeLabel = 0x2B;  // 11 bytes
inline constexpr uint32_t kFsType = 0x36;       // 8 bytes
inline constexpr uint8_t kExtendedSignatureValue = 0x29;
// The count of data clusters alone decides the FAT type: fewer than the first is FAT12,
// more than the last FAT32.
inline constexpr uint32_t kFat16ClustersMin = 4085;
inline constexpr uint32_t kFat16ClustersMax = 65524;
inline constexpr uint8_t kMediaFixed = 0xF8;
// The fields the volume reader needs lie in one piece: bytes per sector to sector count.
inline constexpr uint32_t kParameterBlock = kBytesPerSector;
inline constexpr uint16_t kParameterBlockLength = kSectorCount32 + 4 - kBytesPerSector;
}  // namespace boot

// FAT16 entry values.
namespace fat {
inline constexpr uint16_t kFree = 0x0000;
inline constexpr uint16_t kReservedFirst = 0xFFF0;  // 0xFFF0 to 0xFFF6: reserved
inline constexpr uint16_t kBad = 0xFFF7;
inline constexpr uint16_t kLastFirst = 0xFFF8;  // 0xFFF8 to 0xFFFF: last cluster of a chain
inline constexpr uint16_t kLast = 0xFFFF;       // the end mark written
inline constexpr uint16_t kMediaEntry = 0xFF00 | boot::kMediaFixed;  // entry 0
inline constexpr uint16_t kCleanEntry = 0xFFFF;                      // entry 1: clean, no errors
inline constexpr uint32_t kEntrySize = 2;
}  // namespace fat

// Directory slots, 32 bytes each.
namespace dir {
inline constexpr uint32_t kSlotSize = 32;
inline constexpr uint8_t kFree = 0x00;     // first byte: never used
inline constexpr uint8_t kDeleted = 0xE5;  // first byte: entry deleted
inline constexpr uint8_t kKanjiE5 = 0x05;  // first byte standing for a name byte 0xE5

// Short entry.
inline constexpr uint32_t kName = 0;  // 8 bytes of base, 3 of extension, space padded
inline constexpr uint32_t kNameLength = 11;
inline constexpr uint32_t kBaseLength = 8;
inline constexpr uint32_t kExtension = 8;
inline constexpr uint32_t kExtensionLength = 3;
inline constexpr uint32_t kAttributes = 11;
inline constexpr uint32_t kCaseFlags = 12;     // lower-case display of base and extension
inline constexpr uint32_t kCreateTenths = 13;  // 0 to 199: hundredths of the odd second
inline constexpr uint32_t kCreateTime = 14;    // hour << 11 | minute << 5 | second / 2
inline constexpr uint32_t kCreateDate = 16;    // (year - 1980) << 9 | month << 5 | day
inline constexpr uint32_t kAccessDate = 18;
inline constexpr uint32_t kClusterHigh = 20;  // 0 on FAT16
inline constexpr uint32_t kWriteTime = 22;
inline constexpr uint32_t kWriteDate = 24;
inline constexpr uint32_t kCluster = 26;
inline constexpr uint32_t kSize = 28;
inline constexpr uint8_t kCaseLowerBase = 0x08;
inline constexpr uint8_t kCaseLowerExtension = 0x10;

// Long-name entry: 13 UTF-16 units of the name per slot.
inline constexpr uint32_t kLfnOrdinal = 0;
inline constexpr uint32_t kLfnType = 12;
inline constexpr uint32_t kLfnChecksum = 13;
inline constexpr uint32_t kLfnCluster = 26;     // always 0
inline constexpr uint8_t kLfnLastPiece = 0x40;  // ordinal bit of the piece with the name's end
inline constexpr uint8_t kLfnOrdinalMask = 0x3F;
inline constexpr uint32_t kLfnPieceChars = 13;
inline constexpr uint8_t kLfnCharOffsets[kLfnPieceChars] = {1,  3,  5,  7,  9,  14, 16,
                                                            18, 20, 22, 24, 28, 30};
inline constexpr uint16_t kLfnEnd = 0x0000;  // after the last character, when there is room
inline constexpr uint16_t kLfnPad = 0xFFFF;  // every unit behind the end

// The long-name checksum of an 11-byte short name, as every long-name piece carries it.
constexpr uint8_t short_name_checksum(const uint8_t* name) {
  uint8_t sum = 0;
  for (uint32_t i = 0; i < kNameLength; ++i)
    sum = static_cast<uint8_t>(((sum & 1) << 7 | sum >> 1) + name[i]);
  return sum;
}
}  // namespace dir

}  // namespace disk
