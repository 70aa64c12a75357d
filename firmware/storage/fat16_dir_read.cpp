// FAT16 directory reading: slots and long names, directory handles, path lookup.
//
// A directory is never loaded whole: one scan over its 32-byte slots locates the entry
// with a given index, and a second walk decodes just that entry's group of slots.
#include <cstdlib>
#include <cstring>

#include "storage/fat16_internal.h"

namespace {

constexpr uint16_t kScanChunk = 0xFFE0;  // whole slots within the interval read's 16 bits
constexpr uint8_t kLfnLastMark = 0x40;
constexpr uint8_t kLfnOrdinalMask = 0x3F;
constexpr uint16_t kGroupSlotsMax = 64;  // 63 long-name pieces and the short entry
constexpr uint16_t kLfnPieceChars = 13;
constexpr uint8_t kLfnCharOffsets[kLfnPieceChars] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
constexpr size_t kComponentMax = 255;  // a longer path component finds nothing

bool slot_free(const uint8_t* slot) {
  return slot[0] == FAT16_SLOT_FREE || slot[0] == FAT16_SLOT_DELETED;
}
bool slot_lfn(const uint8_t* slot) { return slot[11] == FAT16_ATTRIB_LFN; }

// Hands every slot of a scan to the caller's callback and remembers whether it stopped,
// so that a scan made of several interval reads ends where the callback said.
struct ScanState {
  device_read_callback_t callback;
  void* p;
  bool stopped;
};

uint8_t scan_trampoline(uint8_t* buffer, uint32_t offset, void* p) {
  auto* scan = static_cast<ScanState*>(p);
  if (scan->callback(buffer, offset, scan->p)) return 1;
  scan->stopped = true;
  return 0;
}

uint8_t scan_region(const fat16_fs_struct* fs, uint32_t offset, uint32_t length, ScanState* scan) {
  uint8_t buffer[FAT16_SLOT_SIZE];
  while (length >= FAT16_SLOT_SIZE && !scan->stopped) {
    const uint16_t chunk = length < kScanChunk ? static_cast<uint16_t>(length) : kScanChunk;
    if (!fs->partition->device_read_interval(offset, buffer, FAT16_SLOT_SIZE, chunk,
                                             scan_trampoline, scan))
      return 0;
    offset += chunk;
    length -= chunk;
  }
  return 1;
}

bool entry_is_dir(const fat16_dir_entry_struct* entry) {
  return (entry->attributes & FAT16_ATTRIB_DIR) != 0;
}

void make_root_entry(fat16_dir_entry_struct* entry) {
  std::memset(entry, 0, sizeof *entry);
  entry->attributes = FAT16_ATTRIB_DIR;
}

uint8_t read_dir_entry(const fat16_fs_struct* fs, uint16_t dir_cluster, uint16_t entry_num,
                       fat16_dir_entry_struct* dir_entry) {
  fat16_read_callback_arg arg{0, entry_num, 0, 0, 0, 0};
  if (!fat16_scan_dir(fs, dir_cluster, fat16_dir_entry_seek_callback, &arg)) return 0;
  if (arg.entry_offset == 0) return 0;  // dir_entry untouched
  uint32_t short_offset = 0;
  std::memset(dir_entry, 0, sizeof *dir_entry);
  if (!fat16_decode_group(fs, arg.entry_offset, dir_entry, &short_offset)) return 0;
  return short_offset == arg.short_offset ? 1 : 0;
}

}  // namespace

uint32_t fat16_next_slot(const fat16_fs_struct* fs, uint32_t slot_offset) {
  const fat16_header_struct& h = fs->header;
  const uint32_t next = slot_offset + FAT16_SLOT_SIZE;
  const uint32_t root_end = h.root_dir_offset + h.root_dir_size;
  if (slot_offset >= h.root_dir_offset && slot_offset < h.cluster_zero_offset)
    return next < root_end ? next : 0;
  if (slot_offset < h.cluster_zero_offset) return 0;
  const uint32_t relative = slot_offset - h.cluster_zero_offset;
  const uint32_t index = relative / h.cluster_size;
  if (index + 2 >= fat16_cluster_max(fs)) return 0;
  const uint16_t cluster = static_cast<uint16_t>(index + 2);
  if ((relative + FAT16_SLOT_SIZE) % h.cluster_size != 0) return next;
  // The slot ends its cluster: the directory goes on at the start of the next one.
  const uint16_t following = fat16_get_next_cluster(fs, cluster);
  return following != 0 ? fat16_cluster_offset(fs, following) : 0;
}

uint8_t fat16_scan_dir(const fat16_fs_struct* fs, uint16_t dir_cluster,
                       device_read_callback_t callback, void* p) {
  ScanState scan{callback, p, false};
  const fat16_header_struct& h = fs->header;
  if (dir_cluster == 0) return scan_region(fs, h.root_dir_offset, h.root_dir_size, &scan);
  if (!fat16_cluster_valid(fs, dir_cluster)) return 0;
  const uint16_t cluster_max = fat16_cluster_max(fs);
  fat16_chain_walk walk;
  for (uint16_t cluster = dir_cluster; cluster != 0 && !scan.stopped;
       cluster = fat16_get_next_cluster(fs, cluster)) {
    if (!walk.step(cluster, cluster_max)) return 0;  // the chain loops
    if (!scan_region(fs, fat16_cluster_offset(fs, cluster), h.cluster_size, &scan)) return 0;
  }
  return 1;
}

uint8_t fat16_dir_entry_seek_callback(uint8_t* buffer, uint32_t offset, void* p) {
  auto* arg = static_cast<fat16_read_callback_arg*>(p);
  if (slot_free(buffer)) {
    arg->group_start = 0;  // a free slot breaks a long-name run
    return 1;
  }
  if (slot_lfn(buffer)) {
    if (buffer[0] & kLfnLastMark) {
      arg->group_start = offset;
      arg->group_slots = 1;
    } else if (arg->group_start != 0 && ++arg->group_slots >= kGroupSlotsMax) {
      arg->group_start = 0;  // longer than any group can be
    }
    return 1;
  }
  if (arg->entry_cur == arg->entry_num) {
    arg->entry_offset = arg->group_start != 0 ? arg->group_start : offset;
    arg->short_offset = offset;
    return 0;
  }
  ++arg->entry_cur;
  arg->group_start = 0;
  return 1;
}

uint8_t fat16_interpret_dir_entry(fat16_dir_entry_struct* dir_entry, const uint8_t* raw_entry) {
  if (dir_entry == nullptr || raw_entry == nullptr || raw_entry[0] == 0) return 0;
  if (slot_lfn(raw_entry)) {
    const uint16_t position =
        static_cast<uint16_t>(kLfnPieceChars * (raw_entry[0] & kLfnOrdinalMask) - kLfnPieceChars);
    for (uint16_t i = 0; i < kLfnPieceChars; ++i) {
      const uint32_t at = static_cast<uint32_t>(position) + i;
      if (at < FAT16_NAME_MAX)
        dir_entry->long_name[at] = static_cast<char>(raw_entry[kLfnCharOffsets[i]]);
    }
    return 1;
  }
  if (dir_entry->long_name[0] == '\0') {
    char* out = dir_entry->long_name;
    for (uint8_t i = 0; i < 8 && raw_entry[i] != ' '; ++i) *out++ = static_cast<char>(raw_entry[i]);
    if (raw_entry[8] != ' ') {
      *out++ = '.';
      for (uint8_t i = 8; i < 11 && raw_entry[i] != ' '; ++i)
        *out++ = static_cast<char>(raw_entry[i]);
    }
    *out = '\0';
  }
  dir_entry->attributes = raw_entry[11];
  dir_entry->cluster = static_cast<uint16_t>(raw_entry[26] | raw_entry[27] << 8);
  dir_entry->file_size =
      static_cast<uint32_t>(raw_entry[28]) | static_cast<uint32_t>(raw_entry[29]) << 8 |
      static_cast<uint32_t>(raw_entry[30]) << 16 | static_cast<uint32_t>(raw_entry[31]) << 24;
  return 2;
}

uint8_t fat16_dir_entry_read_callback(uint8_t* buffer, uint32_t offset, void* p) {
  auto* dir_entry = static_cast<fat16_dir_entry_struct*>(p);
  if (slot_free(buffer)) return 0;
  if (dir_entry->entry_offset == 0) dir_entry->entry_offset = offset;
  return fat16_interpret_dir_entry(dir_entry, buffer) == 1 ? 1 : 0;
}

uint8_t fat16_decode_group(const fat16_fs_struct* fs, uint32_t entry_offset,
                           fat16_dir_entry_struct* dir_entry, uint32_t* short_offset) {
  uint8_t slot[FAT16_SLOT_SIZE];
  uint32_t offset = entry_offset;
  for (uint16_t i = 0; i < kGroupSlotsMax && offset != 0; ++i) {
    if (!fs->partition->device_read(offset, slot, sizeof slot)) return 0;
    if (!fat16_dir_entry_read_callback(slot, offset, dir_entry)) {
      if (slot_free(slot) || slot_lfn(slot)) return 0;  // the group has no short entry
      *short_offset = offset;
      return dir_entry->long_name[0] != '\0' ? 1 : 0;
    }
    offset = fat16_next_slot(fs, offset);
  }
  return 0;
}

uint8_t fat16_read_root_dir_entry(const fat16_fs_struct* fs, uint16_t entry_num,
                                  fat16_dir_entry_struct* dir_entry) {
  if (fs == nullptr || dir_entry == nullptr) return 0;
  return read_dir_entry(fs, 0, entry_num, dir_entry);
}

uint8_t fat16_read_sub_dir_entry(const fat16_fs_struct* fs, uint16_t entry_num,
                                 const fat16_dir_entry_struct* parent,
                                 fat16_dir_entry_struct* dir_entry) {
  if (fs == nullptr || parent == nullptr || dir_entry == nullptr || !entry_is_dir(parent)) return 0;
  if (!fat16_cluster_valid(fs, parent->cluster)) return 0;
  return read_dir_entry(fs, parent->cluster, entry_num, dir_entry);
}

uint8_t fat16_name_matches(const char* long_name, const char* name, size_t name_length) {
  const size_t cut = name_length < FAT16_NAME_MAX ? name_length : FAT16_NAME_MAX;
  return std::strlen(long_name) == cut && std::memcmp(long_name, name, cut) == 0;
}

fat16_dir_struct* fat16_open_dir(fat16_fs_struct* fs, const fat16_dir_entry_struct* dir_entry) {
  if (fs == nullptr || dir_entry == nullptr || !entry_is_dir(dir_entry)) return nullptr;
  auto* dd = static_cast<fat16_dir_struct*>(std::malloc(sizeof(fat16_dir_struct)));
  if (dd == nullptr) return nullptr;
  std::memcpy(&dd->dir_entry, dir_entry, sizeof *dir_entry);
  dd->fs = fs;
  dd->entry_next = 0;
  return dd;
}

void fat16_close_dir(fat16_dir_struct* dd) { std::free(dd); }

uint8_t fat16_read_dir(fat16_dir_struct* dd, fat16_dir_entry_struct* dir_entry) {
  if (dd == nullptr || dir_entry == nullptr) return 0;
  const uint8_t found =
      dd->dir_entry.cluster == 0
          ? fat16_read_root_dir_entry(dd->fs, dd->entry_next, dir_entry)
          : fat16_read_sub_dir_entry(dd->fs, dd->entry_next, &dd->dir_entry, dir_entry);
  if (found) {
    ++dd->entry_next;
    return 1;
  }
  dd->entry_next = 0;
  return 0;
}

uint8_t fat16_reset_dir(fat16_dir_struct* dd) {
  if (dd == nullptr) return 0;
  dd->entry_next = 0;
  return 1;
}

uint8_t fat16_get_dir_entry_of_path(fat16_fs_struct* fs, const char* path,
                                    fat16_dir_entry_struct* dir_entry) {
  if (fs == nullptr || path == nullptr || path[0] == '\0' || dir_entry == nullptr) return 0;
  if (path[0] == '/') ++path;
  make_root_entry(dir_entry);
  if (path[0] == '\0') return 1;

  // Each component descends one level; a path holds fewer components than characters,
  // so the loop ends with the path even on a directory tree that loops.
  for (;;) {
    fat16_dir_struct* dd = fat16_open_dir(fs, dir_entry);
    if (dd == nullptr) return 0;
    const char* end = std::strchr(path, '/');
    const size_t length = end != nullptr ? static_cast<size_t>(end - path) : std::strlen(path);
    bool found = false;
    if (length <= kComponentMax) {
      while (fat16_read_dir(dd, dir_entry)) {
        if (fat16_name_matches(dir_entry->long_name, path, length)) {
          found = true;
          break;
        }
      }
    }
    fat16_close_dir(dd);
    if (!found) return 0;
    if (end == nullptr) return 1;
    if (!entry_is_dir(dir_entry)) return 0;
    path = end + 1;
  }
}

uint8_t find_file_in_dir(fat16_fs_struct*, fat16_dir_struct* dd, const char* name,
                         fat16_dir_entry_struct* dir_entry) {
  if (dd == nullptr || name == nullptr || dir_entry == nullptr) return 0;
  const size_t length = std::strlen(name);
  while (fat16_read_dir(dd, dir_entry)) {
    if (fat16_name_matches(dir_entry->long_name, name, length)) {
      fat16_reset_dir(dd);
      return 1;
    }
  }
  return 0;
}
