// Partition table reader: which entry is read, what the record holds, and when it fails.
#include <gtest/gtest.h>

#include <vector>

#include "storage/partition.h"
#include "support/image_device.h"

namespace {

using test_support::image_device_read;
using test_support::image_device_read_interval;
using test_support::image_device_write;
using test_support::ImageDevice;

// Fills in one 16-byte entry of the table that starts at byte 446. The index isn't checked, so
// callers must keep it within 0 to 3: entry 3 covers bytes 494 to 509, the last that fits in a
// 512-byte image.
void put_entry(std::vector<uint8_t>& mbr, int index, uint8_t type, uint32_t first, uint32_t count) {
  uint8_t* e = mbr.data() + 446 + 16 * index;
  e[0] = 0x80;  // boot indicator and CHS fields are not looked at
  // Non-zero filler, so a type, start or length picked up from the wrong byte doesn't match what
  // the tests expect.
  e[1] = e[2] = e[3] = e[5] = e[6] = e[7] = 0xAB;
  e[4] = type;
  // Both numbers are stored low byte first, whatever the host's own byte order: 0x12345678 becomes
  // 78 56 34 12 at bytes 8 to 11.
  for (int i = 0; i < 4; ++i) {
    e[8 + i] = static_cast<uint8_t>(first >> (8 * i));
    e[12 + i] = static_cast<uint8_t>(count >> (8 * i));
  }
}

// One call of partition_open and its outcome. The type, offset and length are compared only when
// opens is true; rows that are refused leave them at 0.
struct OpenCase {
  const char* what;
  int8_t index;
  bool opens;
  uint8_t type;
  uint32_t offset;
  uint32_t length;
  uint64_t reads;  // device accesses partition_open makes
};

TEST(PartitionOpen, ReadsTheSelectedEntryOnly) {
  std::vector<uint8_t> mbr(512, 0);
  put_entry(mbr, 0, 0x06, 1024, 1002496);  // the layout the card formatter writes
  // All four bytes differ within each number, so a swapped or dropped byte is noticed, and the
  // length has its top bit set, so it must be kept unsigned.
  put_entry(mbr, 1, 0x0B, 0x12345678, 0x9ABCDEF0);
  put_entry(mbr, 2, 0x00, 77, 88);  // empty although filled
  put_entry(mbr, 3, 0x0E, 5, 6);    // at byte 494
  const OpenCase cases[] = {
      {"FAT16 entry", 0, true, 0x06, 1024, 1002496, 1},
      {"any non-zero type", 1, true, 0x0B, 0x12345678, 0x9ABCDEF0, 1},
      {"type 0 is empty", 2, false, 0, 0, 0, 1},
      {"last entry", 3, true, 0x0E, 5, 6, 1},
      {"index above 3", 4, false, 0, 0, 0, 0},
      {"index 127", 127, false, 0, 0, 0, 0},
      {"whole device", -1, true, 0xFF, 0, 0, 0},
      {"whole device, any negative", -128, true, 0xFF, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh device for each case, so the access counts below belong to a single open.
    ImageDevice device(mbr);
    device.log_accesses = true;
    partition_struct* p =
        partition_open(image_device_read, image_device_read_interval, image_device_write, c.index);
    EXPECT_EQ(device.reads, c.reads);
    EXPECT_EQ(device.writes, 0u);
    // Only indexes 0 to 3 expect a read, so the cast below never meets a negative index. Index 3
    // gives 446 + 48 = 494.
    if (c.reads == 1) {
      ASSERT_EQ(device.read_log.size(), 1u);
      EXPECT_EQ(device.read_log[0].offset, 446u + 16u * static_cast<uint32_t>(c.index));
      EXPECT_EQ(device.read_log[0].length, 16u);
    }
    // Stops the test on a mismatch; a case that is rightly refused has no record to look at or
    // close, and moves on to the next.
    ASSERT_EQ(p != nullptr, c.opens);
    if (p == nullptr) continue;
    EXPECT_EQ(p->device_read, image_device_read);
    EXPECT_EQ(p->device_read_interval, image_device_read_interval);
    EXPECT_EQ(p->device_write, image_device_write);
    EXPECT_EQ(p->type, c.type);
    EXPECT_EQ(p->offset, c.offset);
    EXPECT_EQ(p->length, c.length);
    EXPECT_EQ(partition_close(p), 1);
  }
}

TEST(PartitionOpen, RefusesMissingCallbacksAndFailedReads) {
  std::vector<uint8_t> mbr(512, 0);
  put_entry(mbr, 0, 0x06, 1, 2);
  ImageDevice device(mbr);
  EXPECT_EQ(partition_open(nullptr, image_device_read_interval, image_device_write, 0), nullptr);
  // Index -1 opens without reading the table, so the refusal here comes from the missing callback
  // and not from a read.
  EXPECT_EQ(partition_open(image_device_read, nullptr, image_device_write, -1), nullptr);
  device.fail_reads_from(0);
  EXPECT_EQ(partition_open(image_device_read, image_device_read_interval, image_device_write, 0),
            nullptr);

  // A device without a write callback opens, read-only.
  device.fail_reads_from(-1);
  // Index 0 has to be read from the table, so this open also depends on reads working again.
  partition_struct* p = partition_open(image_device_read, image_device_read_interval, nullptr, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->device_write, nullptr);
  EXPECT_EQ(partition_close(p), 1);
  EXPECT_EQ(partition_close(nullptr), 0);
}

// Opened through operations with a context, two devices side by side: each record reads
// its own table and every access reaches its own device; writes to a device without a
// write operation fail before reaching it.
TEST(PartitionOpen, WithAContextEachRecordReachesItsOwnDevice) {
  std::vector<uint8_t> first_mbr(512, 0);
  std::vector<uint8_t> second_mbr(512, 0);
  put_entry(first_mbr, 0, 0x06, 11, 22);
  put_entry(second_mbr, 0, 0x0E, 33, 44);
  ImageDevice first(first_mbr);
  ImageDevice second(second_mbr);
  // Both records share one set of operations; only the context pointer tells the devices apart.
  partition_struct* a = partition_open_ctx(ImageDevice::ops(), &first, 0);
  partition_struct* b = partition_open_ctx(ImageDevice::ops(), &second, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->type, 0x06);
  EXPECT_EQ(a->offset, 11u);
  EXPECT_EQ(b->type, 0x0E);
  EXPECT_EQ(b->length, 44u);
  EXPECT_EQ(first.reads, 1u);
  EXPECT_EQ(second.reads, 1u);

  const uint8_t mark = 0x5A;
  // The offset counts from the start of the device, not of the partition: a starts at 11, yet the
  // mark lands at byte 100 of the image.
  EXPECT_EQ(partition_device_write(a, 100, &mark, 1), 1);
  EXPECT_EQ(first.bytes()[100], mark);
  EXPECT_EQ(second.bytes()[100], 0);
  uint8_t byte = 0;
  EXPECT_EQ(partition_device_read(b, 100, &byte, 1), 1);
  EXPECT_EQ(byte, 0);
  EXPECT_EQ(partition_writable(a), 1);

  // Changes a copy, so the shared operations keep their write function.
  BlockDeviceOps read_only = *ImageDevice::ops();
  read_only.write = nullptr;
  partition_struct* c = partition_open_ctx(&read_only, &second, -1);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(partition_writable(c), 0);
  EXPECT_EQ(partition_device_write(c, 100, &mark, 1), 0);
  // The only successful write went to the first device, so this count must still be zero.
  EXPECT_EQ(second.writes, 0u);

  BlockDeviceOps no_read = *ImageDevice::ops();
  no_read.read = nullptr;
  EXPECT_EQ(partition_open_ctx(&no_read, &first, -1), nullptr);
  EXPECT_EQ(partition_open_ctx(nullptr, &first, -1), nullptr);
  EXPECT_EQ(partition_open_ctx(ImageDevice::ops(), &first, 4), nullptr);
  EXPECT_EQ(partition_device_read(nullptr, 0, &byte, 1), 0);
  for (partition_struct* p : {a, b, c}) EXPECT_EQ(partition_close(p), 1);
}

}  // namespace
