// The allocation of a FAT16 volume checked the way fsck.fat checks it, and mended: every
// file's and directory's cluster chain is followed in the first FAT from its directory
// entry, and what does not add up is one finding each:
// - a chain that loops, runs into a free or bad cluster, or points out of range;
// - two chains that share clusters (the one met second is cut before the shared part);
// - a file whose chain holds more clusters than its size needs, or fewer;
// - clusters in use that no chain reaches (lost clusters);
// - FAT copies that differ from the first.
// The mends are those fsck.fat makes: broken and shared chains end where they break,
// over-long chains are cut to the size, a size is cut to what its chain holds, lost
// clusters are freed, and the first FAT, mended, is written over every copy. Nothing else
// of the volume is looked at (names, dates, the "." and ".." entries).
//
// The checker reads and writes the volume through its partition's device callbacks only,
// so it works on either path to the image. Findings name files by their 8.3 names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/fat16.h"

namespace cardtool {

// "1 cluster", "2 clusters"; a noun of another plural gives it ("entry", "entries").
std::string plural(uint64_t count, const std::string& noun, const std::string& nouns = "");

class VolumeCheck {
 public:
  // `fs` must stay open while the checker is used.
  explicit VolumeCheck(const fat16_fs_struct& fs) : fs_(fs) {}

  // Reads the FATs and walks every directory from the root; false with the reason when
  // the device fails. Findings and mends replace those of an earlier scan.
  bool scan(std::string& error);
  // One sentence per problem, in the order they were found.
  const std::vector<std::string>& findings() const { return findings_; }
  // Writes the mends of the last scan: the directory entries changed, then the first
  // FAT over every copy. False with the reason when the device fails.
  bool repair(std::string& error);

  // What the last scan saw, mends made: "3 files, 1 directory, 8 of 8285 clusters in use"
  // (files and directories below the root, the clusters their chains hold).
  std::string summary() const;

 private:
  // A file or directory met in the walk, and the mends to its directory entry.
  struct Node {
    std::string path;
    uint32_t slot_offset;  // device offset of its 32-byte entry
    uint16_t start;
    uint32_t size;
    bool directory;
    uint16_t new_start;
    uint32_t new_size;
  };

  bool read_fats(std::string& error);
  bool walk_directory(size_t id, std::string& error);
  void add_entries(const std::vector<uint8_t>& bytes, uint32_t offset, size_t parent, bool& ended);
  std::vector<uint16_t> follow_chain(size_t id);
  void end_chain(size_t id, const std::vector<uint16_t>& chain);
  void check_size(size_t id, const std::vector<uint16_t>& chain);
  void find_lost_clusters();
  uint32_t cluster_count() const { return entries_ > 2 ? entries_ - 2 : 0; }
  bool is_data_cluster(uint32_t cluster) const { return cluster >= 2 && cluster < entries_; }
  uint32_t cluster_offset(uint16_t cluster) const;
  bool read(uint32_t offset, uint8_t* out, uint32_t length, std::string& error) const;
  bool write(uint32_t offset, const uint8_t* in, uint32_t length, std::string& error) const;

  const fat16_fs_struct& fs_;
  uint32_t entries_ = 0;          // FAT entries in use: clusters 0 and 1, then the data clusters
  std::vector<uint16_t> fat_;     // the first FAT as read
  std::vector<uint16_t> mended_;  // the first FAT with the mends
  std::vector<bool> copy_differs_;
  std::vector<uint32_t> owner_;  // per cluster: 1 + the node whose chain holds it, or 0
  std::vector<Node> nodes_;
  std::vector<std::string> findings_;
  uint32_t files_ = 0;
  uint32_t directories_ = 0;
  uint32_t clusters_in_use_ = 0;
};

}  // namespace cardtool
