// SD card driver, formatting: the fixed single-partition FAT16 layout.
#include <cstring>

#include "storage/disk_codec.h"
#include "storage/sd_raw_internal.h"

namespace {

namespace boot = disk::boot;
namespace mbr = disk::mbr;
constexpr uint32_t kSector = disk::kSectorSize;

// The layout: one FAT16 partition from sector 1,024 to the end of a 1,003,520-sector
// card (32 heads, 32 sectors per track), 16 sectors per cluster, 22 reserved sectors, two
// FATs of 245 sectors, 512 root entries.
constexpr uint32_t kPartitionFirst = 1024;
constexpr uint32_t kPartitionSectors = FORMAT_CARD_MIN_SECTORS - kPartitionFirst;
constexpr uint8_t kSectorsPerCluster = 16;
constexpr uint16_t kReservedSectors = 22;
constexpr uint8_t kFatCopies = 2;
constexpr uint16_t kRootEntries = 512;
constexpr uint16_t kSectorsPerFat = 245;
constexpr uint16_t kSectorsPerTrack = 32;
constexpr uint16_t kHeads = 32;

constexpr uint32_t kRootSectors = kRootEntries * disk::dir::kSlotSize / kSector;
constexpr uint32_t kFat1Sector = kPartitionFirst + kReservedSectors;
constexpr uint32_t kFat2Sector = kFat1Sector + kSectorsPerFat;
constexpr uint32_t kRootSector = kFat1Sector + kFatCopies * kSectorsPerFat;
constexpr uint32_t kDataSector = kRootSector + kRootSectors;
constexpr uint32_t kClusters = (FORMAT_CARD_MIN_SECTORS - kDataSector) / kSectorsPerCluster;
constexpr uint16_t kClearedSectors = 245;  // the root directory and the first data sectors

static_assert(kClusters == 62622, "the cluster count of the fixed layout");
static_assert(kClusters >= disk::boot::kFat16ClustersMin &&
                  kClusters <= disk::boot::kFat16ClustersMax,
              "a FAT16 cluster count");
static_assert((kClusters + 2) * disk::fat::kEntrySize <= kSectorsPerFat * kSector,
              "the FAT holds an entry for every cluster");
static_assert((kClusters + 2) * disk::fat::kEntrySize > (kSectorsPerFat - 1) * kSector,
              "and is no longer than that needs");
static_assert(kRootSector * kSector == 0xC0000 && kDataSector * kSector == 0xC4000,
              "root directory and data region where the layout puts them");

constexpr uint32_t kMbrAddress = 0;
constexpr uint32_t kBootSectorAddress = kPartitionFirst * kSector;
constexpr uint32_t kFat1Address = kFat1Sector * kSector;
constexpr uint32_t kFat2Address = kFat2Sector * kSector;
constexpr uint32_t kRootAddress = kRootSector * kSector;

// A cylinder-head-sector address as a partition entry stores it.
void put_chs(uint8_t* p, uint32_t lba) {
  const uint32_t cylinder = lba / (kHeads * kSectorsPerTrack);
  p[0] = static_cast<uint8_t>(lba / kSectorsPerTrack % kHeads);
  p[1] = static_cast<uint8_t>((lba % kSectorsPerTrack + 1) | (cylinder >> 8 & 0x03) << 6);
  p[2] = static_cast<uint8_t>(cylinder);
}

void put_partition_entry(uint8_t* entry) {
  entry[mbr::kStatus] = 0x00;  // not active
  put_chs(entry + mbr::kFirstChs, kPartitionFirst);
  entry[mbr::kType] = mbr::kTypeFat16;
  put_chs(entry + mbr::kLastChs, kPartitionFirst + kPartitionSectors - 1);
  disk::put_le32(entry + mbr::kFirstSector, kPartitionFirst);
  disk::put_le32(entry + mbr::kSectorCount, kPartitionSectors);
}

void put_signature(uint8_t* buf) {
  buf[disk::kSignatureOffset] = disk::kSignature0;
  buf[disk::kSignatureOffset + 1] = disk::kSignature1;
}

void put_mbr(uint8_t* buf) {
  put_partition_entry(buf + mbr::kTableOffset);
  put_signature(buf);
}

// Fills in the parameter block over the master boot record left in `buf`; every other
// byte stays as it is (zero, or the partition entry at 446 to 461).
void put_boot_sector(uint8_t* buf, uint32_t volume_id) {
  buf[boot::kJump] = 0xEB;  // x86 short jump to itself, then no-operation
  buf[boot::kJump + 1] = 0xFE;
  buf[boot::kJump + 2] = 0x90;
  disk::put_le16(buf + boot::kBytesPerSector, kSector);
  buf[boot::kSectorsPerCluster] = kSectorsPerCluster;
  disk::put_le16(buf + boot::kReservedSectors, kReservedSectors);
  buf[boot::kFatCopies] = kFatCopies;
  disk::put_le16(buf + boot::kRootEntries, kRootEntries);
  disk::put_le16(buf + boot::kSectorCount16, 0);  // the 32-bit count applies
  buf[boot::kMedia] = boot::kMediaFixed;
  disk::put_le16(buf + boot::kSectorsPerFat, kSectorsPerFat);
  disk::put_le16(buf + boot::kSectorsPerTrack, kSectorsPerTrack);
  disk::put_le16(buf + boot::kHeads, kHeads);
  disk::put_le32(buf + boot::kHiddenSectors, kPartitionFirst);
  disk::put_le32(buf + boot::kSectorCount32, kPartitionSectors);
  buf[boot::kExtendedSignature] = boot::kExtendedSignatureValue;
  disk::put_le32(buf + boot::kVolumeId, volume_id);
  // No volume label: the standard's "NO NAME" (FAT tools reject a label of zero bytes).
  // Fixed-width fields padded with spaces, not C strings.
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
  std::memcpy(buf + boot::kVolumeLabel, "NO NAME    ", 11);
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
  std::memcpy(buf + boot::kFsType, "FAT16   ", 8);
  put_signature(buf);
}

// The volume serial number: a hash (32-bit FNV-1a) of the card's identification, so a
// card gets the same number each time it is formatted and two cards almost never share
// one. Never 0, which tools read as "no serial number".
uint32_t volume_id_of(const sd_raw_info& info) {
  uint32_t hash = 2166136261u;
  auto mix = [&hash](uint8_t b) { hash = (hash ^ b) * 16777619u; };
  mix(info.manufacturer);
  for (int i = 0; i < 2; ++i) mix(info.oem[i]);
  for (int i = 0; i < 5; ++i) mix(info.product[i]);
  mix(info.revision);
  for (int shift = 24; shift >= 0; shift -= 8) mix(static_cast<uint8_t>(info.serial >> shift));
  mix(info.manufacturing_year);
  mix(info.manufacturing_month);
  return hash != 0 ? hash : 1;
}

// Each block is written and then synced, so it is on the card before the next one.
bool write_synced(uint32_t address, const uint8_t* buf) {
  return sd_raw_sync() && sd_raw_write(address, buf, kSector) && sd_raw_sync();
}

bool write_zero_run(uint32_t address, uint16_t sectors, const uint8_t* zeros) {
  for (uint16_t i = 0; i < sectors; ++i)
    if (!write_synced(address + kSector * i, zeros)) return false;
  return true;
}

// An empty FAT: entry 0 = the media mark, entry 1 = clean and without errors, every
// cluster free. `buf` is all zero on entry and on return.
bool write_empty_fat(uint32_t address, uint8_t* buf) {
  disk::put_le16(buf, disk::fat::kMediaEntry);
  disk::put_le16(buf + disk::fat::kEntrySize, disk::fat::kCleanEntry);
  const bool first = write_synced(address, buf);
  std::memset(buf, 0, 2 * disk::fat::kEntrySize);
  return first && write_zero_run(address + kSector, kSectorsPerFat - 1, buf);
}

bool card_holds_layout(const sd_raw_info& info) {
  // A 32-bit capacity of 0 is a card of exactly 4 GiB: no CSD describes an empty card.
  return info.capacity == 0 || info.capacity / kSector >= FORMAT_CARD_MIN_SECTORS;
}

}  // namespace

char format_card(char make_sure) {
  if (make_sure != FORMAT_CARD_CONFIRM) return 0;
  uint8_t my_buff[kSector];
  std::memset(my_buff, 0, sizeof(my_buff));

  sd_raw_info info;
  if (!sd_raw_init() || !sd_raw_get_info(&info) || !card_holds_layout(info)) return 0;

  // Wipe the old structures first, lay the empty FATs and root directory, and only then
  // the partition entry and boot sector that make the volume visible.
  if (!write_synced(kMbrAddress, my_buff) || !write_synced(kBootSectorAddress, my_buff) ||
      !write_zero_run(kRootAddress, kClearedSectors, my_buff) ||
      !write_empty_fat(kFat1Address, my_buff) || !write_empty_fat(kFat2Address, my_buff))
    return 0;

  put_mbr(my_buff);
  if (!write_synced(kMbrAddress, my_buff)) return 0;
  put_boot_sector(my_buff, volume_id_of(info));
  if (!write_synced(kBootSectorAddress, my_buff)) return 0;
  return 0x55;
}
