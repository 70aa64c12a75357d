// Shared pieces of the end-to-end tests: running the tools (each run bounded by a
// timeout), the standard FAT tools on a partition inside a card image.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/scratch_dir.h"

namespace e2e {

// The partition that format_card lays out: sector 1,024, 1,002,496 sectors.
inline constexpr uint64_t kPartitionSector = 1024;
inline constexpr uint64_t kPartitionSectors = 1'002'496;
// The cluster of the volume on it: 16 sectors.
inline constexpr uint64_t kClusterSize = 8192;

struct RunResult {
  int status = -1;  // exit status, or -1 when the command did not exit normally
  std::string out;
  std::string err;
};

// Runs `command` through /bin/sh, killed after `timeout_seconds`.
RunResult run(const std::string& command, int timeout_seconds = 120);
std::string quote(const std::string& text);

using boardtest::read_file;
using boardtest::write_file;
// Deterministic pseudo-random bytes.
std::string random_bytes(size_t n, uint32_t seed);
std::vector<std::string> lines_of(const std::string& text);

// mtools command prefix for the volume at `offset_bytes` inside `image`, in a UTF-8 locale:
// e.g. mtools("mcopy", img, 512 * 1024) + " ::/A.TXT out".
std::string mtools(const std::string& tool, const std::string& image, uint64_t offset_bytes);
inline uint64_t partition_offset() { return kPartitionSector * 512; }

// fsck.fat -n on the volume at `sector` (count `sectors`) of `image`, through a sparse
// copy of its sectors (fsck.fat has no offset option).
RunResult fsck_volume(const std::string& image, uint64_t sector, uint64_t sectors,
                      const std::string& scratch);
RunResult fsck_partition(const std::string& image, const std::string& scratch);

// What fsck.fat reported beyond its banner, its summary and the findings that start
// with one of `allowed`. Empty for a clean volume.
std::vector<std::string> fsck_findings(const RunResult& fsck,
                                       const std::vector<std::string>& allowed = {});

// Names and sizes as mdir lists them (long name when there is one; directories -1).
std::map<std::string, int64_t> mdir_listing(const std::string& mdir_output);

}  // namespace e2e
