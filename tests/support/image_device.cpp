/*
 * Serves a byte vector as a block device whose accesses are counted, can be logged and can be made
 * to fail. Firmware-style callers reach it by two routes that end in the same methods: the ops
 * table, which carries the device as its context, and the image_device functions, which use the
 * one attached device. Constructing a device attaches it, and a later one takes its place until
 * attach is called again. The rest builds bare FAT16 images and runs shell commands for the tests
 * that need the external tools.
 */
#include "support/image_device.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace test_support {

namespace {
// Not owned. It is null until a device is constructed, and again once the attached device is
// destroyed.
ImageDevice* current = nullptr;

}  // namespace

ImageDevice::ImageDevice(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) { attach(); }

ImageDevice::~ImageDevice() {
  // Destroying a device that a newer one has replaced must leave the newer one attached.
  if (current == this) current = nullptr;
}

std::vector<uint8_t> ImageDevice::load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void ImageDevice::save(const std::filesystem::path& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes_.data()),
            static_cast<std::streamsize>(bytes_.size()));
  // The stream reports a failed open or write through its state, so one test after the write
  // covers both.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void ImageDevice::attach() { current = this; }
ImageDevice* ImageDevice::attached() { return current; }

// countdown is the number of accesses still to pass, and a negative one turns the fault off. {2,
// 1} lets two accesses through, fails the third and is then spent. A negative count is never
// reduced, so from that point on the failures do not end.
bool ImageDevice::take_fault(Fault& fault) {
  if (fault.countdown < 0 || fault.count == 0) return false;
  if (fault.countdown > 0) {
    --fault.countdown;
    return false;
  }
  if (fault.count > 0) --fault.count;
  return true;
}

void ImageDevice::fail_reads_from(long n, long count) { read_fault_ = {n, count}; }
void ImageDevice::fail_writes_from(long n, long count) { write_fault_ = {n, count}; }
void ImageDevice::restrict_writes(uint64_t begin, uint64_t end) {
  write_begin_ = begin;
  write_end_ = end;
}

uint8_t ImageDevice::read(uint32_t offset, uint8_t* buffer, uint16_t length) {
  ++reads;
  // Logged before the checks, so failed reads appear too. write logs later and records just the
  // writes that take effect.
  if (log_accesses) read_log.push_back({offset, length});
  if (take_fault(read_fault_)) return 0;
  // The sum is taken in 64 bits, because an offset near the top of the 32-bit range would wrap and
  // pass the test.
  if (static_cast<uint64_t>(offset) + length > bytes_.size()) return 0;
  if (length != 0) std::memcpy(buffer, bytes_.data() + offset, length);
  return 1;
}

uint8_t ImageDevice::write(uint32_t offset, const uint8_t* buffer, uint16_t length) {
  ++writes;
  const uint64_t end = static_cast<uint64_t>(offset) + length;
  // The window is tested before the fault, so a write refused here does not use up a step of the
  // fault's countdown. The end is exclusive: a write may finish exactly at write_end_.
  if (offset < write_begin_ || end > write_end_) {
    ++writes_outside;
    return 0;
  }
  if (take_fault(write_fault_)) return 0;
  if (end > bytes_.size()) return 0;
  if (log_accesses) write_log.push_back({offset, length});
  if (length != 0) std::memcpy(bytes_.data() + offset, buffer, length);
  return 1;
}

// Walks the range in steps of `interval` bytes, each read into the start of `buffer`,
// calling `callback` after each; a tail shorter than one interval is not read.
uint8_t ImageDevice::read_interval(uint32_t offset, uint8_t* buffer, uint16_t interval,
                                   uint16_t length, device_read_callback_t callback, void* p) {
  ++interval_calls;
  if (log_accesses) read_log.push_back({offset, length});
  if (buffer == nullptr || interval == 0 || length < interval || callback == nullptr) return 0;
  const bool was_logging = log_accesses;
  log_accesses = false;  // the interval call itself is what the log shows
  uint8_t result = 1;
  // With length 100 and interval 32 this reads at offsets 0, 32 and 64 from the start and leaves
  // the last 4 bytes. Each step goes through read, so it adds to reads and can meet an injected
  // fault.
  while (length >= interval) {
    if (!read(offset, buffer, interval)) {
      result = 0;
      break;
    }
    // A callback that returns 0 ends the walk early, and the result is still success.
    if (!callback(buffer, offset, p)) break;
    offset += interval;
    length = static_cast<uint16_t>(length - interval);
  }
  log_accesses = was_logging;
  return result;
}

namespace {

ImageDevice& device_of(void* context) { return *static_cast<ImageDevice*>(context); }

uint8_t ops_read(void* context, uint32_t offset, uint8_t* buffer, uint16_t length) {
  // A null buffer is refused before the device sees the call, so neither the counters nor a
  // pending fault change.
  return buffer != nullptr ? device_of(context).read(offset, buffer, length) : 0;
}
uint8_t ops_read_interval(void* context, uint32_t offset, uint8_t* buffer, uint16_t interval,
                          uint16_t length, device_read_callback_t callback, void* p) {
  return device_of(context).read_interval(offset, buffer, interval, length, callback, p);
}
uint8_t ops_write(void* context, uint32_t offset, const uint8_t* buffer, uint16_t length) {
  return buffer != nullptr ? device_of(context).write(offset, buffer, length) : 0;
}

// The initialisers are positional and must follow the member order of BlockDeviceOps.
constexpr BlockDeviceOps kImageDeviceOps = {ops_read, ops_read_interval, ops_write};

}  // namespace

const BlockDeviceOps* ImageDevice::ops() { return &kImageDeviceOps; }

uint8_t image_device_read(uint32_t offset, uint8_t* buffer, uint16_t length) {
  // With no device attached the call fails like a read error.
  return current != nullptr ? ops_read(current, offset, buffer, length) : 0;
}

uint8_t image_device_read_interval(uint32_t offset, uint8_t* buffer, uint16_t interval,
                                   uint16_t length, device_read_callback_t callback, void* p) {
  return current != nullptr
             ? ops_read_interval(current, offset, buffer, interval, length, callback, p)
             : 0;
}

uint8_t image_device_write(uint32_t offset, const uint8_t* buffer, uint16_t length) {
  return current != nullptr ? ops_write(current, offset, buffer, length) : 0;
}

namespace {
void put16(std::vector<uint8_t>& image, uint64_t at, uint16_t v) {
  image[at] = static_cast<uint8_t>(v);
  image[at + 1] = static_cast<uint8_t>(v >> 8);
}
}  // namespace

// Writes the fields little-endian at their boot sector offsets and leaves the other bytes as they
// are. The image must hold 512 bytes from `at`.
void BootSector::write_to(std::vector<uint8_t>& image, uint64_t at) const {
  put16(image, at + 0x0B, bytes_per_sector);
  image[at + 0x0D] = sectors_per_cluster;
  put16(image, at + 0x0E, reserved_sectors);
  image[at + 0x10] = fat_copies;
  put16(image, at + 0x11, max_root_entries);
  put16(image, at + 0x13, sector_count_16);
  image[at + 0x15] = 0xF8;
  put16(image, at + 0x16, sectors_per_fat);
  put16(image, at + 0x20, static_cast<uint16_t>(sector_count));
  put16(image, at + 0x22, static_cast<uint16_t>(sector_count >> 16));
  image[at + 510] = 0x55;
  image[at + 511] = 0xAA;
}

std::vector<uint8_t> make_fat16_image(const BootSector& boot, size_t image_size, uint64_t at,
                                      bool format) {
  std::vector<uint8_t> image(image_size, 0);
  boot.write_to(image, at);
  if (format) {
    for (unsigned copy = 0; copy < boot.fat_copies; ++copy) {
      // The copies follow the reserved sectors back to back. With 1 reserved sector, 512-byte
      // sectors and 32 sectors per FAT, they start at 512 and 16896 bytes from `at`.
      const uint64_t fat = at + uint64_t{boot.reserved_sectors} * boot.bytes_per_sector +
                           uint64_t{copy} * boot.sectors_per_fat * boot.bytes_per_sector;
      // The image may be smaller than the geometry claims; copies that would begin beyond it are
      // left out.
      if (fat + 4 > image.size()) break;
      put16(image, fat, 0xFFF8);
      put16(image, fat + 2, 0xFFFF);
    }
  }
  return image;
}

std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    // A single quote cannot stand inside single quotes, so the string is closed, an escaped quote
    // added and the string reopened: it's becomes 'it'\''s'.
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

int run_command(const std::string& command, std::string* output) {
  // The variables and the redirection bind to a simple command, so `command` should be one command
  // and not a list or pipeline.
  const std::string full = "MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 " + command + " 2>&1";
  FILE* pipe = popen(full.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
  // Called after the output has been read to its end, so the child is not left blocked on a full
  // pipe.
  const int status = pclose(pipe);
  if (output != nullptr) *output = text;
  // -1 stands for a command ended by a signal, as for a pipe that could not be opened. A program
  // the shell cannot find gives 127.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace test_support
