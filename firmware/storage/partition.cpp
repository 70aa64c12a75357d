/*
 * Turns one master boot record entry, or the whole device, into a heap record with the device
 * callbacks and sector bounds that fat16_open works from. The table entry is read and checked
 * before anything is allocated, so those failures have nothing to release.
 */
#include "storage/partition.h"

#include <cstdlib>
#include <cstring>

#include "storage/disk_codec.h"

namespace {

namespace mbr = disk::mbr;

constexpr uint8_t kWholeDeviceType = 0xFF;

}  // namespace

partition_struct* partition_open(device_read_t device_read,
                                 device_read_interval_t device_read_interval,
                                 device_write_t device_write, int8_t index0) {
  if (device_read == nullptr || device_read_interval == nullptr || index0 > 3) return nullptr;

  uint8_t entry[mbr::kEntrySize];
  if (index0 >= 0) {
    const uint32_t at = mbr::kTableOffset + mbr::kEntrySize * static_cast<uint32_t>(index0);
    if (!device_read(at, entry, sizeof entry)) return nullptr;
    if (entry[mbr::kType] == 0) return nullptr;  // empty entry
  }

  auto* partition = static_cast<partition_struct*>(std::malloc(sizeof(partition_struct)));
  if (partition == nullptr) return nullptr;
  // Leaves offset and length at 0 for the whole device; fat16_read_header takes length 0 as no
  // bound.
  std::memset(partition, 0, sizeof *partition);
  partition->device_read = device_read;
  partition->device_read_interval = device_read_interval;
  partition->device_write = device_write;

  if (index0 >= 0) {
    partition->type = entry[mbr::kType];
    partition->offset = disk::get_le32(entry + mbr::kFirstSector);
    partition->length = disk::get_le32(entry + mbr::kSectorCount);
  } else {
    partition->type = kWholeDeviceType;
  }
  return partition;
}

// A volume opened on this record still points to it, so finish with the volume first.
uint8_t partition_close(partition_struct* partition) {
  if (partition == nullptr) return 0;
  std::free(partition);
  return 1;
}
