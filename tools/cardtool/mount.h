// A FAT16 volume opened on one partition of a block device, the way application code on
// the board opens one: partition_open with the device's callbacks, then fat16_open.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "block_device.h"
#include "storage/fat16.h"
#include "storage/partition.h"

namespace cardtool {

class Mount {
 public:
  Mount() = default;
  ~Mount();
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  // Starts the device and opens partition `partition_index` (-1: the whole device) and
  // the volume in it; false with the reason.
  bool open(BlockDevice& device, int partition_index, std::string& error);
  // Closes the volume and the partition and syncs the device; true when nothing was open.
  bool close(std::string& error);

  fat16_fs_struct* fs() const { return fs_; }
  partition_struct* partition() const { return partition_; }
  // The table's type byte (the volume reader rewrites the record's).
  uint8_t partition_type() const { return partition_type_; }

  // Where the partition table, the volume and the image of `image_bytes` disagree about
  // the volume's extent, one sentence each. The storage code keeps to the smallest.
  std::vector<std::string> mismatches(uint64_t image_bytes) const;

 private:
  BlockDevice* device_ = nullptr;
  partition_struct* partition_ = nullptr;
  fat16_fs_struct* fs_ = nullptr;
  uint8_t partition_type_ = 0;
};

}  // namespace cardtool
