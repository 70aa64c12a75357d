// FAT16 volume: boot-sector geometry, open and close, size and free space.
#include <cstdlib>
#include <cstring>

#include "console/rprintf.h"
#include "storage/fat16_internal.h"

namespace {

using disk::get_le16;
using disk::get_le32;
namespace boot = disk::boot;

constexpr uint32_t kBootSectorSize = 512;          // up to and including the 0x55 0xAA signature
constexpr uint64_t kDeviceReach = 0x100000000ULL;  // 32-bit byte offsets
// Even, and the largest such 16-bit value, so a two-byte FAT entry is not split between two
// chunks.
constexpr uint16_t kFreeCountChunk = 0xFFFE;       // the interval read's length is 16 bits
// Bytes per step of the free count. Being even, it keeps each two-byte FAT entry whole within one
// step.
constexpr uint8_t kFreeCountPiece = 32;

// The field at `offset` of the boot sector inside the parameter block read into `fields`.
const uint8_t* field(const uint8_t* fields, uint32_t offset) {
  return fields + (offset - boot::kParameterBlock);
}

// Whether [offset, offset + length) lies within what the volume may touch.
bool within_reach(const fat16_fs_struct* fs, uint32_t offset, uint32_t length) {
  const fat16_header_struct& h = fs->header;
  // The first test keeps the subtraction from wrapping below zero, and the 64-bit sum keeps a
  // large length from wrapping past the limit. A range that ends exactly at `reach` still passes.
  return offset >= h.volume_offset &&
         static_cast<uint64_t>(offset - h.volume_offset) + length <= h.reach;
}

}  // namespace

uint8_t fat16_device_read(const fat16_fs_struct* fs, uint32_t offset, uint8_t* buffer,
                          uint16_t length) {
  if (!within_reach(fs, offset, length)) return 0;
  return partition_device_read(fs->partition, offset, buffer, length);
}

// The whole range is checked once before the walk starts, so no step can leave the volume. A range
// that reaches too far fails before the callback has run at all.
uint8_t fat16_device_read_interval(const fat16_fs_struct* fs, uint32_t offset, uint8_t* buffer,
                                   uint16_t interval, uint16_t length,
                                   device_read_callback_t callback, void* p) {
  if (!within_reach(fs, offset, length)) return 0;
  return partition_device_read_interval(fs->partition, offset, buffer, interval, length, callback,
                                        p);
}

uint8_t fat16_device_write(const fat16_fs_struct* fs, uint32_t offset, const uint8_t* buffer,
                           uint16_t length) {
  if (!within_reach(fs, offset, length)) return 0;
  return partition_device_write(fs->partition, offset, buffer, length);
}

// Checks the complete geometry in local variables first and fills fs->header only when nothing can
// fail any more, so a refused volume leaves the header and the partition's type as they were.
uint8_t fat16_read_header(fat16_fs_struct* fs) {
  if (fs == nullptr || fs->partition == nullptr) return 0;
  partition_struct* partition = fs->partition;
  // Sectors of 512 bytes to a byte address: first sector 8192 gives 4,194,304. The shift is done
  // in 64 bits because sector 0x800000 and above would not fit 32.
  const uint64_t partition_offset = static_cast<uint64_t>(partition->offset) << 9;
  if (partition_offset >= kDeviceReach) return 0;

  uint8_t fields[boot::kParameterBlockLength];
  // Goes to the partition directly: fat16_device_read checks against header.reach, which is not
  // known until this function has succeeded.
  if (!partition_device_read(partition,
                             static_cast<uint32_t>(partition_offset) + boot::kParameterBlock,
                             fields, sizeof fields))
    return 0;
  const uint16_t bytes_per_sector = get_le16(field(fields, boot::kBytesPerSector));
  const uint8_t sectors_per_cluster = *field(fields, boot::kSectorsPerCluster);
  const uint16_t reserved_sectors = get_le16(field(fields, boot::kReservedSectors));
  const uint8_t fat_copies = *field(fields, boot::kFatCopies);
  const uint16_t max_root_entries = get_le16(field(fields, boot::kRootEntries));
  const uint16_t sector_count_16 = get_le16(field(fields, boot::kSectorCount16));
  const uint16_t sectors_per_fat = get_le16(field(fields, boot::kSectorsPerFat));
  const uint32_t sector_count_32 = get_le32(field(fields, boot::kSectorCount32));

  // FAT32 volumes store 0 here and keep their FAT size in another field, so they are turned away
  // at this point.
  if (sectors_per_fat == 0) return 0;
  // The 16-bit count serves only when the 32-bit one is 0, as on small volumes.
  const uint32_t sector_count = sector_count_32 != 0 ? sector_count_32 : sector_count_16;
  if (sector_count == 0) return 0;
  // A sector must hold whole directory slots and a cluster must fit its 16-bit field.
  if (bytes_per_sector == 0 || bytes_per_sector % FAT16_SLOT_SIZE != 0) return 0;
  const uint32_t cluster_bytes = static_cast<uint32_t>(bytes_per_sector) * sectors_per_cluster;
  // With 512-byte sectors, 64 sectors make a cluster of 32,768 bytes and pass; 128 make 65,536,
  // one more than the field can hold, and are refused.
  if (sectors_per_cluster == 0 || cluster_bytes > 0xFFFF) return 0;
  if (fat_copies == 0) return 0;
  // The FAT must not lie over the boot sector: writing it would destroy the volume.
  if (static_cast<uint32_t>(reserved_sectors) * bytes_per_sector < kBootSectorSize) return 0;

  // Rounded up to whole sectors: 500 entries take 16,000 bytes, and (16,000 + 511) / 512 gives 32
  // sectors.
  const uint64_t root_dir_sectors =
      (static_cast<uint64_t>(max_root_entries) * FAT16_SLOT_SIZE + bytes_per_sector - 1) /
      bytes_per_sector;
  const uint64_t layout_sectors = static_cast<uint64_t>(reserved_sectors) +
                                  static_cast<uint64_t>(sectors_per_fat) * fat_copies +
                                  root_dir_sectors;
  // Must come before the subtraction below, which would wrap to a huge cluster count if the
  // metadata were larger than the volume.
  if (layout_sectors > sector_count) return 0;
  // Sectors left over at the end that do not fill a cluster are dropped by the division.
  const uint32_t data_cluster_count =
      static_cast<uint32_t>((sector_count - layout_sectors) / sectors_per_cluster);
  // The number of clusters, not the partition's type byte, decides whether the volume is FAT16.
  if (data_cluster_count < boot::kFat16ClustersMin || data_cluster_count > boot::kFat16ClustersMax)
    return 0;

  // Two bytes for each data cluster, plus four for the reserved entries 0 and 1.
  const uint32_t fat_size = data_cluster_count * 2 + 4;
  const uint32_t fat_copy_size = static_cast<uint32_t>(sectors_per_fat) * bytes_per_sector;
  if (fat_copy_size < fat_size) return 0;  // entries of high clusters would lie beyond it
  const uint64_t volume_size = static_cast<uint64_t>(bytes_per_sector) * sector_count;
  if (partition_offset + volume_size > kDeviceReach) return 0;

  // A partition table entry shorter than the volume bounds it: nothing behind the
  // partition's end belongs to this volume. Its metadata must lie inside.
  uint64_t reach = volume_size;
  if (partition->length != 0 && static_cast<uint64_t>(partition->length) * 512 < reach)
    reach = static_cast<uint64_t>(partition->length) * 512;
  // Keeps the end of the volume at or below 0xFFFFFFFF, so that it fits the 32-bit header fields.
  // A 4 GiB volume at offset 0 would otherwise store a reach of 0.
  if (reach > kDeviceReach - 1 - partition_offset) reach = kDeviceReach - 1 - partition_offset;
  const uint64_t metadata_bytes = layout_sectors * bytes_per_sector;
  if (metadata_bytes > reach) return 0;
  // One past the last usable cluster number; numbering starts at 2. With 1,000,000 bytes behind
  // the metadata and clusters of 32,768, 30 whole clusters fit, cluster_end is 32 and the last
  // usable cluster is 31.
  uint64_t cluster_end = 2 + (reach - metadata_bytes) / cluster_bytes;
  // The space in reach may include leftover sectors or exceed what the clusters cover, so the
  // count from the geometry is the upper limit.
  if (cluster_end > data_cluster_count + 2) cluster_end = data_cluster_count + 2;

  // Changes only the record in memory. A partition opened as the whole device carries 0xFF until
  // this point.
  partition->type = disk::mbr::kTypeFat16;

  fat16_header_struct& header = fs->header;
  std::memset(&header, 0, sizeof header);
  header.size = static_cast<uint32_t>(volume_size);
  // The areas follow one another without gaps. With the volume at 4,194,304, one reserved 512-byte
  // sector, two FATs of 250 sectors and 512 root entries, the FAT starts at 4,194,816, the root
  // directory at 4,450,816 and the data at 4,467,200.
  header.fat_offset = static_cast<uint32_t>(partition_offset) +
                      static_cast<uint32_t>(reserved_sectors) * bytes_per_sector;
  header.fat_size = fat_size;
  header.sector_size = bytes_per_sector;
  header.cluster_size = static_cast<uint16_t>(cluster_bytes);
  header.root_dir_offset = header.fat_offset + fat_copies * fat_copy_size;
  header.cluster_zero_offset =
      header.root_dir_offset + static_cast<uint32_t>(root_dir_sectors) * bytes_per_sector;
  header.fat_copies = fat_copies;
  header.fat_copy_size = fat_copy_size;
  // The exact size of the entries, without the rounding to sectors used for the data offset.
  header.root_dir_size = static_cast<uint32_t>(max_root_entries) * FAT16_SLOT_SIZE;
  header.volume_offset = static_cast<uint32_t>(partition_offset);
  header.reach = static_cast<uint32_t>(reach);
  header.cluster_end = static_cast<uint16_t>(cluster_end);
  fs->free_hint = 2;
  return 1;
}

// Refuses a device without a write callback. The partition stays the caller's, also when opening
// fails; only the fs record is allocated and freed here.
fat16_fs_struct* fat16_open(partition_struct* partition) {
  if (partition == nullptr || !partition_writable(partition)) return nullptr;
  auto* fs = static_cast<fat16_fs_struct*>(std::malloc(sizeof(fat16_fs_struct)));
  if (fs == nullptr) {
    rprintf("MALLOC FAILS\n\r");
    return nullptr;
  }
  std::memset(fs, 0, sizeof *fs);
  fs->partition = partition;
  if (!fat16_read_header(fs)) {
    rprintf("Failed Reading Header\n\r");
    std::free(fs);
    return nullptr;
  }
  return fs;
}

// Frees the fs record alone; the partition must be closed separately. Null is accepted, as free
// ignores it.
void fat16_close(fat16_fs_struct* fs) { std::free(fs); }

// Counts only clusters within reach, so a volume cut short by its partition reports less than its
// boot sector claims.
uint32_t fat16_get_fs_size(const fat16_fs_struct* fs) {
  if (fs == nullptr) return 0;
  return static_cast<uint32_t>(fs->header.cluster_end - 2) * fs->header.cluster_size;
}

// A FAT entry of 0 marks a free cluster. Both bytes are compared with 0, so byte order does not
// matter. Returning 1 keeps the interval read going.
uint8_t fat16_get_fs_free_callback(uint8_t* buffer, uint32_t, void* p) {
  auto* arg = static_cast<fat16_usage_count_callback_arg*>(p);
  for (uint8_t i = 0; i + 1 < arg->buffer_size; i += 2) {
    if (buffer[i] == 0 && buffer[i + 1] == 0) ++arg->cluster_count;
  }
  return 1;
}

// Walks the first FAT copy in chunks that fit a 16-bit length. A failed read gives 0, the same
// result as a full volume.
uint32_t fat16_get_fs_free(const fat16_fs_struct* fs) {
  if (fs == nullptr) return 0;
  uint8_t buffer[kFreeCountPiece];
  fat16_usage_count_callback_arg arg{0, kFreeCountPiece};
  uint32_t offset = fs->header.fat_offset;
  // The entries of the clusters within reach (the reserved entries 0 and 1 included).
  uint32_t left = 2u * fs->header.cluster_end;
  while (left != 0) {
    const uint16_t chunk = left < kFreeCountChunk ? static_cast<uint16_t>(left) : kFreeCountChunk;
    // An interval read skips a tail shorter than its interval, so the chunk is split. For
    // cluster_end 40,000, 80,000 bytes are left: the first chunk of 65,534 splits into 65,504 and
    // 30, the second of 14,466 into 14,464 and 2.
    const uint16_t whole = static_cast<uint16_t>(chunk - chunk % kFreeCountPiece);
    if (whole != 0) {
      // Set again for every chunk, because the tail of the previous one has lowered it.
      arg.buffer_size = kFreeCountPiece;
      if (!fat16_device_read_interval(fs, offset, buffer, kFreeCountPiece, whole,
                                      fat16_get_fs_free_callback, &arg))
        return 0;
    }
    const uint16_t tail = static_cast<uint16_t>(chunk - whole);
    if (tail != 0) {
      if (!fat16_device_read(fs, offset + whole, buffer, tail)) return 0;
      arg.buffer_size = static_cast<uint8_t>(tail);
      fat16_get_fs_free_callback(buffer, offset + whole, &arg);
    }
    offset += chunk;
    left -= chunk;
  }
  return static_cast<uint32_t>(arg.cluster_count) * fs->header.cluster_size;
}
