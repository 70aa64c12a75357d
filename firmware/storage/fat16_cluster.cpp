// FAT16 cluster chains: following, claiming, releasing and cutting.
//
// FAT entry n is the little-endian word at fat_offset + 2n of the first copy; every
// change is written to the same entry of each copy. Cluster numbers that name data are
// 2 to cluster_max - 1; 0 stands for "no cluster" everywhere.
#include "storage/fat16_internal.h"

namespace {

constexpr uint16_t kFatFree = 0x0000;
constexpr uint16_t kFatReservedFirst = 0xFFF0;  // 0xFFF0 to 0xFFF6: reserved
constexpr uint16_t kFatBad = 0xFFF7;
constexpr uint16_t kFatLastFirst = 0xFFF8;  // 0xFFF8 to 0xFFFF: last cluster of a chain
constexpr uint16_t kFatLast = 0xFFFF;       // the mark written

bool is_last_mark(uint16_t v) { return v >= kFatLastFirst; }
bool is_bad_or_reserved(uint16_t v) { return v >= kFatReservedFirst && v <= kFatBad; }

uint8_t release_chain(const fat16_fs_struct* fs, uint16_t cluster_num, uint16_t keep);

}  // namespace

uint16_t fat16_cluster_max(const fat16_fs_struct* fs) {
  return static_cast<uint16_t>(fs->header.fat_size / 2);
}

uint8_t fat16_cluster_valid(const fat16_fs_struct* fs, uint16_t cluster_num) {
  return fs != nullptr && cluster_num >= 2 && cluster_num < fat16_cluster_max(fs);
}

uint32_t fat16_cluster_offset(const fat16_fs_struct* fs, uint16_t cluster_num) {
  return fs->header.cluster_zero_offset +
         static_cast<uint32_t>(cluster_num - 2) * fs->header.cluster_size;
}

uint8_t fat16_read_fat_entry(const fat16_fs_struct* fs, uint16_t cluster_num, uint16_t* value) {
  if (fs == nullptr || cluster_num >= fat16_cluster_max(fs)) return 0;
  uint8_t bytes[2];
  if (!fs->partition->device_read(fs->header.fat_offset + 2u * cluster_num, bytes, 2)) return 0;
  *value = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
  return 1;
}

uint8_t fat16_write_fat_entry(const fat16_fs_struct* fs, uint16_t cluster_num, uint16_t value) {
  if (fs == nullptr || cluster_num >= fat16_cluster_max(fs)) return 0;
  const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  // The first copy is the one read back: when it cannot be written, the others are left
  // alone so that all copies still agree.
  for (uint8_t copy = 0; copy < fs->header.fat_copies; ++copy) {
    const uint32_t at = fs->header.fat_offset + copy * fs->header.fat_copy_size + 2u * cluster_num;
    if (!fs->partition->device_write(at, bytes, 2)) return 0;
  }
  return 1;
}

uint16_t fat16_get_next_cluster(const fat16_fs_struct* fs, uint16_t cluster_num) {
  if (!fat16_cluster_valid(fs, cluster_num)) return 0;
  uint16_t v;
  if (!fat16_read_fat_entry(fs, cluster_num, &v)) return 0;
  // Marks end the chain; so does a value that names no data cluster (a broken chain).
  if (!fat16_cluster_valid(fs, v)) return 0;
  return v;
}

uint16_t fat16_append_clusters(const fat16_fs_struct* fs, uint16_t cluster_num, uint16_t count) {
  if (fs == nullptr || count == 0) return 0;
  const uint16_t cluster_max = fat16_cluster_max(fs);
  // A chain to extend must be a real cluster: its entry is written at the end.
  if (cluster_num >= 2 && cluster_num >= cluster_max) return 0;
  uint16_t cluster_next = 0;
  uint16_t count_left = count;
  bool failed = false;
  for (uint16_t c = 2; c < cluster_max && count_left != 0; ++c) {
    uint16_t v;
    if (!fat16_read_fat_entry(fs, c, &v)) return 0;  // claimed ones stay, unattached
    if (v != kFatFree) continue;
    if (!fat16_write_fat_entry(fs, c, count_left == count ? kFatLast : cluster_next)) {
      fat16_write_fat_entry(fs, c, kFatFree);  // the claim may have reached some copies
      failed = true;
      break;
    }
    cluster_next = c;
    --count_left;
  }
  if (!failed && count_left == 0) {
    if (cluster_num < 2 || fat16_write_fat_entry(fs, cluster_num, cluster_next))
      return cluster_next;
    fat16_write_fat_entry(fs, cluster_num, kFatLast);  // the old chain ends where it did
  }
  if (cluster_next != 0) fat16_free_clusters(fs, cluster_next);
  return 0;
}

uint8_t fat16_free_clusters(const fat16_fs_struct* fs, uint16_t cluster_num) {
  return release_chain(fs, cluster_num, 0);
}

namespace {

// Releases the chain from `cluster_num` on. `keep` (when not 0) is a cluster that must
// survive: a chain that loops back to it ends there.
uint8_t release_chain(const fat16_fs_struct* fs, uint16_t cluster_num, uint16_t keep) {
  if (!fat16_cluster_valid(fs, cluster_num)) return 0;
  const uint16_t cluster_max = fat16_cluster_max(fs);
  uint16_t n = cluster_num;
  // A released entry reads 0 afterwards, so a loop ends by itself; the bound also covers
  // entries whose release could not be written.
  for (uint32_t steps = 0; n != 0 && n != keep && steps < cluster_max; ++steps) {
    uint16_t v;
    if (!fat16_read_fat_entry(fs, n, &v)) return 0;
    if (v == kFatFree) return 1;
    if (is_bad_or_reserved(v)) return 0;
    const bool broken = !is_last_mark(v) && !fat16_cluster_valid(fs, v);
    const uint16_t successor = is_last_mark(v) || broken ? 0 : v;
    fat16_write_fat_entry(fs, n, kFatFree);  // a failed release is passed over
    if (broken) return 0;
    n = successor;
  }
  return n == 0 || n == keep ? 1 : 0;
}

}  // namespace

uint8_t fat16_terminate_clusters(const fat16_fs_struct* fs, uint16_t cluster_num) {
  if (!fat16_cluster_valid(fs, cluster_num)) return 0;
  const uint16_t successor = fat16_get_next_cluster(fs, cluster_num);
  if (!fat16_write_fat_entry(fs, cluster_num, kFatLast)) {
    // The mark may have reached some copies: the chain goes on in all of them.
    if (successor != 0) fat16_write_fat_entry(fs, cluster_num, successor);
    return 0;
  }
  if (successor == 0) return 1;
  // A chain that loops back into the part that stays must not be released: its clusters
  // would be released while the file still holds them. Cut it only and report failure.
  const uint16_t cluster_max = fat16_cluster_max(fs);
  fat16_chain_walk walk;
  for (uint16_t c = successor; c != 0 && walk.step(c, cluster_max);
       c = fat16_get_next_cluster(fs, c)) {
    if (c == cluster_num) return 0;
  }
  return release_chain(fs, successor, cluster_num);
}
