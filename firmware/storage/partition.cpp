#include "storage/partition.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kPartitionTableOffset = 446;  // first entry of the table in sector 0
constexpr uint32_t kPartitionEntrySize = 16;
constexpr uint8_t kWholeDeviceType = 0xFF;

uint32_t read_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

partition_struct* partition_open(device_read_t device_read,
                                 device_read_interval_t device_read_interval,
                                 device_write_t device_write, int8_t index0) {
  if (device_read == nullptr || device_read_interval == nullptr || index0 > 3) return nullptr;

  uint8_t entry[kPartitionEntrySize];
  if (index0 >= 0) {
    const uint32_t at = kPartitionTableOffset + kPartitionEntrySize * static_cast<uint32_t>(index0);
    if (!device_read(at, entry, sizeof entry)) return nullptr;
    if (entry[4] == 0) return nullptr;  // empty entry
  }

  auto* partition = static_cast<partition_struct*>(std::malloc(sizeof(partition_struct)));
  if (partition == nullptr) return nullptr;
  std::memset(partition, 0, sizeof *partition);
  partition->device_read = device_read;
  partition->device_read_interval = device_read_interval;
  partition->device_write = device_write;

  if (index0 >= 0) {
    partition->type = entry[4];
    partition->offset = read_le32(entry + 8);
    partition->length = read_le32(entry + 12);
  } else {
    partition->type = kWholeDeviceType;
  }
  return partition;
}

uint8_t partition_close(partition_struct* partition) {
  if (partition == nullptr) return 0;
  std::free(partition);
  return 1;
}
