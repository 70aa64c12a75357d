/*
 * Opens a partition table entry or a whole device as a heap record, then passes reads and writes
 * on to the device behind it. Both open functions fill a temporary record with nothing but the
 * means of access, and the table entry is read through that same record before it is copied to the
 * heap. Every later transfer uses `ops` with its context when set, and the plain callbacks
 * otherwise. Offsets go to the device unchanged: the partition's first sector is not added, so
 * callers must do that themselves.
 */
#include "storage/partition.h"

#include <cstdlib>

#include "storage/disk_codec.h"

namespace {

namespace mbr = disk::mbr;

constexpr uint8_t kWholeDeviceType = 0xFF;

}  // namespace

namespace {

// Fills a record from entry `index0` of the table read through `partition`'s device
// (the whole device for a negative index); false when the entry cannot be read or is empty.
bool read_table_entry(partition_struct* partition, int8_t index0) {
  // Offset and length keep the zeros of the fresh record, and a length of 0 later means that no
  // partition end bounds the volume.
  if (index0 < 0) {
    partition->type = kWholeDeviceType;
    return true;
  }
  uint8_t entry[mbr::kEntrySize];
  const uint32_t at = mbr::kTableOffset + mbr::kEntrySize * static_cast<uint32_t>(index0);
  // Works on a record that is not complete yet, since a read needs only the callbacks or `ops`,
  // not type, offset or length.
  if (!partition_device_read(partition, at, entry, sizeof entry)) return false;
  if (entry[mbr::kType] == 0) return false;  // empty entry
  partition->type = entry[mbr::kType];
  partition->offset = disk::get_le32(entry + mbr::kFirstSector);
  partition->length = disk::get_le32(entry + mbr::kSectorCount);
  return true;
}

// A record on heap for entry `index0` of the device `device` describes.
partition_struct* open_record(const partition_struct& device, int8_t index0) {
  // The entry is read into a copy on the stack, so an unreadable or empty entry leaves nothing on
  // the heap to release.
  partition_struct probe = device;
  if (!read_table_entry(&probe, index0)) return nullptr;
  auto* partition = static_cast<partition_struct*>(std::malloc(sizeof(partition_struct)));
  if (partition == nullptr) return nullptr;
  *partition = probe;
  return partition;
}

}  // namespace

partition_struct* partition_open(device_read_t device_read,
                                 device_read_interval_t device_read_interval,
                                 device_write_t device_write, int8_t index0) {
  // A missing write callback is accepted and makes the device read-only.
  if (device_read == nullptr || device_read_interval == nullptr || index0 > 3) return nullptr;
  // Zeroed as a whole, so `ops` stays null and later calls take the plain callbacks.
  partition_struct device{};
  device.device_read = device_read;
  device.device_read_interval = device_read_interval;
  device.device_write = device_write;
  return open_record(device, index0);
}

partition_struct* partition_open_ctx(const BlockDeviceOps* ops, void* context, int8_t index0) {
  if (ops == nullptr || ops->read == nullptr || ops->read_interval == nullptr || index0 > 3)
    return nullptr;
  partition_struct device{};
  // Only the pointer is stored, so the operations must outlive the record. Once it is set, the
  // plain callbacks, which stay null here, are not called.
  device.ops = ops;
  device.context = context;
  return open_record(device, index0);
}

uint8_t partition_device_read(const partition_struct* partition, uint32_t offset, uint8_t* buffer,
                              uint16_t length) {
  if (partition == nullptr) return 0;
  // Tested first, because a record opened with a context has no plain callback to fall back on.
  if (partition->ops != nullptr)
    return partition->ops->read(partition->context, offset, buffer, length);
  return partition->device_read(offset, buffer, length);
}

uint8_t partition_device_read_interval(const partition_struct* partition, uint32_t offset,
                                       uint8_t* buffer, uint16_t interval, uint16_t length,
                                       device_read_callback_t callback, void* p) {
  if (partition == nullptr) return 0;
  if (partition->ops != nullptr)
    return partition->ops->read_interval(partition->context, offset, buffer, interval, length,
                                         callback, p);
  return partition->device_read_interval(offset, buffer, interval, length, callback, p);
}

uint8_t partition_device_write(const partition_struct* partition, uint32_t offset,
                               const uint8_t* buffer, uint16_t length) {
  // Covers a null partition as well as a missing write callback, so whichever call follows has a
  // function to go to.
  if (!partition_writable(partition)) return 0;
  if (partition->ops != nullptr)
    return partition->ops->write(partition->context, offset, buffer, length);
  return partition->device_write(offset, buffer, length);
}

uint8_t partition_writable(const partition_struct* partition) {
  if (partition == nullptr) return 0;
  // Looks at the same set of callbacks that a write would use: `ops` when present, otherwise the
  // plain one.
  const bool writable = partition->ops != nullptr ? partition->ops->write != nullptr
                                                  : partition->device_write != nullptr;
  return writable ? 1 : 0;
}

// Frees the record alone; `ops` and the context still belong to the caller. The pointer must not
// be used afterwards, nor by a file system still open on it.
uint8_t partition_close(partition_struct* partition) {
  if (partition == nullptr) return 0;
  std::free(partition);
  return 1;
}
