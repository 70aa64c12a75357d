// Partition table and block-device interface.
//
// The FAT16 file system reaches a storage device only through the three callbacks kept
// in a partition_struct. Every offset that crosses this interface is an absolute byte
// address on the device; lengths are at most 65,535 bytes per call. Results are 1 for
// success and 0 for failure.
#pragma once

#include <cstdint>

// Called by an interval read after each step: `buffer` holds the interval read at byte
// `offset` of the device; `p` is the caller's pointer. Non-zero: go on; 0: stop.
typedef uint8_t (*device_read_callback_t)(uint8_t* buffer, uint32_t offset, void* p);

// Delivers `length` bytes at `offset` into `buffer`.
typedef uint8_t (*device_read_t)(uint32_t offset, uint8_t* buffer, uint16_t length);

// Reads [offset, offset + length) in steps of `interval` bytes, each into the start of
// `buffer`, and calls `callback` after each step. 0 for a null buffer or callback, a zero
// interval, a length smaller than the interval, or a failed read; otherwise 1, also when
// the callback stopped the walk. A tail shorter than the interval is not read.
typedef uint8_t (*device_read_interval_t)(uint32_t offset, uint8_t* buffer, uint16_t interval,
                                          uint16_t length, device_read_callback_t callback,
                                          void* p);

// Accepts `length` bytes from `buffer` (not modified) for the device at `offset`.
typedef uint8_t (*device_write_t)(uint32_t offset, const uint8_t* buffer, uint16_t length);

// The same three operations with a context: each receives the `context` the partition
// was opened with, so that one program can drive several devices at once (two card
// images, say). The firmware's single SD slot needs none and uses the plain form above.
typedef uint8_t (*device_read_ctx_t)(void* context, uint32_t offset, uint8_t* buffer,
                                     uint16_t length);
typedef uint8_t (*device_read_interval_ctx_t)(void* context, uint32_t offset, uint8_t* buffer,
                                              uint16_t interval, uint16_t length,
                                              device_read_callback_t callback, void* p);
typedef uint8_t (*device_write_ctx_t)(void* context, uint32_t offset, const uint8_t* buffer,
                                      uint16_t length);

// A device's operations, kept by the caller for as long as a partition uses them.
struct BlockDeviceOps {
  device_read_ctx_t read;                    // never null
  device_read_interval_ctx_t read_interval;  // never null
  device_write_ctx_t write;                  // null for a read-only device
};

// One partition of a device, or the whole device.
struct partition_struct {
  device_read_t device_read;                    // never null in an open record
  device_read_interval_t device_read_interval;  // never null in an open record
  device_write_t device_write;                  // null for a read-only device
  uint8_t type;     // partition type byte of the table entry; 0xFF for the whole device
  uint32_t offset;  // first sector, in 512-byte sectors; 0 for the whole device
  uint32_t length;  // number of 512-byte sectors; 0 for the whole device
  // Set by partition_open_ctx (the three plain callbacks are then null); null otherwise.
  const BlockDeviceOps* ops = nullptr;
  void* context = nullptr;  // handed to every call of `ops`
};

// Opens entry `index0` (0 to 3) of the master boot record's partition table, or the whole
// device when `index0` is negative (then no byte of the device is read). Null when a read
// or interval callback is missing, `index0` is above 3, the entry cannot be read, its
// type byte is 0, or the heap is exhausted. The record comes from the heap.
partition_struct* partition_open(device_read_t device_read,
                                 device_read_interval_t device_read_interval,
                                 device_write_t device_write, int8_t index0);

// Releases a record from partition_open: 1, or 0 for null. The device is not told.
uint8_t partition_close(partition_struct* partition);

// As partition_open, on a device given by its operations and the context they receive.
// Null also when `ops` is null.
partition_struct* partition_open_ctx(const BlockDeviceOps* ops, void* context, int8_t index0);

// The device under an open partition, whichever way it was opened: 0 for a null
// partition, or for a write to a read-only device; otherwise the device's result.
uint8_t partition_device_read(const partition_struct* partition, uint32_t offset, uint8_t* buffer,
                              uint16_t length);
uint8_t partition_device_read_interval(const partition_struct* partition, uint32_t offset,
                                       uint8_t* buffer, uint16_t interval, uint16_t length,
                                       device_read_callback_t callback, void* p);
uint8_t partition_device_write(const partition_struct* partition, uint32_t offset,
                               const uint8_t* buffer, uint16_t length);
// 1 when writes to the partition's device are possible.
uint8_t partition_writable(const partition_struct* partition);
