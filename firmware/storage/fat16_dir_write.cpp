// FAT16 directory writing: entry groups with long names, file creation and deletion.
#include <cstring>

#include "storage/fat16_internal.h"

namespace {

constexpr uint8_t kLfnLastMark = 0x40;
constexpr uint16_t kLfnPieceChars = 13;
constexpr uint16_t kLfnSlotsMax = 3;  // pieces of a name of up to 31 characters
constexpr uint16_t kGroupSlotsMax = 64;
constexpr uint8_t kLfnCharOffsets[kLfnPieceChars] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr uint32_t kClearPiece = 64;
constexpr uint8_t kShortNameE5 = 0x05;  // stands for a first byte 0xE5 of a short name

bool slot_free(const uint8_t* slot) {
  return slot[0] == FAT16_SLOT_FREE || slot[0] == FAT16_SLOT_DELETED;
}
bool slot_lfn(const uint8_t* slot) { return slot[11] == FAT16_ATTRIB_LFN; }

size_t name_length(const fat16_dir_entry_struct* entry) {
  size_t length = 0;
  while (length < FAT16_NAME_MAX && entry->long_name[length] != '\0') ++length;
  return length;
}

uint16_t lfn_count_for(size_t length) {
  return static_cast<uint16_t>((length + 12) / kLfnPieceChars);
}

// The 8.3 name: base and extension as given (no case change), the last dot splitting
// them; a base longer than 8 keeps 6 bytes and the low byte of the first cluster in hex.
void make_short_name(const fat16_dir_entry_struct* entry, uint8_t name[11]) {
  std::memset(name, ' ', 11);
  const size_t length = name_length(entry);
  const char* text = entry->long_name;
  size_t base_length = length;
  for (size_t i = length; i > 0; --i) {
    if (text[i - 1] == '.') {
      base_length = i - 1;
      for (size_t j = 0; j < 3 && i + j < length; ++j)
        name[8 + j] = static_cast<uint8_t>(text[i + j]);
      break;
    }
  }
  std::memcpy(name, text, base_length < 8 ? base_length : 8);
  if (base_length > 8) {
    name[6] = static_cast<uint8_t>(kHexDigits[(entry->cluster >> 4) & 0x0F]);
    name[7] = static_cast<uint8_t>(kHexDigits[entry->cluster & 0x0F]);
  }
  // A space or a dot inside a short name makes it invalid to other systems (file system
  // checkers rename such entries): they become '_'. Spaces that pad stay.
  const size_t base_end = base_length < 8 ? base_length : 8;
  for (size_t i = 0; i < 11; ++i) {
    const bool padding = (i >= base_end && i < 8) ||
                         (i >= 8 && (base_length >= length || i - 8 >= length - base_length - 1));
    if (!padding && (name[i] == ' ' || name[i] == '.')) name[i] = '_';
  }
  // A first byte 0xE5 marks a deleted slot; the byte itself is stored as 0x05.
  if (name[0] == FAT16_SLOT_DELETED) name[0] = kShortNameE5;
}

uint8_t short_name_checksum(const uint8_t name[11]) {
  uint8_t sum = name[0];
  for (uint8_t i = 1; i < 11; ++i)
    sum = static_cast<uint8_t>(((sum & 1) << 7 | sum >> 1) + name[i]);
  return sum;
}

void put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put_le32(uint8_t* p, uint32_t v) {
  put_le16(p, static_cast<uint16_t>(v));
  put_le16(p + 2, static_cast<uint16_t>(v >> 16));
}

// The device offsets of `count` consecutive slots of a directory from `first` on,
// following a sub-directory's chain. 0 when the directory ends before.
uint8_t group_offsets(const fat16_fs_struct* fs, uint32_t first, uint16_t count,
                      uint32_t* offsets) {
  uint32_t offset = first;
  for (uint16_t i = 0; i < count; ++i) {
    if (offset == 0) return 0;
    offsets[i] = offset;
    if (i + 1 < count) offset = fat16_next_slot(fs, offset);
  }
  return 1;
}

// Writes the group of `entry` at `offsets`: the short entry first, then the long-name
// pieces from the highest down.
uint8_t write_group(const fat16_fs_struct* fs, const fat16_dir_entry_struct* entry,
                    const uint32_t* offsets, uint16_t lfn_count, const uint8_t short_name[11]) {
  uint8_t slot[FAT16_SLOT_SIZE];
  std::memset(slot, 0, sizeof slot);
  std::memcpy(slot, short_name, 11);
  slot[11] = entry->attributes;
  put_le16(slot + 26, entry->cluster);
  put_le32(slot + 28, entry->file_size);
  if (!fs->partition->device_write(offsets[lfn_count], slot, sizeof slot)) return 0;

  const uint8_t checksum = short_name_checksum(slot);
  const size_t length = name_length(entry);
  for (uint16_t k = lfn_count; k >= 1; --k) {
    std::memset(slot, 0, sizeof slot);
    slot[0] = static_cast<uint8_t>(k | (k == lfn_count ? kLfnLastMark : 0));
    slot[11] = FAT16_ATTRIB_LFN;
    slot[13] = checksum;
    const size_t piece = (k - 1u) * kLfnPieceChars;
    for (uint16_t i = 0; i < kLfnPieceChars; ++i) {
      uint16_t unit;
      if (piece + i < length) {
        unit = static_cast<uint8_t>(entry->long_name[piece + i]);
      } else {
        unit = piece + i == length ? 0x0000 : 0xFFFF;
      }
      put_le16(slot + kLfnCharOffsets[i], unit);
    }
    fs->partition->device_write(offsets[lfn_count - k], slot, sizeof slot);  // failure ignored
  }
  return 1;
}

// 1 when the slots at `offsets` hold exactly the shape write_group writes for
// `lfn_count` pieces: the pieces from the highest (with its mark) down, then a short entry.
uint8_t group_has_shape(const fat16_fs_struct* fs, const uint32_t* offsets, uint16_t lfn_count) {
  uint8_t slot[FAT16_SLOT_SIZE];
  for (uint16_t i = 0; i <= lfn_count; ++i) {
    if (!fs->partition->device_read(offsets[i], slot, sizeof slot)) return 0;
    if (slot_free(slot)) return 0;
    if (i == lfn_count) return slot_lfn(slot) ? 0 : 1;
    const uint8_t ordinal = static_cast<uint8_t>((lfn_count - i) | (i == 0 ? kLfnLastMark : 0));
    if (!slot_lfn(slot) || slot[0] != ordinal) return 0;
  }
  return 0;
}

struct ShortNameSearch {
  const uint8_t* name;
  bool found;
};

uint8_t find_short_name_callback(uint8_t* buffer, uint32_t, void* p) {
  auto* search = static_cast<ShortNameSearch*>(p);
  if (slot_free(buffer) || slot_lfn(buffer) || std::memcmp(buffer, search->name, 11) != 0) return 1;
  search->found = true;
  return 0;
}

// The short name for a new entry of the directory that begins at `dir_cluster`: the
// usual one, or, when another entry of the directory has it, the same with other digits
// in bytes 6 and 7, so that no two entries share a short name.
uint8_t unique_short_name(const fat16_fs_struct* fs, uint16_t dir_cluster,
                          const fat16_dir_entry_struct* entry, uint8_t name[11]) {
  make_short_name(entry, name);
  for (uint16_t variant = 0; variant <= 0x100; ++variant) {
    ShortNameSearch search{name, false};
    if (!fat16_scan_dir(fs, dir_cluster, find_short_name_callback, &search)) return 0;
    if (!search.found) return 1;
    if (variant == 0x100) break;
    for (uint8_t i = 0; i < 6; ++i) {
      if (name[i] == ' ') name[i] = '~';  // no space may stand inside a base
    }
    name[6] = static_cast<uint8_t>(kHexDigits[variant >> 4]);
    name[7] = static_cast<uint8_t>(kHexDigits[variant & 0x0F]);
  }
  return 0;
}

// Stops at the first slot of a directory that is an entry other than "." and "..".
uint8_t find_real_entry_callback(uint8_t* buffer, uint32_t, void* p) {
  if (slot_free(buffer) || slot_lfn(buffer)) return 1;
  if (std::memcmp(buffer, ".          ", 11) == 0 || std::memcmp(buffer, "..         ", 11) == 0)
    return 1;
  *static_cast<bool*>(p) = true;
  return 0;
}

uint8_t clear_cluster(const fat16_fs_struct* fs, uint16_t cluster) {
  const uint8_t zeros[kClearPiece] = {};
  const uint32_t start = fat16_cluster_offset(fs, cluster);
  const uint32_t size = fs->header.cluster_size;  // a multiple of 32, not always of 64
  for (uint32_t done = 0; done < size; done += kClearPiece) {
    const uint16_t piece =
        static_cast<uint16_t>(size - done < kClearPiece ? size - done : kClearPiece);
    if (!fs->partition->device_write(start + done, zeros, piece)) return 0;
  }
  return 1;
}

// Claims a cleared cluster and hangs it behind `last`. Its first byte, or 0.
uint32_t grow_directory(const fat16_fs_struct* fs, uint16_t last) {
  const uint16_t added = fat16_append_clusters(fs, 0, 1);
  if (added == 0) return 0;
  if (!clear_cluster(fs, added)) {
    fat16_free_clusters(fs, added);
    return 0;
  }
  if (!fat16_write_fat_entry(fs, last, added)) {
    // The link may have reached some copies: the directory ends where it did in all.
    fat16_write_fat_entry(fs, last, 0xFFFF);
    fat16_free_clusters(fs, added);
    return 0;
  }
  return fat16_cluster_offset(fs, added);
}

// Looks for `needed` free slots in a row in [offset, offset_to), one byte read per slot.
// 1 with the run's start in `place`, 0 with `place` 0 when there is none; 0 with `failed`
// set on a read failure.
uint8_t find_free_run(const fat16_fs_struct* fs, uint32_t offset, uint32_t offset_to,
                      uint32_t needed, uint32_t* place, bool* failed) {
  uint32_t run_start = offset;
  uint32_t run = 0;
  *place = 0;
  for (; offset + FAT16_SLOT_SIZE <= offset_to; offset += FAT16_SLOT_SIZE) {
    uint8_t first;
    if (!fs->partition->device_read(offset, &first, 1)) {
      *failed = true;
      return 0;
    }
    if (first == FAT16_SLOT_FREE || first == FAT16_SLOT_DELETED) {
      if (++run == needed) {
        *place = run_start;
        return 1;
      }
    } else {
      run_start = offset + FAT16_SLOT_SIZE;
      run = 0;
    }
  }
  return 0;
}

// Other systems take a slot whose first byte is 0x00 as the end of the directory. When a
// group goes behind such slots (the too short free tail of an earlier cluster), they are
// marked deleted instead, so the new group stays visible. Walks the clusters from
// `first` up to the one that holds `place`.
void seal_free_tails(const fat16_fs_struct* fs, uint16_t first, uint32_t place) {
  const uint16_t cluster_max = fat16_cluster_max(fs);
  const uint8_t deleted = FAT16_SLOT_DELETED;
  fat16_chain_walk walk;
  for (uint16_t cluster = first; cluster != 0 && walk.step(cluster, cluster_max);
       cluster = fat16_get_next_cluster(fs, cluster)) {
    const uint32_t start = fat16_cluster_offset(fs, cluster);
    if (place >= start && place < start + fs->header.cluster_size) return;
    for (uint32_t offset = start; offset < start + fs->header.cluster_size;
         offset += FAT16_SLOT_SIZE) {
      uint8_t head;
      if (!fs->partition->device_read(offset, &head, 1)) return;
      if (head == FAT16_SLOT_FREE) fs->partition->device_write(offset, &deleted, 1);
    }
  }
}

}  // namespace

uint8_t fat16_write_dir_entry(const fat16_fs_struct* fs, const fat16_dir_entry_struct* dir_entry) {
  if (fs == nullptr || dir_entry == nullptr || dir_entry->entry_offset == 0) return 0;
  // The group must still be this entry's: a handle kept across a deletion must not
  // write over whatever entry took the slots since.
  fat16_dir_entry_struct on_card;
  std::memset(&on_card, 0, sizeof on_card);
  uint32_t short_offset = 0;
  if (!fat16_decode_group(fs, dir_entry->entry_offset, &on_card, &short_offset)) return 0;
  if (std::strncmp(on_card.long_name, dir_entry->long_name, sizeof on_card.long_name) != 0)
    return 0;

  const uint16_t lfn_count = lfn_count_for(name_length(dir_entry));
  uint32_t offsets[kLfnSlotsMax + 1];
  uint8_t short_name[11];
  if (group_offsets(fs, dir_entry->entry_offset, lfn_count + 1, offsets) &&
      group_has_shape(fs, offsets, lfn_count) &&
      fs->partition->device_read(offsets[lfn_count], short_name, sizeof short_name))
    return write_group(fs, dir_entry, offsets, lfn_count, short_name);  // keeps its short name

  // Another shape (a short entry alone, a longer name, other pieces): only the first
  // cluster and the size of the group's own short entry change.
  uint8_t fields[6];
  put_le16(fields, dir_entry->cluster);
  put_le32(fields + 2, dir_entry->file_size);
  return fs->partition->device_write(short_offset + 26, fields, sizeof fields);
}

uint8_t fat16_write_new_dir_entry(const fat16_fs_struct* fs, uint16_t dir_cluster,
                                  const fat16_dir_entry_struct* dir_entry) {
  if (fs == nullptr || dir_entry == nullptr || dir_entry->entry_offset == 0) return 0;
  const uint16_t lfn_count = lfn_count_for(name_length(dir_entry));
  uint32_t offsets[kLfnSlotsMax + 1];
  if (!group_offsets(fs, dir_entry->entry_offset, lfn_count + 1, offsets)) return 0;
  for (uint16_t i = 0; i <= lfn_count; ++i) {  // a new group goes to free slots only
    uint8_t first;
    if (!fs->partition->device_read(offsets[i], &first, 1)) return 0;
    if (first != FAT16_SLOT_FREE && first != FAT16_SLOT_DELETED) return 0;
  }
  uint8_t short_name[11];
  if (!unique_short_name(fs, dir_cluster, dir_entry, short_name)) return 0;
  return write_group(fs, dir_entry, offsets, lfn_count, short_name);
}

uint8_t fat16_create_file(fat16_dir_struct* parent, const char* file,
                          fat16_dir_entry_struct* dir_entry) {
  if (parent == nullptr || file == nullptr || dir_entry == nullptr || file[0] == '\0') return 0;
  const fat16_fs_struct* fs = parent->fs;
  if (fs == nullptr) return 0;
  const size_t length = std::strlen(file);
  while (fat16_read_dir(parent, dir_entry)) {
    if (fat16_name_matches(dir_entry->long_name, file, length)) {
      fat16_reset_dir(parent);
      return 1;
    }
  }

  std::memset(dir_entry, 0, sizeof *dir_entry);
  std::memcpy(dir_entry->long_name, file, length < FAT16_NAME_MAX ? length : FAT16_NAME_MAX);
  const uint32_t group_slots = lfn_count_for(name_length(dir_entry)) + 1u;
  const fat16_header_struct& h = fs->header;
  const uint16_t dir_cluster = parent->dir_entry.cluster;
  const uint32_t region_slots =
      dir_cluster == 0 ? h.root_dir_size / FAT16_SLOT_SIZE : h.cluster_size / FAT16_SLOT_SIZE;
  // One slot more than the group for names whose length is a multiple of 13, and more
  // for names cut to 31 characters; never more than a region holds.
  size_t wanted = length / kLfnPieceChars + 2;
  if (wanted > region_slots) wanted = region_slots;
  uint32_t needed = static_cast<uint32_t>(wanted);
  if (needed < group_slots) needed = group_slots;
  if (group_slots > region_slots) return 0;

  uint32_t place = 0;
  bool failed = false;
  if (dir_cluster == 0) {
    find_free_run(fs, h.root_dir_offset, h.root_dir_offset + h.root_dir_size, needed, &place,
                  &failed);
    if (place == 0) return 0;
  } else {
    if (!fat16_cluster_valid(fs, dir_cluster)) return 0;
    const uint16_t cluster_max = fat16_cluster_max(fs);
    uint16_t cluster = dir_cluster;
    fat16_chain_walk walk;
    for (;;) {
      if (!walk.step(cluster, cluster_max)) return 0;  // the chain loops
      const uint32_t start = fat16_cluster_offset(fs, cluster);
      if (find_free_run(fs, start, start + h.cluster_size, needed, &place, &failed)) break;
      if (failed) return 0;
      const uint16_t next = fat16_get_next_cluster(fs, cluster);
      if (next == 0) {
        place = grow_directory(fs, cluster);
        break;
      }
      cluster = next;
    }
  }
  if (failed || place == 0) return 0;
  if (dir_cluster != 0) seal_free_tails(fs, dir_cluster, place);
  dir_entry->entry_offset = place;
  return fat16_write_new_dir_entry(fs, dir_cluster, dir_entry);
}

uint8_t fat16_delete_file(fat16_fs_struct* fs, fat16_dir_entry_struct* dir_entry) {
  if (fs == nullptr || dir_entry == nullptr || dir_entry->entry_offset == 0) return 0;

  // The group must still be this entry: a stale or repeated delete must not remove
  // another file, nor release a chain twice.
  fat16_dir_entry_struct on_card;
  std::memset(&on_card, 0, sizeof on_card);
  uint32_t short_offset = 0;
  if (!fat16_decode_group(fs, dir_entry->entry_offset, &on_card, &short_offset)) return 0;
  if (std::strncmp(on_card.long_name, dir_entry->long_name, sizeof on_card.long_name) != 0)
    return 0;
  if (std::strcmp(on_card.long_name, ".") == 0 || std::strcmp(on_card.long_name, "..") == 0)
    return 0;
  if ((on_card.attributes & FAT16_ATTRIB_DIR) && fat16_cluster_valid(fs, on_card.cluster)) {
    bool holds_entries = false;
    if (!fat16_scan_dir(fs, on_card.cluster, find_real_entry_callback, &holds_entries)) return 0;
    if (holds_entries) return 0;
  }

  uint32_t offset = dir_entry->entry_offset;
  for (uint16_t i = 0; i < kGroupSlotsMax && offset != 0; ++i) {
    uint8_t head[12];
    if (!fs->partition->device_read(offset, head, sizeof head)) return 0;
    head[0] = FAT16_SLOT_DELETED;
    if (!fs->partition->device_write(offset, head, sizeof head)) return 0;
    if (offset == short_offset) break;
    offset = fat16_next_slot(fs, offset);
  }
  if (on_card.cluster == 0) return 1;
  return fat16_free_clusters(fs, on_card.cluster);
}
