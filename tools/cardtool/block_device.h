// The block device under the firmware's partition table and FAT16 code: the three
// callbacks a partition is opened with, and what a command needs around them. Two kinds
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

struct DeviceCallbacks {
  device_read_t read;
  device_read_interval_t read_interval;
  device_write_t write;
};

class BlockDevice {
 public:
  virtual ~BlockDevice() = default;
  virtual DeviceCallbacks callbacks() const = 0;
  // Brings the device up before its first use; false with the reason.
  virtual bool start(std::string& error) = 0;
  // Everything written so far reaches the image; false with the reason.
  virtual bool sync(std::string& error) = 0;
  // The device's counters, for --stats: lines on `out`.
  virtual void print_stats(std::FILE* out) const = 0;
};

// The image file as the device. The callbacks carry no context, so one FileDevice at a
// time is active: the one constructed last. They follow the SD driver's contract: a
// request that runs past the 32-bit address space is refused, one past the card's end
// fails, and an interval read reads and hands over one interval at a time.
class FileDevice : public BlockDevice {
 public:
  explicit FileDevice(ImageFile& image);
  ~FileDevice() override;
  FileDevice(const FileDevice&) = delete;
  FileDevice& operator=(const FileDevice&) = delete;

  DeviceCallbacks callbacks() const override;
  bool start(std::string& error) override;
  bool sync(std::string& error) override;
  void print_stats(std::FILE* out) const override;

 private:
  static uint8_t read(uint32_t offset, uint8_t* buffer, uint16_t length);
  static uint8_t read_interval(uint32_t offset, uint8_t* buffer, uint16_t interval, uint16_t length,
                               device_read_callback_t callback, void* p);
  static uint8_t write(uint32_t offset, const uint8_t* buffer, uint16_t length);

  static FileDevice* active_;
  ImageFile& image_;
  FileDevice* previous_;
};

}  // namespace cardtool
