// FAT16 cluster chains: following, claiming, releasing and cutting.
//
// FAT entry n is the little-endian word at fat_offset + 2n of the first copy; every
// change is written to the same entry of each copy. Cluster numbers that name data are
// 2 to cluster_max - 1; 0 stands for "no cluster" everywhere.
#include "storage/fat16_internal.h"

namespace {

constexpr uint16_t kFatFree = disk::fat::kFree;
constexpr uint16_t kFatReservedFirst = disk::fat::kReservedFirst;
constexpr uint16_t kFatBad = disk::fat::kBad;
constexpr uint16_t kFatLastFirst = disk::fat::kLastFirst;
constexpr uint16_t kFatLast = disk::fat::kLast;

bool is_last_mark(uint16_t v) { return v >= kFatLastFirst; }
bool is_bad_or_reserved(uint16_t v) { return v >= kFatReservedFirst && v <= kFatBad; }

uint8_t release_chain(fat16_fs_struct* fs, uint16_t cluster_num, uint16_t keep);

// The cluster after `c` in the table, wrapping from the last cluster within reach to 2.
uint16_t following(const fat16_fs_struct* fs, uint16_t c) {
  return c + 1u < fs->header.cluster_end ? static_cast<uint16_t>(c + 1) : 2;
}

// The data cluster before `c`, wrapping around from the first to the last.
uint16_t preceding(const fat16_fs_struct* fs, uint16_t c) {
  return c > 2 ? static_cast<uint16_t>(c - 1) : static_cast<uint16_t>(fs->header.cluster_end - 1);
}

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
  if (!fat16_device_read(fs, fs->header.fat_offset + 2u * cluster_num, bytes, 2)) return 0;
  *value = disk::get_le16(bytes);
  return 1;
}

uint8_t fat16_write_fat_entry(const fat16_fs_struct* fs, uint16_t cluster_num, uint16_t value) {
  if (fs == nullptr || cluster_num >= fat16_cluster_max(fs)) return 0;
  uint8_t bytes[2];
  disk::put_le16(bytes, value);
  // The first copy is the one read back: when it cannot be written, the others are left
  // alone so that all copies still agree.
  for (uint8_t copy = 0; copy < fs->header.fat_copies; ++copy) {
    const uint32_t at = fs->header.fat_offset + copy * fs->header.fat_copy_size + 2u * cluster_num;
    if (!fat16_device_write(fs, at, bytes, 2)) return 0;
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

namespace {

// Clusters claimed in one piece at most: their entries are put together on the stack.
constexpr uint16_t kRunMax = 32;

// Whether clusters `a` and `b` have their FAT entries in the same sector.
bool same_fat_sector(const fat16_fs_struct* fs, uint16_t a, uint16_t b) {
  const uint32_t entries_per_sector = fs->header.sector_size / disk::fat::kEntrySize;
  return a / entries_per_sector == b / entries_per_sector;
}

// Writes `count` entries from `values` at the entry of `first` into FAT copy `copy`.
uint8_t write_copy_entries(const fat16_fs_struct* fs, uint8_t copy, uint16_t first,
                           const uint8_t* values, uint16_t count) {
  const uint32_t at = fs->header.fat_offset + copy * fs->header.fat_copy_size + 2u * first;
  return fat16_device_write(fs, at, values, static_cast<uint16_t>(2u * count));
}

// Claims the run `first` .. `first + count - 1` (each entry links to the next, the last
// is an end mark) and links `tail` (when not 0) to it, or with `release` undoes that:
// `tail` gets `tail_value` and the run is freed. Copy after copy, so that the copies
// differ at most in this one change; the run lies in one FAT sector, so a copy's part
// lies in one or two blocks.
uint8_t write_run(const fat16_fs_struct* fs, uint16_t tail, uint16_t tail_value, uint16_t first,
                  uint16_t count, bool release) {
  uint8_t values[2 * kRunMax];
  for (uint16_t i = 0; i < count; ++i) {
    const uint16_t v = release          ? kFatFree
                       : i + 1u < count ? static_cast<uint16_t>(first + i + 1)
                                        : kFatLast;
    disk::put_le16(values + 2 * i, v);
  }
  uint8_t link[2];
  disk::put_le16(link, tail_value);
  for (uint8_t copy = 0; copy < fs->header.fat_copies; ++copy) {
    // The link goes before the release and after the claim: no copy ever links to a
    // cluster it holds free.
    if (release && tail != 0 && !write_copy_entries(fs, copy, tail, link, 1)) return 0;
    if (!write_copy_entries(fs, copy, first, values, count)) return 0;
    if (!release && tail != 0 && !write_copy_entries(fs, copy, tail, link, 1)) return 0;
  }
  return 1;
}

// Reads the entries `lo` .. `lo + n - 1` of FAT copy `copy` into `values`.
uint8_t read_copy_entries(const fat16_fs_struct* fs, uint8_t copy, uint16_t lo, uint8_t* values,
                          uint16_t n) {
  const uint32_t at = fs->header.fat_offset + copy * fs->header.fat_copy_size + 2u * lo;
  return fat16_device_read(fs, at, values, static_cast<uint16_t>(2u * n));
}

// In `values` (the entries from `lo` on), gives each entry of `mask` the cluster of the
// next one in `mask` above it, the highest `next`, or with `release` the free mark.
// Returns the lowest cluster of `mask`.
uint16_t fill_span(uint8_t* values, uint16_t lo, uint16_t n, uint32_t mask, uint16_t next,
                   bool release) {
  uint16_t link = next;
  for (uint16_t i = n; i-- > 0;) {
    if ((mask & (uint32_t{1} << i)) == 0) continue;
    disk::put_le16(values + 2 * i, release ? kFatFree : link);
    link = static_cast<uint16_t>(lo + i);
  }
  return link;
}

// Claims the free clusters of `lo` .. `lo + n - 1` (one FAT sector, at most kRunMax
// entries, the free ones as the first copy shows them), each linking to the next one
// claimed and the highest to `next`. Copy after copy, each in one write, so that the
// copies differ at most in this claim; on failure the claim is taken back from every
// copy. Returns the lowest cluster claimed, or 0.
uint16_t claim_span(const fat16_fs_struct* fs, uint16_t lo, uint16_t n, uint16_t next) {
  uint8_t values[2 * kRunMax];
  if (!read_copy_entries(fs, 0, lo, values, n)) return 0;
  uint32_t mask = 0;
  for (uint16_t i = 0; i < n; ++i)
    if (disk::get_le16(values + 2 * i) == kFatFree) mask |= uint32_t{1} << i;
  if (mask == 0) return 0;
  uint16_t head = 0;
  for (uint8_t copy = 0; copy < fs->header.fat_copies; ++copy) {
    if (copy != 0 && !read_copy_entries(fs, copy, lo, values, n)) break;
    head = fill_span(values, lo, n, mask, next, false);
    if (!write_copy_entries(fs, copy, lo, values, n)) {
      head = 0;
      break;
    }
    if (copy + 1u == fs->header.fat_copies) return head;
  }
  for (uint8_t copy = 0; copy < fs->header.fat_copies; ++copy) {
    if (!read_copy_entries(fs, copy, lo, values, n)) continue;
    fill_span(values, lo, n, mask, next, true);
    write_copy_entries(fs, copy, lo, values, n);
  }
  return 0;
}

}  // namespace

uint16_t fat16_append_clusters(fat16_fs_struct* fs, uint16_t cluster_num, uint16_t count) {
  if (fs == nullptr || count == 0) return 0;
  const uint16_t cluster_max = fat16_cluster_max(fs);
  // A chain to extend must be a real cluster: its entry is written at the end.
  if (cluster_num >= 2 && cluster_num >= cluster_max) return 0;
  const uint16_t cluster_end = fs->header.cluster_end;
  if (cluster_end <= 2) return 0;
  // The search starts where the last claim left off and wraps around once: every
  // cluster below the hint was in use when the hint was set, or has been released since
  // (which lowers the hint).
  uint16_t start = fs->free_hint;
  if (start < 2 || start >= cluster_end) start = 2;
  // First find the free cluster that ends the new chain, then claim backwards from it:
  // each claimed entry links to the part already claimed, so the chain is whole at every
  // step, and it runs in ascending order, which a sequential read follows through one FAT
  // block for many clusters.
  uint16_t last = 0;
  uint16_t to_find = count;
  uint32_t span = 0;
  for (uint16_t c = start; span < cluster_end - 2u && to_find != 0; ++span, c = following(fs, c)) {
    uint16_t v;
    if (!fat16_read_fat_entry(fs, c, &v)) return 0;
    if (v != kFatFree) continue;
    last = c;
    --to_find;
  }
  if (to_find != 0) return 0;  // the volume is full: nothing was claimed
  // Backwards from `last`, a span of at most one FAT sector and kRunMax entries at a
  // time, each claimed in all copies before the next.
  uint16_t cluster_next = kFatLast;
  uint16_t count_left = count;
  bool failed = false;
  uint16_t hi = last;
  uint32_t left_to_examine = span;
  while (count_left != 0 && left_to_examine != 0) {
    uint16_t lo = hi;
    uint16_t n_free = 0;
    for (;;) {
      uint16_t v;
      if (!fat16_read_fat_entry(fs, lo, &v)) {
        failed = true;
        break;
      }
      --left_to_examine;
      if (v == kFatFree) ++n_free;
      if (n_free == count_left || left_to_examine == 0 || lo == 2 ||
          !same_fat_sector(fs, static_cast<uint16_t>(lo - 1), hi) || hi - lo + 1u >= kRunMax)
        break;
      --lo;
    }
    if (failed) break;
    if (n_free != 0) {
      const uint16_t head = claim_span(fs, lo, static_cast<uint16_t>(hi - lo + 1), cluster_next);
      if (head == 0) {
        failed = true;
        break;
      }
      cluster_next = head;
      count_left = static_cast<uint16_t>(count_left - n_free);
    }
    hi = preceding(fs, lo);
  }
  if (cluster_next == kFatLast) cluster_next = 0;
  if (!failed && count_left == 0) {
    fs->free_hint = following(fs, last);
    if (cluster_num < 2 || fat16_write_fat_entry(fs, cluster_num, cluster_next))
      return cluster_next;
    fat16_write_fat_entry(fs, cluster_num, kFatLast);  // the old chain ends where it did
  }
  if (cluster_next != 0) fat16_free_clusters(fs, cluster_next);
  return 0;
}

uint16_t fat16_claim_run(fat16_fs_struct* fs, uint16_t tail, uint16_t count, uint16_t* run_last) {
  *run_last = 0;
  if (fs == nullptr || count == 0 || !fat16_cluster_valid(fs, tail)) return 0;
  const uint16_t cluster_end = fs->header.cluster_end;
  if (cluster_end <= 2) return 0;
  // The first free cluster from the hint on, wrapping around once, as for any claim.
  uint16_t c = fs->free_hint;
  if (c < 2 || c >= cluster_end) c = 2;
  uint16_t v = 1;
  for (uint32_t examined = 0; examined < cluster_end - 2u; ++examined, c = following(fs, c)) {
    if (!fat16_read_fat_entry(fs, c, &v)) return 0;
    if (v == kFatFree) break;
  }
  if (v != kFatFree) return 0;
  // Free clusters in a row behind it join the run, up to the end of its FAT sector.
  uint16_t n = 1;
  while (n < count && n < kRunMax && c + n < cluster_end &&
         same_fat_sector(fs, c, static_cast<uint16_t>(c + n)) &&
         fat16_read_fat_entry(fs, static_cast<uint16_t>(c + n), &v) && v == kFatFree)
    ++n;
  if (!write_run(fs, tail, c, c, n, false)) {
    // The claim may have reached some copies: the chain ends where it did in all.
    write_run(fs, tail, kFatLast, c, n, true);
    return 0;
  }
  *run_last = static_cast<uint16_t>(c + n - 1);
  fs->free_hint = following(fs, *run_last);
  return c;
}

uint8_t fat16_free_clusters(fat16_fs_struct* fs, uint16_t cluster_num) {
  return release_chain(fs, cluster_num, 0);
}

namespace {

// Releases the chain from `cluster_num` on. `keep` (when not 0) is a cluster that must
// survive: a chain that loops back to it ends there.
uint8_t release_chain(fat16_fs_struct* fs, uint16_t cluster_num, uint16_t keep) {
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
    if (n < fs->free_hint) fs->free_hint = n;
    if (broken) return 0;
    n = successor;
  }
  return n == 0 || n == keep ? 1 : 0;
}

}  // namespace

uint8_t fat16_terminate_clusters(fat16_fs_struct* fs, uint16_t cluster_num) {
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

uint16_t fat16_chain_length(const fat16_fs_struct* fs, uint16_t first) {
  if (!fat16_cluster_valid(fs, first)) return 0;
  const uint32_t cluster_max = fat16_cluster_max(fs);
  // Brent: the hare runs on; the tortoise jumps to it at every power of two. They meet
  // only in a loop, and then `lambda` is the loop's length.
  uint16_t tortoise = first;
  uint16_t hare = fat16_get_next_cluster(fs, first);
  uint32_t power = 1;
  uint32_t lambda = 1;
  uint32_t steps = 1;  // clusters from `first` to `hare`
  while (hare != 0 && hare != tortoise && steps <= cluster_max) {
    if (power == lambda) {
      tortoise = hare;
      power *= 2;
      lambda = 0;
    }
    hare = fat16_get_next_cluster(fs, hare);
    ++lambda;
    ++steps;
  }
  if (hare == 0) return static_cast<uint16_t>(steps);  // the chain ends: no loop
  if (hare != tortoise) return 0;                      // longer than the table: cannot be
  // The loop starts where two walkers `lambda` apart first meet.
  uint16_t behind = first;
  uint16_t ahead = first;
  for (uint32_t i = 0; i < lambda; ++i) ahead = fat16_get_next_cluster(fs, ahead);
  uint32_t mu = 0;
  while (behind != ahead && mu <= cluster_max) {
    behind = fat16_get_next_cluster(fs, behind);
    ahead = fat16_get_next_cluster(fs, ahead);
    ++mu;
  }
  const uint32_t distinct = mu + lambda;
  return distinct <= cluster_max ? static_cast<uint16_t>(distinct) : 0;
}

uint16_t fat16_read_run(const fat16_fs_struct* fs, uint16_t cluster, uint16_t* run_last) {
  *run_last = 0;
  if (!fat16_cluster_valid(fs, cluster)) return 0;
  // The row is followed within the FAT sector of `cluster`'s entry only: one sector of
  // the device, which its cache holds after the first entry.
  const uint32_t entries_per_sector = fs->header.sector_size / disk::fat::kEntrySize;
  const uint32_t sector_end = (cluster / entries_per_sector + 1) * entries_per_sector;
  uint16_t c = cluster;
  uint16_t v;
  for (;;) {
    if (!fat16_read_fat_entry(fs, c, &v)) return 0;
    if (v != c + 1u || v >= sector_end || !fat16_cluster_valid(fs, v)) break;
    c = v;
  }
  *run_last = c;
  return fat16_cluster_valid(fs, v) ? v : 0;
}
