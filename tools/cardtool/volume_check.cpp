/*
 * Checks the FATs, directory tree and cluster chains of an open FAT16 volume, and writes
 * corrections back. scan reads the FAT copies, walks the tree from the root, claims clusters for
 * the first entry that reaches them and counts used clusters left unclaimed as lost. It changes
 * nothing on the device: problems become sentences in findings_, while corrections wait in mended_
 * (a second FAT), in the nodes' new_start and new_size, and in copy_differs_. Chains are followed
 * in fat_, which keeps the first copy as read. repair writes the corrections, so it needs a
 * completed scan.
 */
#include "volume_check.h"

#include <algorithm>
#include <cstdio>

#include "storage/disk_codec.h"

namespace cardtool {
namespace {

namespace dir = disk::dir;
namespace fat = disk::fat;

// Bytes per device call: the callbacks take 16-bit lengths.
constexpr uint32_t kPiece = 32768;

std::string hex16(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(value));
  return text;
}

// The 8.3 name of a short entry as "NAME.EXT" (no dot without an extension).
std::string short_name(const uint8_t* slot) {
  auto trimmed = [slot](uint32_t from, uint32_t length) {
    std::string part(reinterpret_cast<const char*>(slot + from), length);
    while (!part.empty() && part.back() == ' ') part.pop_back();
    return part;
  };
  std::string name = trimmed(dir::kName, dir::kBaseLength);
  // The byte 0xE5 marks a deleted slot, so a name that really begins with it is stored with a
  // substitute, undone here.
  if (!name.empty() && static_cast<uint8_t>(name[0]) == dir::kKanjiE5) name[0] = '\xE5';
  const std::string extension = trimmed(dir::kExtension, dir::kExtensionLength);
  return extension.empty() ? name : name + "." + extension;
}

// Moves `length` bytes at `offset` to or from the device by `move` (a read or a write) in
// pieces of 16-bit lengths; false with the reason when a piece fails.
template <typename Bytes, typename Move>
bool in_pieces(Move move, uint32_t offset, Bytes* bytes, uint32_t length, const char* what,
               std::string& error) {
  // 70000 bytes go as 32768, 32768 and 4464. The error names the start of the piece that failed;
  // earlier pieces have already been moved.
  for (uint32_t done = 0; done < length;) {
    const uint32_t n = std::min(kPiece, length - done);
    if (move(offset + done, bytes + done, static_cast<uint16_t>(n)) == 0) {
      error = std::string("cannot ") + what + " the card at byte " + std::to_string(offset + done);
      return false;
    }
    done += n;
  }
  return true;
}

}  // namespace

std::string plural(uint64_t count, const std::string& noun, const std::string& nouns) {
  return std::to_string(count) + " " + (count == 1 ? noun : nouns.empty() ? noun + "s" : nouns);
}

// The clusters in use are counted in mended_, so the figure is the one that holds once the
// corrections are written.
std::string VolumeCheck::summary() const {
  return plural(files_, "file") + ", " + plural(directories_, "directory", "directories") + ", " +
         std::to_string(clusters_in_use_) + " of " + plural(cluster_count(), "cluster") + " in use";
}

bool VolumeCheck::read(uint32_t offset, uint8_t* out, uint32_t length, std::string& error) const {
  const partition_struct* partition = fs_.partition;
  auto device_read = [partition](uint32_t at, uint8_t* bytes, uint16_t n) {
    return partition_device_read(partition, at, bytes, n);
  };
  return in_pieces(device_read, offset, out, length, "read", error);
}

bool VolumeCheck::write(uint32_t offset, const uint8_t* in, uint32_t length,
                        std::string& error) const {
  const partition_struct* partition = fs_.partition;
  auto device_write = [partition](uint32_t at, const uint8_t* bytes, uint16_t n) {
    return partition_device_write(partition, at, bytes, n);
  };
  return in_pieces(device_write, offset, in, length, "write", error);
}

uint32_t VolumeCheck::cluster_offset(uint16_t cluster) const {
  // Data clusters are numbered from 2: with clusters of 2048 bytes, cluster 5 lies 6144 bytes
  // after cluster_zero_offset. A number below 2 would wrap, so callers pass only numbers that
  // follow_chain has checked.
  return fs_.header.cluster_zero_offset + (uint32_t{cluster} - 2) * fs_.header.cluster_size;
}

bool VolumeCheck::scan(std::string& error) {
  findings_.clear();
  nodes_.clear();
  files_ = directories_ = clusters_in_use_ = 0;
  if (!read_fats(error)) return false;
  owner_.assign(entries_, 0);
  // The root has no directory slot. Its start and size never differ from their new values, so
  // repair never writes to its slot offset of 0.
  nodes_.push_back(Node{"/", 0, 0, 0, true, 0, 0});
  // Directories add their entries to the list as they are read.
  for (size_t id = 0; id < nodes_.size(); ++id) {
    if (nodes_[id].directory) {
      if (!walk_directory(id, error)) return false;
    } else {
      check_size(id, follow_chain(id));
    }
  }
  // Must wait until the whole tree is walked: before that, an unclaimed cluster may still belong
  // to an entry not yet reached.
  find_lost_clusters();
  for (uint32_t c = 2; c < entries_; ++c) {
    if (mended_[c] != fat::kFree && mended_[c] != fat::kBad) ++clusters_in_use_;
  }
  return true;
}

bool VolumeCheck::read_fats(std::string& error) {
  const fat16_header_struct& h = fs_.header;
  entries_ = h.fat_size / fat::kEntrySize;
  std::vector<uint8_t> bytes(h.fat_size);
  fat_.assign(entries_, 0);
  copy_differs_.assign(h.fat_copies, false);
  for (uint32_t copy = 0; copy < h.fat_copies; ++copy) {
    if (!read(h.fat_offset + copy * h.fat_copy_size, bytes.data(), h.fat_size, error)) return false;
    uint32_t differing = 0;
    for (uint32_t c = 0; c < entries_; ++c) {
      const uint16_t entry = disk::get_le16(&bytes[c * fat::kEntrySize]);
      if (copy == 0) fat_[c] = entry;
      // The first copy has just filled fat_, so it never differs from itself; later copies are
      // compared with it.
      if (entry != fat_[c]) ++differing;
    }
    if (differing != 0) {
      copy_differs_[copy] = true;
      findings_.push_back("FAT copy " + std::to_string(copy + 1) + " of " +
                          std::to_string(h.fat_copies) + " differs from the first in " +
                          plural(differing, "entry", "entries"));
    }
  }
  mended_ = fat_;
  return true;
}

bool VolumeCheck::walk_directory(size_t id, std::string& error) {
  const fat16_header_struct& h = fs_.header;
  if (id != 0) ++directories_;
  bool ended = false;
  if (id == 0) {
    std::vector<uint8_t> bytes(h.root_dir_size);
    if (!read(h.root_dir_offset, bytes.data(), h.root_dir_size, error)) return false;
    // The root is one fixed area without a cluster chain, read in one go, so nothing is left to
    // skip when its entries end.
    add_entries(bytes, h.root_dir_offset, id, ended);
    return true;
  }
  std::vector<uint8_t> bytes(h.cluster_size);
  // The whole chain is followed and claimed before its first cluster is read, so clusters behind
  // the end of the entries still belong to the directory and are not taken for lost.
  for (const uint16_t cluster : follow_chain(id)) {
    if (!read(cluster_offset(cluster), bytes.data(), h.cluster_size, error)) return false;
    add_entries(bytes, cluster_offset(cluster), id, ended);
    if (ended) break;
  }
  return true;
}

void VolumeCheck::add_entries(const std::vector<uint8_t>& bytes, uint32_t offset, size_t parent,
                              bool& ended) {
  for (uint32_t at = 0; at + dir::kSlotSize <= bytes.size(); at += dir::kSlotSize) {
    const uint8_t* slot = &bytes[at];
    if (slot[0] == dir::kFree) {
      ended = true;  // no entry follows a slot never used
      return;
    }
    const uint8_t attributes = slot[dir::kAttributes];
    // The "." and ".." entries point back to directories already in the tree; following them would
    // report shared clusters.
    if (slot[0] == dir::kDeleted || attributes == FAT16_ATTRIB_LFN || slot[0] == '.') continue;
    const bool directory = (attributes & FAT16_ATTRIB_DIR) != 0;
    if ((attributes & FAT16_ATTRIB_VOLUME) != 0 && !directory) continue;  // the label
    const std::string& above = nodes_[parent].path;
    const uint16_t start = disk::get_le16(slot + dir::kCluster);
    const uint32_t size = disk::get_le32(slot + dir::kSize);
    // The node is complete before the list grows, as growing may invalidate the reference to the
    // parent's path.
    nodes_.push_back(Node{(above == "/" ? above : above + "/") + short_name(slot), offset + at,
                          start, size, directory, start, size});
    if (!directory) ++files_;
  }
}

std::vector<uint16_t> VolumeCheck::follow_chain(size_t id) {
  std::vector<uint16_t> chain;
  const Node& node = nodes_[id];
  if (node.start == 0) return chain;
  if (!is_data_cluster(node.start)) {
    findings_.push_back(node.path + ": the first cluster " + std::to_string(node.start) +
                        " is out of range");
    nodes_[id].new_start = 0;
    return chain;
  }
  // Owners are stored as id + 1, because 0 means unclaimed.
  const uint32_t own = static_cast<uint32_t>(id) + 1;
  // Ends for any FAT contents, since each pass claims an unclaimed cluster or stops. If one file
  // holds 5, 6, 7 and a later one runs 9 to 6, the later one claims 9, finds 6 taken and is cut to
  // 9 alone.
  for (uint16_t cluster = node.start;;) {
    if (owner_[cluster] != 0) {
      findings_.push_back(owner_[cluster] == own
                              ? node.path + ": the cluster chain loops back to cluster " +
                                    std::to_string(cluster)
                              : node.path + ": shares cluster " + std::to_string(cluster) +
                                    " with " + nodes_[owner_[cluster] - 1].path);
      end_chain(id, chain);
      break;
    }
    const uint16_t next = fat_[cluster];
    // A cluster marked free or bad is not claimed: the chain is cut before it, and its own entry
    // stays as it is.
    if (next == fat::kFree || next == fat::kBad) {
      findings_.push_back(node.path + ": the cluster chain runs into " +
                          (next == fat::kFree ? "free" : "bad") + " cluster " +
                          std::to_string(cluster));
      end_chain(id, chain);
      break;
    }
    owner_[cluster] = own;
    chain.push_back(cluster);
    if (next >= fat::kLastFirst) break;
    if (!is_data_cluster(next)) {
      findings_.push_back(node.path + ": cluster " + std::to_string(cluster) +
                          " points out of range (" + hex16(next) + ")");
      // Here the cluster itself is good and stays in the chain; only its link is replaced by an
      // end mark.
      mended_[cluster] = fat::kLast;
      break;
    }
    cluster = next;
  }
  return chain;
}

void VolumeCheck::end_chain(size_t id, const std::vector<uint16_t>& chain) {
  // With no cluster kept there is no FAT entry to end, so the directory entry loses its start
  // cluster instead.
  if (chain.empty()) {
    nodes_[id].new_start = 0;
  } else {
    mended_[chain.back()] = fat::kLast;
  }
}

void VolumeCheck::check_size(size_t id, const std::vector<uint16_t>& chain) {
  Node& node = nodes_[id];
  const uint32_t cluster_size = fs_.header.cluster_size;
  // Rounded up, in 64 bits because a size near 4 GiB would overflow. With clusters of 2048 bytes,
  // 5000 bytes need 3: a chain of 5 is ended at its third cluster and the other two are freed,
  // while a chain of 2 cuts the size to 4096.
  const uint64_t needed = (uint64_t{node.size} + cluster_size - 1) / cluster_size;
  if (chain.size() > needed) {
    findings_.push_back(node.path + ": the cluster chain holds " + plural(chain.size(), "cluster") +
                        ", more than its " + plural(node.size, "byte") + " need");
    if (needed == 0) {
      node.new_start = 0;
    } else {
      mended_[chain[needed - 1]] = fat::kLast;
    }
    for (size_t i = needed; i < chain.size(); ++i) mended_[chain[i]] = fat::kFree;
  } else if (chain.size() < needed) {
    const uint32_t held = static_cast<uint32_t>(chain.size()) * cluster_size;
    findings_.push_back(node.path + ": " + plural(node.size, "byte") + ", more than its " +
                        plural(chain.size(), "cluster") + " hold (" + plural(held, "byte") + ")");
    node.new_size = held;
  }
}

void VolumeCheck::find_lost_clusters() {
  auto lost = [this](uint32_t c) {
    // The range test comes first because lost is also asked about FAT links, which may be end
    // marks or other values that must not index owner_.
    return is_data_cluster(c) && owner_[c] == 0 && fat_[c] != fat::kFree && fat_[c] != fat::kBad;
  };
  // A lost chain starts at a lost cluster that no other lost cluster points to.
  std::vector<bool> pointed_to(entries_, false);
  // If 20 links to 21, 21 to 22, and 30 stands alone, all four lost, then 21 and 22 are pointed
  // to, which leaves 20 and 30 as the starts of 2 chains.
  for (uint32_t c = 2; c < entries_; ++c) {
    if (lost(c) && lost(fat_[c])) pointed_to[fat_[c]] = true;
  }
  uint32_t clusters = 0;
  uint32_t chains = 0;
  for (uint32_t c = 2; c < entries_; ++c) {
    if (!lost(c)) continue;
    ++clusters;
    if (!pointed_to[c]) ++chains;
    mended_[c] = fat::kFree;
  }
  if (clusters == 0) return;
  chains = std::max(chains, 1u);  // a chain that loops on itself has no start
  findings_.push_back(plural(clusters, "lost cluster") + " (" +
                      plural(uint64_t{clusters} * fs_.header.cluster_size, "byte") + ") in " +
                      plural(chains, "chain"));
}

// Stops at the first failed write, and what was written before it stays on the device. fat_ and
// findings_ are not updated, so only a new scan shows the result.
bool VolumeCheck::repair(std::string& error) {
  const fat16_header_struct& h = fs_.header;
  for (const Node& node : nodes_) {
    if (node.new_start == node.start && node.new_size == node.size) continue;
    // Start cluster and size are neighbours at the end of the slot, so one write covers both and
    // leaves the name, attributes and times alone.
    uint8_t fields[dir::kSlotSize - dir::kCluster];
    disk::put_le16(fields, node.new_start);
    disk::put_le32(fields + (dir::kSize - dir::kCluster), node.new_size);
    if (!write(node.slot_offset + dir::kCluster, fields, sizeof fields, error)) return false;
  }
  std::vector<uint8_t> bytes(h.fat_size);
  for (uint32_t c = 0; c < entries_; ++c) disk::put_le16(&bytes[c * fat::kEntrySize], mended_[c]);
  const bool first_changed = mended_ != fat_;
  for (uint32_t copy = 0; copy < h.fat_copies; ++copy) {
    // A change to the first FAT goes to every copy. Otherwise only the copies that differed are
    // overwritten with the first one's entries.
    if (!first_changed && !copy_differs_[copy]) continue;
    if (!write(h.fat_offset + copy * h.fat_copy_size, bytes.data(), h.fat_size, error))
      return false;
  }
  return true;
}

}  // namespace cardtool
