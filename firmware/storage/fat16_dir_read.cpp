// FAT16 directory reading: slots and long names, directory handles, path lookup.
//
// A directory is never loaded whole: a scan over its 32-byte slots locates an entry (by
// index, by name, or the next one after a handle's position), and a second walk decodes
// just that entry's group of slots. Names are compared while scanning, piece by piece,
// so the whole name on the card is compared although a decoded entry keeps only its
// first 31 characters.
#include <cstdlib>
#include <cstring>

#include "storage/fat16_internal.h"

namespace {

namespace dir = disk::dir;

constexpr uint16_t kScanChunk = 0xFFE0;  // whole slots within the interval read's 16 bits
constexpr size_t kComponentMax = FAT16_LONG_NAME_MAX;  // a longer path component finds nothing

// Hands every slot of a scan to the caller's callback and remembers where it stopped,
// so that a scan made of several interval reads ends where the callback said.
struct ScanState {
  device_read_callback_t callback;
  void* p;
  bool stopped;
  uint32_t stop_offset;
};

uint8_t scan_trampoline(uint8_t* buffer, uint32_t offset, void* p) {
  auto* scan = static_cast<ScanState*>(p);
  if (scan->callback(buffer, offset, scan->p)) return 1;
  scan->stopped = true;
  scan->stop_offset = offset;
  return 0;
}

uint8_t scan_region(const fat16_fs_struct* fs, uint32_t offset, uint32_t length, ScanState* scan) {
  uint8_t buffer[FAT16_SLOT_SIZE];
  while (length >= FAT16_SLOT_SIZE && !scan->stopped) {
    const uint16_t chunk = length < kScanChunk ? static_cast<uint16_t>(length) : kScanChunk;
    if (!fat16_device_read_interval(fs, offset, buffer, FAT16_SLOT_SIZE, chunk, scan_trampoline,
                                    scan))
      return 0;
    offset += chunk;
    length -= chunk;
  }
  return 1;
}

// A position in a directory and the way on from it.
struct DirScan {
  uint16_t first;         // the directory's first cluster; 0: the root directory
  uint16_t chain_length;  // sub-directory: clusters of its chain
  uint32_t offset;        // slot where the scan goes on; 0: the directory has ended
  uint16_t index;         // index in the chain of the cluster that holds `offset`
};

uint16_t cluster_holding(const fat16_fs_struct* fs, uint32_t offset) {
  return static_cast<uint16_t>((offset - fs->header.cluster_zero_offset) / fs->header.cluster_size +
                               2);
}

// Moves `scan` to the start of the next cluster of its chain, or to the end.
void next_cluster(const fat16_fs_struct* fs, DirScan* scan) {
  const uint16_t cluster = cluster_holding(fs, scan->offset - FAT16_SLOT_SIZE);
  const uint16_t next = scan->index + 1u < scan->chain_length ? fat16_get_next_cluster(fs, cluster)
                                                              : static_cast<uint16_t>(0);
  scan->offset = next != 0 ? fat16_cluster_offset(fs, next) : 0;
  ++scan->index;
}

// Sets `scan` to the directory's first slot. 0 for a sub-directory whose first cluster
// names no data.
uint8_t scan_start(const fat16_fs_struct* fs, uint16_t first, uint16_t chain_length,
                   DirScan* scan) {
  scan->first = first;
  scan->index = 0;
  if (first == 0) {
    scan->chain_length = 0;
    scan->offset = fs->header.root_dir_size != 0 ? fs->header.root_dir_offset : 0;
    return 1;
  }
  scan->chain_length = chain_length != 0 ? chain_length : fat16_chain_length(fs, first);
  if (scan->chain_length == 0) return 0;
  scan->offset = fat16_cluster_offset(fs, first);
  return 1;
}

// Runs `callback` over the slots from the scan's position on. Leaves the scan at the slot
// where the callback stopped, or at offset 0 when the directory ended. 0 when a read of
// the device failed.
uint8_t scan_on(const fat16_fs_struct* fs, DirScan* scan, device_read_callback_t callback,
                void* p) {
  const fat16_header_struct& h = fs->header;
  while (scan->offset != 0) {
    ScanState state{callback, p, false, 0};
    uint32_t region_end;
    if (scan->first == 0) {
      region_end = h.root_dir_offset + h.root_dir_size;
    } else {
      const uint16_t cluster = cluster_holding(fs, scan->offset);
      region_end = fat16_cluster_offset(fs, cluster) + h.cluster_size;
    }
    if (!scan_region(fs, scan->offset, region_end - scan->offset, &state)) return 0;
    if (state.stopped) {
      scan->offset = state.stop_offset;
      return 1;
    }
    scan->offset = region_end;
    if (scan->first == 0) {
      scan->offset = 0;
    } else {
      next_cluster(fs, scan);
    }
  }
  return 1;
}

// Moves the scan one slot on (behind the slot it stands at).
void scan_step(const fat16_fs_struct* fs, DirScan* scan) {
  if (scan->offset == 0) return;
  scan->offset += FAT16_SLOT_SIZE;
  if (scan->first == 0) {
    if (scan->offset >= fs->header.root_dir_offset + fs->header.root_dir_size) scan->offset = 0;
  } else if ((scan->offset - fs->header.cluster_zero_offset) % fs->header.cluster_size == 0) {
    next_cluster(fs, scan);
  }
}

bool entry_is_dir(const fat16_dir_entry_struct* entry) {
  return (entry->attributes & FAT16_ATTRIB_DIR) != 0;
}

void make_root_entry(fat16_dir_entry_struct* entry) {
  std::memset(entry, 0, sizeof *entry);
  entry->attributes = FAT16_ATTRIB_DIR;
}

void start_arg(fat16_read_callback_arg* arg, uint16_t entry_num, const char* name,
               size_t name_length) {
  *arg = fat16_read_callback_arg{};
  arg->entry_num = entry_num;
  arg->name = name;
  arg->name_length = static_cast<uint16_t>(name_length);
  arg->name_units = name != nullptr ? fat16_name_units(name, name_length) : FAT16_NAME_UNITS_BAD;
}

// Decodes the entry the locating scan found. 1 when its group decodes to a name.
uint8_t decode_found(const fat16_fs_struct* fs, const fat16_read_callback_arg& arg,
                     fat16_dir_entry_struct* dir_entry) {
  uint32_t short_offset = 0;
  std::memset(dir_entry, 0, sizeof *dir_entry);
  if (!fat16_decode_group(fs, arg.entry_offset, dir_entry, &short_offset)) return 0;
  return short_offset == arg.short_offset ? 1 : 0;
}

uint8_t read_dir_entry(const fat16_fs_struct* fs, uint16_t dir_cluster, uint16_t entry_num,
                       fat16_dir_entry_struct* dir_entry) {
  fat16_read_callback_arg arg;
  start_arg(&arg, entry_num, nullptr, 0);
  if (!fat16_scan_dir(fs, dir_cluster, fat16_dir_entry_seek_callback, &arg)) return 0;
  if (arg.entry_offset == 0) return 0;  // dir_entry untouched
  return decode_found(fs, arg, dir_entry);
}

// Follows a long-name run piece by piece and keeps whether it spells the name sought.
void follow_piece(fat16_read_callback_arg* arg, const uint8_t* slot, bool starts_run) {
  const uint8_t k = slot[dir::kLfnOrdinal] & dir::kLfnOrdinalMask;
  const uint32_t first = dir::kLfnPieceChars * (k != 0 ? k - 1u : 0u);
  if (starts_run) {
    arg->run.start(slot);
    arg->lfn_matches =
        !arg->run.broken && arg->name != nullptr && arg->run.units == arg->name_units &&
        fat16_piece_matches(arg->name, arg->name_length, slot, first, arg->run.units - first);
    return;
  }
  arg->run.take(slot);
  if (arg->run.broken) {
    arg->lfn_matches = false;  // pieces out of order: no name to compare
  } else if (arg->lfn_matches) {
    arg->lfn_matches =
        fat16_piece_matches(arg->name, arg->name_length, slot, first, dir::kLfnPieceChars);
  }
}

// Whether the short entry that ends a group is the entry sought by name: by its long
// name when the run before it is its own, and by its 8.3 name in any case.
bool group_matches(const fat16_read_callback_arg* arg, const uint8_t* slot, bool own_run) {
  if (own_run && arg->lfn_matches) return true;
  return fat16_short_name_matches(slot, arg->name, arg->name_length) != 0;
}

// Units of the pieces a decoded entry keeps: enough for FAT16_NAME_MAX characters of
// two units each.
constexpr uint32_t kKeptPieces =
    (2 * FAT16_NAME_MAX + dir::kLfnPieceChars - 1) / dir::kLfnPieceChars;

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
  DirScan scan;
  if (!scan_start(fs, dir_cluster, 0, &scan)) return 0;
  return scan_on(fs, &scan, callback, p);
}

bool fat16_piece_matches(const char* name, size_t name_length, const uint8_t* slot, uint32_t first,
                         uint32_t count) {
  fat16_units units{name, name_length};
  uint16_t unit = 0;
  for (uint32_t i = 0; i < first; ++i) {
    if (!units.next(&unit)) return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (!units.next(&unit)) return false;
    const uint16_t stored = disk::get_le16(slot + dir::kLfnCharOffsets[i]);
    if (fat16_fold_unit(stored) != fat16_fold_unit(unit)) return false;
  }
  return true;
}

void fat16_lfn_run::start(const uint8_t* slot) {
  const uint8_t k = slot[dir::kLfnOrdinal] & dir::kLfnOrdinalMask;
  uint32_t used = 0;  // characters in the piece that carries the name's end
  while (used < dir::kLfnPieceChars &&
         disk::get_le16(slot + dir::kLfnCharOffsets[used]) != dir::kLfnEnd)
    ++used;
  active = true;
  broken = k == 0 || (slot[dir::kLfnOrdinal] & dir::kLfnLastPiece) == 0;
  next = static_cast<uint8_t>(k != 0 ? k - 1 : 0);
  checksum = slot[dir::kLfnChecksum];
  units = static_cast<uint16_t>(dir::kLfnPieceChars * (k != 0 ? k - 1u : 0u) + used);
}

void fat16_lfn_run::take(const uint8_t* slot) {
  const uint8_t k = slot[dir::kLfnOrdinal] & dir::kLfnOrdinalMask;
  if (k == 0 || k != next || slot[dir::kLfnChecksum] != checksum) broken = true;
  if (!broken) next = static_cast<uint8_t>(k - 1);
}

bool fat16_lfn_run::belongs_to(const uint8_t* short_slot) const {
  // An empty long name says nothing: the short name counts then.
  return active && !broken && next == 0 && units != 0 &&
         checksum == dir::short_name_checksum(short_slot + dir::kName);
}

uint8_t fat16_dir_entry_seek_callback(uint8_t* buffer, uint32_t offset, void* p) {
  auto* arg = static_cast<fat16_read_callback_arg*>(p);
  if (fat16_slot_free(buffer)) {
    arg->group_start = 0;  // a free slot breaks a long-name run
    arg->run = fat16_lfn_run{};
    return 1;
  }
  if (fat16_slot_lfn(buffer)) {
    if (buffer[dir::kLfnOrdinal] & dir::kLfnLastPiece) {
      arg->group_start = offset;
      arg->group_slots = 1;
      follow_piece(arg, buffer, true);
    } else if (arg->group_start != 0) {
      if (++arg->group_slots >= FAT16_GROUP_SLOTS_MAX) {
        arg->group_start = 0;  // longer than any group can be
        arg->run = fat16_lfn_run{};
      } else {
        follow_piece(arg, buffer, false);
      }
    }
    return 1;
  }
  // Pieces that are not this entry's own are orphans: the entry starts at its short entry.
  const bool own_run = arg->group_start != 0 && arg->run.belongs_to(buffer);
  const bool found =
      arg->name != nullptr ? group_matches(arg, buffer, own_run) : arg->entry_cur == arg->entry_num;
  if (found) {
    arg->entry_offset = own_run ? arg->group_start : offset;
    arg->short_offset = offset;
    return 0;
  }
  ++arg->entry_cur;
  arg->group_start = 0;
  arg->run = fat16_lfn_run{};
  return 1;
}

uint8_t fat16_short_name_matches(const uint8_t* short_name, const char* name, size_t name_length) {
  if (name == nullptr) return 0;
  size_t at = 0;
  auto take = [&](uint8_t c) {
    if (at >= name_length) return false;
    const uint32_t cp = fat16_utf8_next(name, name_length, &at);
    return cp < 0x10000 &&
           fat16_fold_unit(fat16_oem_unit(c)) == fat16_fold_unit(static_cast<uint16_t>(cp));
  };
  for (uint32_t i = 0; i < dir::kBaseLength && short_name[i] != ' '; ++i) {
    const uint8_t c = i == 0 && short_name[0] == dir::kKanjiE5 ? FAT16_SLOT_DELETED : short_name[i];
    if (!take(c)) return 0;
  }
  if (at == 0) return 0;  // a name of spaces: no name matches it
  if (short_name[dir::kExtension] != ' ') {
    if (!take('.')) return 0;
    for (uint32_t i = dir::kExtension; i < dir::kNameLength && short_name[i] != ' '; ++i) {
      if (!take(short_name[i])) return 0;
    }
  }
  return at == name_length ? 1 : 0;
}

uint8_t fat16_interpret_dir_entry(fat16_dir_entry_struct* dir_entry, const uint8_t* raw_entry) {
  if (dir_entry == nullptr || raw_entry == nullptr || raw_entry[0] == 0) return 0;
  // The pieces of a long name are gathered and checked by fat16_decode_group.
  if (fat16_slot_lfn(raw_entry)) return 1;
  if (dir_entry->long_name[0] == '\0') {
    // The short name, with the lower-case flags that other systems keep in byte 12, in
    // UTF-8 (bytes outside ASCII in code page 850).
    const uint8_t flags = raw_entry[dir::kCaseFlags];
    const bool lower_base = (flags & dir::kCaseLowerBase) != 0;
    const bool lower_extension = (flags & dir::kCaseLowerExtension) != 0;
    char* out = dir_entry->long_name;
    auto put = [&](uint8_t c, bool lower) {
      const uint16_t unit = fat16_oem_unit(c);
      out += fat16_utf8_put(lower ? fat16_lower_unit(unit) : unit, out);
    };
    for (uint8_t i = 0; i < dir::kBaseLength && raw_entry[i] != ' '; ++i)
      put(i == 0 && raw_entry[0] == dir::kKanjiE5 ? FAT16_SLOT_DELETED : raw_entry[i], lower_base);
    if (out != dir_entry->long_name && raw_entry[dir::kExtension] != ' ') {
      *out++ = '.';
      for (uint8_t i = dir::kExtension; i < dir::kNameLength && raw_entry[i] != ' '; ++i)
        put(raw_entry[i], lower_extension);
    }
    *out = '\0';
  }
  dir_entry->attributes = raw_entry[dir::kAttributes];
  dir_entry->cluster = disk::get_le16(raw_entry + dir::kCluster);
  dir_entry->file_size = disk::get_le32(raw_entry + dir::kSize);
  return 2;
}

uint8_t fat16_decode_group(const fat16_fs_struct* fs, uint32_t entry_offset,
                           fat16_dir_entry_struct* dir_entry, uint32_t* short_offset) {
  uint8_t slot[FAT16_SLOT_SIZE];
  uint16_t units[kKeptPieces * dir::kLfnPieceChars];
  fat16_lfn_run run;
  uint32_t offset = entry_offset;
  for (uint16_t i = 0; i < FAT16_GROUP_SLOTS_MAX && offset != 0; ++i) {
    if (!fat16_device_read(fs, offset, slot, sizeof slot)) return 0;
    if (fat16_slot_free(slot)) return 0;  // the group has no short entry
    if (fat16_slot_lfn(slot)) {
      if (i == 0) {
        run.start(slot);
      } else {
        run.take(slot);
      }
      const uint8_t k = slot[dir::kLfnOrdinal] & dir::kLfnOrdinalMask;
      if (!run.broken && k <= kKeptPieces) {
        for (uint32_t c = 0; c < dir::kLfnPieceChars; ++c)
          units[(k - 1u) * dir::kLfnPieceChars + c] =
              disk::get_le16(slot + dir::kLfnCharOffsets[c]);
      }
      offset = fat16_next_slot(fs, offset);
      continue;
    }
    dir_entry->entry_offset = entry_offset;
    if (run.belongs_to(slot)) {
      const uint32_t kept =
          run.units < sizeof units / sizeof units[0] ? run.units : sizeof units / sizeof units[0];
      fat16_units_to_utf8(units, kept, dir_entry->long_name);
    } else {
      // Pieces that are not this entry's: it is known by its 8.3 name alone.
      dir_entry->long_name[0] = '\0';
      dir_entry->entry_offset = offset;
    }
    fat16_interpret_dir_entry(dir_entry, slot);
    *short_offset = offset;
    return dir_entry->long_name[0] != '\0' ? 1 : 0;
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

uint8_t fat16_find_in_dir(const fat16_fs_struct* fs, uint16_t dir_cluster, const char* name,
                          size_t name_length, fat16_dir_entry_struct* dir_entry) {
  if (name_length == 0 || name_length > kComponentMax) return 0;
  fat16_read_callback_arg arg;
  start_arg(&arg, 0, name, name_length);
  DirScan scan;
  if (!scan_start(fs, dir_cluster, 0, &scan)) return 0;
  if (!scan_on(fs, &scan, fat16_dir_entry_seek_callback, &arg)) return 0;
  if (arg.entry_offset == 0) return 0;
  return decode_found(fs, arg, dir_entry);
}

fat16_dir_struct* fat16_open_dir(fat16_fs_struct* fs, const fat16_dir_entry_struct* dir_entry) {
  if (fs == nullptr || dir_entry == nullptr || !entry_is_dir(dir_entry)) return nullptr;
  auto* dd = static_cast<fat16_dir_struct*>(std::malloc(sizeof(fat16_dir_struct)));
  if (dd == nullptr) return nullptr;
  std::memset(dd, 0, sizeof *dd);
  std::memcpy(&dd->dir_entry, dir_entry, sizeof *dir_entry);
  dd->fs = fs;
  return dd;
}

void fat16_close_dir(fat16_dir_struct* dd) { std::free(dd); }

uint8_t fat16_read_dir(fat16_dir_struct* dd, fat16_dir_entry_struct* dir_entry) {
  if (dd == nullptr || dir_entry == nullptr) return 0;
  const fat16_fs_struct* fs = dd->fs;
  const uint16_t first = dd->dir_entry.cluster;
  DirScan scan;
  bool ok = first == 0 || fat16_cluster_valid(fs, first);
  if (ok && dd->next_slot == 0) {
    ok = scan_start(fs, first, dd->chain_length, &scan) != 0;
    dd->chain_length = scan.chain_length;
  } else if (ok) {
    // Behind the entry returned last.
    scan = {first, dd->chain_length, dd->next_slot, dd->next_index};
    scan_step(fs, &scan);
  }
  while (ok && scan.offset != 0) {
    fat16_read_callback_arg arg;
    start_arg(&arg, 0, nullptr, 0);
    if (!scan_on(fs, &scan, fat16_dir_entry_seek_callback, &arg) || arg.entry_offset == 0) break;
    const uint8_t decoded = decode_found(fs, arg, dir_entry);
    if (decoded) {
      dd->next_slot = scan.offset;
      dd->next_index = scan.index;
      ++dd->entry_next;
      return 1;
    }
    // An entry without a name (a short name of spaces) hides nothing behind it.
    if (dir_entry->long_name[0] != '\0') break;  // a read failed
    scan_step(fs, &scan);
  }
  fat16_reset_dir(dd);
  return 0;
}

uint8_t fat16_reset_dir(fat16_dir_struct* dd) {
  if (dd == nullptr) return 0;
  dd->entry_next = 0;
  dd->next_slot = 0;
  dd->next_index = 0;
  return 1;
}

uint8_t fat16_get_dir_entry_of_path(fat16_fs_struct* fs, const char* path,
                                    fat16_dir_entry_struct* dir_entry) {
  if (fs == nullptr || path == nullptr || path[0] == '\0' || dir_entry == nullptr) return 0;
  make_root_entry(dir_entry);
  // Each component descends one level; a path holds fewer components than characters,
  // so the loop ends with the path even on a directory tree that loops. Empty
  // components (repeated slashes) are passed over; a trailing slash asks for a directory.
  for (;;) {
    bool slash = false;
    while (*path == '/') {
      ++path;
      slash = true;
    }
    if (*path == '\0') return !slash || entry_is_dir(dir_entry) ? 1 : 0;
    if (!entry_is_dir(dir_entry)) return 0;  // a file stands where a directory must
    const char* end = std::strchr(path, '/');
    const size_t length = end != nullptr ? static_cast<size_t>(end - path) : std::strlen(path);
    const uint16_t dir_cluster = dir_entry->cluster;
    if (dir_cluster != 0 && !fat16_cluster_valid(fs, dir_cluster)) return 0;
    if (!fat16_find_in_dir(fs, dir_cluster, path, length, dir_entry)) return 0;
    path += length;
  }
}

uint8_t find_file_in_dir(fat16_fs_struct*, fat16_dir_struct* dd, const char* name,
                         fat16_dir_entry_struct* dir_entry) {
  if (dd == nullptr || name == nullptr || dir_entry == nullptr) return 0;
  const uint16_t dir_cluster = dd->dir_entry.cluster;
  fat16_reset_dir(dd);
  if (dir_cluster != 0 && !fat16_cluster_valid(dd->fs, dir_cluster)) return 0;
  return fat16_find_in_dir(dd->fs, dir_cluster, name, std::strlen(name), dir_entry);
}
