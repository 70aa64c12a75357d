// The sub-commands of cardtool. Each returns the process exit status: 0 on success,
// 1 after printing one line "cardtool: <command>: <path>: <what went wrong>" on stderr.
// Commands that only read open the image for reading only, under a shared lock; those
// that write take the exclusive lock. Formatting always runs the firmware's format_card
// through the card model (it is an operation of the SD driver); everything else reaches
// the image through the path the options pick.
#pragma once

#include <cstdint>
#include <string>

#include "image_file.h"

namespace cardtool {

struct Options {
  std::string image;
  int partition = 0;          // 0 to 3, or -1 for a volume on the whole card
  bool through_card = false;  // through the SD driver and the card model, not the file
  bool stats = false;         // the devices' counters on stderr at the end
  // How long to wait for another program's lock on the image.
  unsigned lock_wait = ImageFile::kLockWaitSeconds;
};

// The default size of a new image: 512 MiB.
inline constexpr uint64_t kDefaultImageBytes = 512ull << 20;

// "123", "64K", "512M", "1G" (binary multiples). False for anything else.
bool parse_size(const std::string& text, uint64_t& bytes);

int cmd_format(const Options& options, const std::string& size_text);
int cmd_info(const Options& options);
int cmd_ls(const Options& options, const std::string& path);
int cmd_cat(const Options& options, const std::string& path);
int cmd_get(const Options& options, const std::string& path, const std::string& local);
int cmd_put(const Options& options, const std::string& local, const std::string& path);
int cmd_rm(const Options& options, const std::string& path);
int cmd_truncate(const Options& options, const std::string& path, const std::string& size_text);
int cmd_df(const Options& options);
// What fsck.fat -n would find in the volume's allocation (volume_check.h), one finding
// per line on stdout; 1 when there is any.
int cmd_check(const Options& options);
// Mends what check finds; 1 when a problem remains.
int cmd_repair(const Options& options);

}  // namespace cardtool
