// A block device over an image held in memory (loaded from or saved to a file). Opened
// through its operations (ops(), with the device as context) any number of devices work
// side by side; the three plain callbacks act on the one attached device. Offsets past
// the end of the image fail.
//
// Also here: a scratch directory and a command runner for tests that use the standard FAT
// tools (mkfs.fat, mtools, fsck.fat) as oracles.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/fat16.h"
#include "storage/partition.h"
#include "support/scratch_dir.h"

namespace test_support {

class ImageDevice {
 public:
  explicit ImageDevice(std::vector<uint8_t> bytes = {});
  ~ImageDevice();
  ImageDevice(const ImageDevice&) = delete;
  ImageDevice& operator=(const ImageDevice&) = delete;

  static std::vector<uint8_t> load(const std::filesystem::path& path);
  void save(const std::filesystem::path& path) const;

  std::vector<uint8_t>& bytes() { return bytes_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

  // Makes this the device behind the callbacks (a new device attaches itself).
  void attach();
  static ImageDevice* attached();

  // Fault injection: the n-th read or write from now on (counting from 0) fails, and so do
  // the `count` - 1 after it (all after it for a negative count); a negative n never fails.
  void fail_reads_from(long n, long count = -1);
  void fail_writes_from(long n, long count = -1);
  // Writes that touch bytes outside [begin, end) are refused and counted.
  void restrict_writes(uint64_t begin, uint64_t end);

  uint64_t reads = 0;           // device_read calls and interval steps
  uint64_t writes = 0;          // device_write calls
  uint64_t interval_calls = 0;  // device_read_interval calls
  uint64_t writes_outside = 0;  // writes refused by restrict_writes
  struct Access {
    uint32_t offset;
    uint16_t length;
  };
  std::vector<Access> read_log;   // every device_read and interval call (offset, length)
  std::vector<Access> write_log;  // every accepted write
  bool log_accesses = false;

  uint8_t read(uint32_t offset, uint8_t* buffer, uint16_t length);
  uint8_t write(uint32_t offset, const uint8_t* buffer, uint16_t length);
  uint8_t read_interval(uint32_t offset, uint8_t* buffer, uint16_t interval, uint16_t length,
                        device_read_callback_t callback, void* p);

  // The operations for partition_open_ctx, with a pointer to the device as context.
  static const BlockDeviceOps* ops();

 private:
  std::vector<uint8_t> bytes_;
  struct Fault {
    long countdown = -1;  // accesses before the first failure; -1: none
    long count = -1;      // failures left; -1: without end
  };
  static bool take_fault(Fault& fault);
  Fault read_fault_;
  Fault write_fault_;
  uint64_t write_begin_ = 0;
  uint64_t write_end_ = UINT64_MAX;
};

uint8_t image_device_read(uint32_t offset, uint8_t* buffer, uint16_t length);
uint8_t image_device_read_interval(uint32_t offset, uint8_t* buffer, uint16_t interval,
                                   uint16_t length, device_read_callback_t callback, void* p);
uint8_t image_device_write(uint32_t offset, const uint8_t* buffer, uint16_t length);

// The parameter block of a FAT16 boot sector, for volumes laid out by hand.
struct BootSector {
  uint16_t bytes_per_sector = 512;
  uint8_t sectors_per_cluster = 1;
  uint16_t reserved_sectors = 1;
  uint8_t fat_copies = 2;
  uint16_t max_root_entries = 512;
  uint16_t sector_count_16 = 0;
  uint16_t sectors_per_fat = 17;
  uint32_t sector_count = 1 + 2 * 17 + 32 + 4100;
  void write_to(std::vector<uint8_t>& image, uint64_t at = 0) const;
};

// An image of `image_size` bytes holding the boot sector at `at`; when `format` is set,
// FAT entries 0 and 1 of every copy are the usual media and clean marks.
std::vector<uint8_t> make_fat16_image(const BootSector& boot, size_t image_size, uint64_t at = 0,
                                      bool format = true);

// A FAT16 volume opened on the attached device through the device's callbacks, or on a
// given device through its operations: `index` selects a partition table entry, -1 the
// whole device.
struct MountedVolume {
  partition_struct* partition = nullptr;
  fat16_fs_struct* fs = nullptr;
  MountedVolume() = default;
  explicit MountedVolume(int8_t index) { open(index); }
  MountedVolume(ImageDevice& device, int8_t index) { open(device, index); }
  ~MountedVolume() { close(); }
  MountedVolume(const MountedVolume&) = delete;
  MountedVolume& operator=(const MountedVolume&) = delete;
  bool open(int8_t index) {
    close();
    partition =
        partition_open(image_device_read, image_device_read_interval, image_device_write, index);
    if (partition != nullptr) fs = fat16_open(partition);
    return fs != nullptr;
  }
  bool open(ImageDevice& device, int8_t index) {
    close();
    partition = partition_open_ctx(ImageDevice::ops(), &device, index);
    if (partition != nullptr) fs = fat16_open(partition);
    return fs != nullptr;
  }
  void close() {
    fat16_close(fs);
    fs = nullptr;
    partition_close(partition);
    partition = nullptr;
  }
};

// Runs a shell command with MTOOLS_SKIP_CHECK=1 and a UTF-8 locale (mtools takes and
// shows names in the locale's encoding); returns its exit status and puts its
// standard output and error, together, into `output`.
int run_command(const std::string& command, std::string* output = nullptr);

// Quotes a path for the shell.
std::string shell_quote(const std::string& text);

}  // namespace test_support
