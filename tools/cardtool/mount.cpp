/*
 * Opens the FAT16 volume on one partition of a block device, and says in a sentence why an open
 * failed. open starts the device, opens the partition through the device's callbacks and hands it
 * to the FAT16 reader. When the reader refuses, the boot sector is read again and decoded here, to
 * tell FAT12, FAT32 or oversized clusters from a sector that explains nothing. close goes back
 * through the steps in reverse order and ends with a sync of the device; the destructor does the
 * same but drops the error.
 */
#include "mount.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "firmware_console.h"
#include "storage/disk_codec.h"

namespace cardtool {
namespace {

namespace boot = disk::boot;

constexpr uint64_t kSectorBytes = 512;
// Clusters larger than this do not fit the 16-bit cluster size of the volume record.
constexpr uint32_t kClusterBytesMax = 32768;

std::string fat16_range() {
  return "FAT16 has " + std::to_string(boot::kFat16ClustersMin) + " to " +
         std::to_string(boot::kFat16ClustersMax);
}

// What a boot sector that the volume reader refused holds instead of a FAT16 volume it
// can open: another FAT type or clusters too large. Empty when it is none of these.
std::string what_else(const uint8_t* sector) {
  // The fields are taken raw from the sector, because a refused volume leaves no parsed header to
  // ask.
  const uint32_t bytes_per_sector = disk::get_le16(sector + boot::kBytesPerSector);
  const uint32_t sectors_per_cluster = sector[boot::kSectorsPerCluster];
  const uint32_t reserved = disk::get_le16(sector + boot::kReservedSectors);
  const uint32_t fats = sector[boot::kFatCopies];
  const uint32_t root_entries = disk::get_le16(sector + boot::kRootEntries);
  const uint32_t count16 = disk::get_le16(sector + boot::kSectorCount16);
  const uint32_t count32 = disk::get_le32(sector + boot::kSectorCount32);
  const uint32_t fat16_sectors = disk::get_le16(sector + boot::kSectorsPerFat);
  // FAT32 leaves the 16-bit FAT size 0 and keeps the real one in a 32-bit field.
  const uint32_t fat_sectors =
      fat16_sectors != 0 ? fat16_sectors : disk::get_le32(sector + boot::kSectorsPerFat32);
  const uint64_t sectors = count16 != 0 ? count16 : count32;
  // The zero tests also protect the divisions below.
  if (bytes_per_sector == 0 || bytes_per_sector % disk::dir::kSlotSize != 0 ||
      sectors_per_cluster == 0 || fats == 0 || fat_sectors == 0)
    return "";
  const uint32_t cluster_bytes = bytes_per_sector * sectors_per_cluster;
  if (cluster_bytes > kClusterBytesMax) {
    return "clusters of " + std::to_string(cluster_bytes) + " bytes (at most " +
           std::to_string(kClusterBytesMax) + ")";
  }
  // Rounded up to whole sectors: 512 entries of 32 bytes fill 32 sectors of 512 bytes.
  const uint64_t root_sectors =
      (uint64_t{root_entries} * disk::dir::kSlotSize + bytes_per_sector - 1) / bytes_per_sector;
  const uint64_t layout = reserved + uint64_t{fat_sectors} * fats + root_sectors;
  // Without this test the unsigned subtraction below would wrap to a huge cluster count.
  if (layout > sectors) return "";
  // The cluster count alone decides the FAT type. With 131072 sectors, 4 per cluster, and a layout
  // of 1 + 2 * 128 + 32 = 289 sectors, (131072 - 289) / 4 gives 32695 clusters.
  const uint64_t clusters = (sectors - layout) / sectors_per_cluster;
  const std::string count = std::to_string(clusters) + " clusters; " + fat16_range() + ")";
  if (clusters < boot::kFat16ClustersMin) return "FAT12 (" + count;
  if (clusters > boot::kFat16ClustersMax) return "FAT32 (" + count;
  if (fat16_sectors == 0) return "FAT32 (its boot sector gives no 16-bit FAT size)";
  return "";
}

// Entries cardtool creates or changes carry the host's local time, or the time that
// SOURCE_DATE_EPOCH gives (seconds since 1970, UTC) so that runs make the same images.
uint8_t host_local_time(fat16_time_struct* now) {
  std::time_t t = std::time(nullptr);
  std::tm when{};
  bool fixed = false;
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr && *epoch != '\0') {
    char* end = nullptr;
    errno = 0;
    const long long seconds = std::strtoll(epoch, &end, 10);
    // A malformed, negative or overflowing value gives no time at all instead of falling back to
    // the host's clock, which would quietly make images differ between runs.
    if (*end != '\0' || errno != 0 || seconds < 0) return 0;
    t = static_cast<std::time_t>(seconds);
    fixed = true;
  }
  if (t == static_cast<std::time_t>(-1)) return 0;
  // A fixed time is broken down as UTC, so the host's time zone cannot change the image.
  if ((fixed ? gmtime_r(&t, &when) : localtime_r(&t, &when)) == nullptr) return 0;
  now->year = static_cast<uint16_t>(when.tm_year + 1900);
  now->month = static_cast<uint8_t>(when.tm_mon + 1);
  now->day = static_cast<uint8_t>(when.tm_mday);
  now->hour = static_cast<uint8_t>(when.tm_hour);
  now->minute = static_cast<uint8_t>(when.tm_min);
  now->second = static_cast<uint8_t>(when.tm_sec < 60 ? when.tm_sec : 59);  // a leap second
  return 1;
}

}  // namespace

// A failed sync goes unreported here; a caller that must know calls close itself first.
Mount::~Mount() {
  std::string ignored;
  close(ignored);
}

// After a failure at the partition or the volume, device_ stays set, so a later close still syncs
// the started device.
bool Mount::open(BlockDevice& device, int partition_index, std::string& error) {
  if (!device.start(error)) return false;
  device_ = &device;
  const DeviceBinding bound = device.binding();
  partition_ = partition_open_ctx(bound.ops, bound.context, static_cast<int8_t>(partition_index));
  if (partition_ == nullptr) {
    error = partition_index < 0 ? std::string("cannot open the whole card")
                                : "no partition " + std::to_string(partition_index);
    return false;
  }
  partition_type_ = partition_->type;
  fat16_set_clock(host_local_time);
  capture_firmware_console();
  // Empties the captured text, so that what is taken after a failed open comes from fat16_open
  // alone.
  take_firmware_console();
  fs_ = fat16_open(partition_);
  if (fs_ == nullptr) {
    const std::string said = take_firmware_console();
    const uint64_t boot_sector = uint64_t{partition_->offset} * kSectorBytes;
    uint8_t sector[kSectorBytes];
    // Device addresses are 32 bits wide: a boot sector beyond that range is not read, since the
    // cast would cut its address down to another place.
    const bool readable = boot_sector <= UINT32_MAX - kSectorBytes &&
                          partition_device_read(partition_, static_cast<uint32_t>(boot_sector),
                                                sector, sizeof sector) != 0;
    const std::string found = readable ? what_else(sector) : "";
    // A finding from the boot sector is preferred to the firmware's own message, which is used
    // only when there is none.
    error = !found.empty() ? "no FAT16 volume: " + found
            : said.empty() ? std::string("no FAT16 volume")
                           : "no FAT16 volume (" + said + ")";
    partition_close(partition_);
    partition_ = nullptr;
    return false;
  }
  return true;
}

// The volume goes before the partition it was opened on. device_ is cleared before the sync, so a
// second call returns true and does nothing, even if this sync fails.
bool Mount::close(std::string& error) {
  if (device_ == nullptr) return true;
  if (fs_ != nullptr) fat16_close(fs_);
  if (partition_ != nullptr) partition_close(partition_);
  fs_ = nullptr;
  partition_ = nullptr;
  BlockDevice* device = device_;
  device_ = nullptr;
  return device->sync(error);
}

std::vector<std::string> Mount::mismatches(uint64_t image_bytes) const {
  std::vector<std::string> found;
  if (fs_ == nullptr) return found;
  // The record counts in sectors: an offset of 2048 puts the volume's start at byte 1048576.
  const uint64_t start = uint64_t{partition_->offset} * kSectorBytes;
  const uint64_t volume = fs_->header.size;
  const uint64_t partition = uint64_t{partition_->length} * kSectorBytes;
  // A whole-device record has no length of its own.
  if (partition_->length != 0 && volume > partition) {
    found.push_back("the volume (" + std::to_string(volume) +
                    " bytes) is larger than its partition (" + std::to_string(partition) +
                    " bytes)");
  }
  if (start + volume > image_bytes) {
    found.push_back("the volume ends at byte " + std::to_string(start + volume) +
                    ", beyond the end of the image (" + std::to_string(image_bytes) + " bytes)");
  }
  return found;
}

}  // namespace cardtool
