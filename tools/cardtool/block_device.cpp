/*
 * Serves block reads and writes straight from an ImageFile: binding() pairs one static operation
 * table with the device as context, which each operation casts back to reach its own image,
 * answering 1 for success and 0 for failure.
 */
#include "block_device.h"

#include <cinttypes>
#include <cstring>

namespace cardtool {
namespace {

// Byte addresses on the device are 32 bits wide.
bool fits_address_space(uint32_t offset, uint16_t length) {
  // Added in 64 bits, since a 32-bit sum would wrap: offset 0xFFFFFFF0 with length 16 ends exactly
  // at the limit and fits, length 17 does not.
  return static_cast<uint64_t>(offset) + length <= 0x100000000ULL;
}

}  // namespace

const BlockDeviceOps FileDevice::kOps = {read, read_interval, write};

FileDevice::FileDevice(ImageFile& image) : image_(image) {}

DeviceBinding FileDevice::binding() { return {&kOps, this}; }

bool FileDevice::start(std::string& error) {
  if (image_.size() >= ImageFile::kBlockSize) return true;
  error = "image holds no whole block";
  return false;
}

bool FileDevice::sync(std::string& error) {
  // Flushed before the error is looked at, because a held write may be refused by the file only
  // now.
  image_.flush();
  if (image_.write_error().empty()) return true;
  error = image_.write_error();
  return false;
}

void FileDevice::print_stats(std::FILE* out) const {
  const ImageFile::Counters& n = image_.counters();
  std::fprintf(out,
               "image: %" PRIu64 " reads of %" PRIu64 " bytes, %" PRIu64 " writes of %" PRIu64
               " bytes; %" PRIu64 " file reads, %" PRIu64 " file writes\n",
               n.reads, n.bytes_read, n.writes, n.bytes_written, n.file_reads, n.file_writes);
}

uint8_t FileDevice::read(void* context, uint32_t offset, uint8_t* buffer, uint16_t length) {
  if (!fits_address_space(offset, length)) return 0;
  return static_cast<FileDevice*>(context)->image_.read(offset, buffer, length) ? 1 : 0;
}

uint8_t FileDevice::read_interval(void* context, uint32_t offset, uint8_t* buffer,
                                  uint16_t interval, uint16_t length,
                                  device_read_callback_t callback, void* p) {
  // A zero interval would never shorten `length`, so the loop below could not end.
  if (buffer == nullptr || interval == 0 || length < interval || callback == nullptr) return 0;
  ImageFile& image = static_cast<FileDevice*>(context)->image_;
  // Only whole intervals are handed over: length 100 with interval 32 gives three callbacks and
  // leaves 4 bytes unread.
  while (length >= interval) {
    // Directory scans read 32 bytes at a time: from the cache without a call of read.
    if (!fits_address_space(offset, interval)) return 0;
    if (const uint8_t* bytes = image.view(offset, interval); bytes != nullptr) {
      std::memcpy(buffer, bytes, interval);
    } else if (!image.read(offset, buffer, interval)) {
      return 0;
    }
    // A callback that returns 0 stops the read early, which still counts as success.
    if (callback(buffer, offset, p) == 0) break;
    offset += interval;
    length = static_cast<uint16_t>(length - interval);
  }
  return 1;
}

uint8_t FileDevice::write(void* context, uint32_t offset, const uint8_t* buffer, uint16_t length) {
  if (!fits_address_space(offset, length)) return 0;
  return static_cast<FileDevice*>(context)->image_.write(offset, buffer, length) ? 1 : 0;
}

}  // namespace cardtool
