#include "mount.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "firmware_console.h"

namespace cardtool {
namespace {

constexpr uint64_t kSectorBytes = 512;

// Entries cardtool creates or changes carry the host's local time, or the time that
// SOURCE_DATE_EPOCH gives (seconds since 1970, UTC) so that runs make the same images.
uint8_t host_local_time(fat16_time_struct* now) {
  std::time_t t = std::time(nullptr);
  std::tm when{};
  bool fixed = false;
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr && *epoch != '\0') {
    char* end = nullptr;
    errno = 0;
    const long long seconds = std::strtoll(epoch, &end, 10);
    if (*end != '\0' || errno != 0 || seconds < 0) return 0;
    t = static_cast<std::time_t>(seconds);
    fixed = true;
  }
  if (t == static_cast<std::time_t>(-1)) return 0;
  if ((fixed ? gmtime_r(&t, &when) : localtime_r(&t, &when)) == nullptr) return 0;
  now->year = static_cast<uint16_t>(when.tm_year + 1900);
  now->month = static_cast<uint8_t>(when.tm_mon + 1);
  now->day = static_cast<uint8_t>(when.tm_mday);
  now->hour = static_cast<uint8_t>(when.tm_hour);
  now->minute = static_cast<uint8_t>(when.tm_min);
  now->second = static_cast<uint8_t>(when.tm_sec < 60 ? when.tm_sec : 59);  // a leap second
  return 1;
}

}  // namespace

Mount::~Mount() {
  std::string ignored;
  close(ignored);
}

bool Mount::open(BlockDevice& device, int partition_index, std::string& error) {
  if (!device.start(error)) return false;
  device_ = &device;
  const DeviceCallbacks cb = device.callbacks();
  partition_ =
      partition_open(cb.read, cb.read_interval, cb.write, static_cast<int8_t>(partition_index));
  if (partition_ == nullptr) {
    error = partition_index < 0 ? std::string("cannot open the whole card")
                                : "no partition " + std::to_string(partition_index);
    return false;
  }
  partition_type_ = partition_->type;
  fat16_set_clock(host_local_time);
  capture_firmware_console();
  take_firmware_console();
  fs_ = fat16_open(partition_);
  if (fs_ == nullptr) {
    const std::string said = take_firmware_console();
    error = "no FAT16 volume" + (said.empty() ? std::string() : " (" + said + ")");
    partition_close(partition_);
    partition_ = nullptr;
    return false;
  }
  return true;
}

bool Mount::close(std::string& error) {
  if (device_ == nullptr) return true;
  if (fs_ != nullptr) fat16_close(fs_);
  if (partition_ != nullptr) partition_close(partition_);
  fs_ = nullptr;
  partition_ = nullptr;
  BlockDevice* device = device_;
  device_ = nullptr;
  return device->sync(error);
}

std::vector<std::string> Mount::mismatches(uint64_t image_bytes) const {
  std::vector<std::string> found;
  if (fs_ == nullptr) return found;
  const uint64_t start = uint64_t{partition_->offset} * kSectorBytes;
  const uint64_t volume = fs_->header.size;
  const uint64_t partition = uint64_t{partition_->length} * kSectorBytes;
  // A whole-device record has no length of its own.
  if (partition_->length != 0 && volume > partition) {
    found.push_back("the volume (" + std::to_string(volume) +
                    " bytes) is larger than its partition (" + std::to_string(partition) +
                    " bytes)");
  }
  if (start + volume > image_bytes) {
    found.push_back("the volume ends at byte " + std::to_string(start + volume) +
                    ", beyond the end of the image (" + std::to_string(image_bytes) + " bytes)");
  }
  return found;
}

}  // namespace cardtool
