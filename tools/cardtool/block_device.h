// The block device under the firmware's partition table and FAT16 code: the operations
// and context a partition is opened with, and what a command needs around them. Two kinds
// exist: FileDevice below, on the image file itself, and CardSlot (card_slot.h), through
// the firmware's SD driver and the card model. Both give the same results and leave the
// same bytes in the image.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "image_file.h"
#include "storage/partition.h"

namespace cardtool {

// What partition_open_ctx takes: the operations and the context they receive.
struct DeviceBinding {
  const BlockDeviceOps* ops;
  void* context;
};

class BlockDevice {
 public:
  virtual ~BlockDevice() = default;
  virtual DeviceBinding binding() = 0;
  // Brings the device up before its first use; false with the reason.
  virtual bool start(std::string& error) = 0;
  // Everything written so far reaches the image; false with the reason.
  virtual bool sync(std::string& error) = 0;
  // The device's counters, for --stats: lines on `out`.
  virtual void print_stats(std::FILE* out) const = 0;
};

// The image file as the device; any number of them work side by side. The operations
// follow the SD driver's contract: a request that runs past the 32-bit address space is
// refused, one past the card's end fails, and an interval read reads and hands over one
// interval at a time.
class FileDevice : public BlockDevice {
 public:
  explicit FileDevice(ImageFile& image);
  FileDevice(const FileDevice&) = delete;
  FileDevice& operator=(const FileDevice&) = delete;

  DeviceBinding binding() override;
  bool start(std::string& error) override;
  bool sync(std::string& error) override;
  void print_stats(std::FILE* out) const override;

 private:
  static uint8_t read(void* context, uint32_t offset, uint8_t* buffer, uint16_t length);
  static uint8_t read_interval(void* context, uint32_t offset, uint8_t* buffer, uint16_t interval,
                               uint16_t length, device_read_callback_t callback, void* p);
  static uint8_t write(void* context, uint32_t offset, const uint8_t* buffer, uint16_t length);
  static const BlockDeviceOps kOps;

  ImageFile& image_;
};

}  // namespace cardtool
