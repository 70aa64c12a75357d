// Card images made and checked by the standard FAT tools (mkfs.fat, mtools, fsck.fat),
// for tests that use them as oracles of the FAT16 library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/image_device.h"

namespace test_support {

// One volume layout made by mkfs.fat: sectors per cluster, size, and where it lies.
struct Layout {
  const char* name;
  unsigned sectors_per_cluster;
  unsigned kib;              // size of the volume
  uint32_t partition_start;  // first sector of a partition table entry; 0: whole device
};

// The layouts the tests use: small volumes of three cluster sizes, one of them behind a
// partition table entry.
inline constexpr Layout kSmall{"whole_512B_clusters", 1, 4200, 0};
inline constexpr Layout kPartitioned{"partition_1K_clusters", 2, 8400, 2048};
inline constexpr Layout kLarge{"whole_4K_clusters", 8, 33000, 0};

// Test names and failure messages show the layout by its name.
void PrintTo(const Layout& layout, std::ostream* os);

// Pseudo-random bytes, the same for the same size and seed.
std::vector<uint8_t> pattern(size_t size, unsigned seed);
void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

// What fsck.fat -n said about a volume.
struct FsckReport {
  int status = -1;
  std::string text;
  // Lines that report more than clusters no file holds: lost clusters, FAT copies that
  // differ where one interrupted change left them (fsck uses the first), and a chain
  // longer than its file's recorded size (cut back to it) are not listed.
  std::vector<std::string> worse_than_lost_clusters() const;
  // Findings of any kind (every line but the banner and the summary).
  std::vector<std::string> findings() const;
};

// An image file made by the tools, with its volume's place in it.
class ToolImage {
 public:
  ToolImage(const ScratchDir& dir, const Layout& layout, const std::string& mkfs_extra = "");

  // The volume as mtools names it (image@@offset), quoted for the shell.
  std::string target() const;
  const std::filesystem::path& path() const { return path_; }
  int8_t partition_index() const { return layout_.partition_start == 0 ? -1 : 0; }
  uint64_t volume_offset() const { return uint64_t{layout_.partition_start} * 512; }

  void mmd(const std::string& dir);
  void put(const std::string& name, const std::vector<uint8_t>& bytes);
  void del(const std::string& name);
  std::vector<uint8_t> get(const std::string& name) const;
  // What an mtools command (mdir, mattrib ...) given `arguments` after the volume prints.
  std::string mtools(const std::string& command, const std::string& arguments) const;
  // Every path below the root as mdir lists it: directories end in "/".
  std::set<std::string> mdir_paths() const;
  // fsck.fat -n on the volume's sectors; its exit status, and its report in `report`.
  int fsck(std::string* report) const;
  FsckReport fsck() const;
  // fsck.fat -n on the volume in `image`, an image of this layout held in memory.
  FsckReport fsck(const std::vector<uint8_t>& image) const;

 private:
  void write_partition_entry(uint32_t first, uint32_t count);
  static void run_checked(const std::string& command);

  const ScratchDir& dir_;
  std::filesystem::path path_;
  Layout layout_;
};

// What fsck.fat must not say about a volume the library wrote, whatever its exit status.
void expect_clean_fsck(const ToolImage& image);

}  // namespace test_support
