// FAT16 directory writing: entry groups with long names, file creation and deletion.
#include <cstring>

#include "storage/fat16_internal.h"

namespace {

namespace dir = disk::dir;

constexpr uint16_t kLfnSlotsMax = (FAT16_LONG_NAME_MAX + 12) / dir::kLfnPieceChars;
constexpr uint32_t kClearPiece = 64;
constexpr uint32_t kTailMax = 999999;  // numeric tails ~1 to ~999999, as other systems make
constexpr uint32_t kTailWindow = 64;   // tails looked for in one scan of the directory

// Long-name slots of a name of `units` UTF-16 units.
uint16_t lfn_count_for(size_t units) {
  return static_cast<uint16_t>((units + dir::kLfnPieceChars - 1) / dir::kLfnPieceChars);
}

// Characters no name may hold (besides control characters): other systems refuse them,
// and '/' separates path components.
bool forbidden_in_name(uint8_t c) {
  return c < 0x20 || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' ||
         c == '<' || c == '>' || c == '|' || c == 0x7F;
}

// Whether a file may be created with this name: UTF-8, not empty, not too long, no
// forbidden character, and more than dots and spaces.
bool valid_name(const char* name, size_t length) {
  if (length == 0 || fat16_name_units(name, length) == FAT16_NAME_UNITS_BAD) return false;
  bool something = false;
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<uint8_t>(name[i]);
    if (forbidden_in_name(c)) return false;
    if (c != '.' && c != ' ') something = true;
  }
  return something;
}

// Characters that a long name may hold but a short name may not: they become '_'.
bool invalid_in_short_name(uint8_t c) {
  return c == '+' || c == ',' || c == ';' || c == '=' || c == '[' || c == ']';
}

// The basis of the 8.3 alias, as other systems derive it: upper case, spaces and dots
// dropped (the last dot divides base and extension), characters a short name cannot
// hold written as '_', base cut to 8 and extension to 3. `lossy` tells whether the long
// name cannot be told from the alias, so that the alias needs a numeric tail.
struct Basis {
  uint8_t name[dir::kNameLength];
  uint8_t base_length;
  bool lossy;
};

Basis make_basis(const char* text, size_t length) {
  Basis basis;
  std::memset(basis.name, ' ', sizeof basis.name);
  basis.base_length = 0;
  basis.lossy = false;
  size_t leading = 0;
  while (leading < length && text[leading] == '.') ++leading;
  size_t dot = length;
  for (size_t i = length; i > leading; --i) {
    if (text[i - 1] == '.') {
      dot = i - 1;
      break;
    }
  }
  if (leading != 0) basis.lossy = true;
  auto put = [&](uint8_t c, uint32_t at, uint32_t limit, uint8_t* used) {
    if (c == ' ' || c == '.') {
      basis.lossy = true;  // dropped
      return;
    }
    if (*used == limit) {
      basis.lossy = true;  // cut
      return;
    }
    if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 'a' + 'A');
    if (invalid_in_short_name(c)) {
      c = '_';
      basis.lossy = true;
    }
    basis.name[at + *used] = c;
    ++*used;
  };
  // A character outside ASCII has no place in an alias: it becomes '_', as other
  // systems write characters their code page lacks.
  auto put_characters = [&](size_t from, size_t to, uint32_t at, uint32_t limit, uint8_t* used) {
    for (size_t i = from; i < to;) {
      const uint32_t cp = fat16_utf8_next(text, to, &i);
      if (cp == FAT16_UTF8_INVALID) return;  // the name was checked: not reached
      if (cp >= 0x80) basis.lossy = true;
      put(static_cast<uint8_t>(cp < 0x80 ? cp : '_'), at, limit, used);
    }
  };
  uint8_t extension_length = 0;
  put_characters(leading, dot, 0, dir::kBaseLength, &basis.base_length);
  if (dot < length)
    put_characters(dot + 1, length, dir::kExtension, dir::kExtensionLength, &extension_length);
  if (dot + 1 == length) basis.lossy = true;  // a name that ends in its dot
  if (basis.base_length == 0) {
    basis.name[0] = '_';
    basis.base_length = 1;
    basis.lossy = true;
  }
  return basis;
}

// The alias with numeric tail `tail` (1 to 999999): as much of the base as leaves room for
// "~" and the digits.
void alias_with_tail(const Basis& basis, uint32_t tail, uint8_t name[dir::kNameLength]) {
  char digits[7];
  uint32_t count = 0;
  for (uint32_t t = tail; t != 0 && count < sizeof digits; t /= 10)
    digits[count++] = static_cast<char>('0' + t % 10);
  std::memcpy(name, basis.name, dir::kNameLength);
  std::memset(name, ' ', dir::kBaseLength);
  uint32_t keep = dir::kBaseLength - 1 - count;
  if (keep > basis.base_length) keep = basis.base_length;
  std::memcpy(name, basis.name, keep);
  name[keep] = '~';
  for (uint32_t i = 0; i < count; ++i)
    name[keep + 1 + i] = static_cast<uint8_t>(digits[count - 1 - i]);
}

// The tail that a short name on the card carries for this basis, or 0.
uint32_t tail_of(const Basis& basis, const uint8_t* short_name) {
  uint32_t tilde = dir::kBaseLength;
  for (uint32_t i = 0; i < dir::kBaseLength; ++i) {
    if (short_name[i] == '~') tilde = i;
  }
  if (tilde >= dir::kBaseLength - 1 || short_name[tilde + 1] == '0') return 0;
  uint32_t tail = 0;
  for (uint32_t i = tilde + 1; i < dir::kBaseLength && short_name[i] != ' '; ++i) {
    if (short_name[i] < '0' || short_name[i] > '9') return 0;
    tail = tail * 10 + (short_name[i] - '0');
  }
  if (tail == 0 || tail > kTailMax) return 0;
  uint8_t expected[dir::kNameLength];
  alias_with_tail(basis, tail, expected);
  return std::memcmp(expected, short_name, dir::kNameLength) == 0 ? tail : 0;
}

// Which aliases of one basis the directory already holds: the basis itself, and the
// tails of one window. Also the checksums that orphaned long-name pieces carry: an
// alias with one of them would give those pieces a short entry to belong to for tools
// that match pieces by checksum.
struct AliasSearch {
  const Basis* basis;
  uint32_t window_first;  // tail of bit 0
  uint8_t taken[kTailWindow / 8];
  bool basis_taken;
  fat16_lfn_run run;     // the pieces in front of the slot being read
  uint8_t run_sums[32];  // checksums the pieces of the run carry, one bit each
  uint8_t orphan_sums[32];
};

void note_sum(uint8_t* bits, uint8_t sum) {
  bits[sum / 8] = static_cast<uint8_t>(bits[sum / 8] | 1u << (sum % 8));
}
bool has_sum(const uint8_t* bits, uint8_t sum) { return (bits[sum / 8] >> (sum % 8) & 1) != 0; }

// The pieces seen since the last short entry belong to none.
void orphan_run(AliasSearch* search) {
  for (size_t i = 0; i < sizeof search->run_sums; ++i)
    search->orphan_sums[i] |= search->run_sums[i];
  std::memset(search->run_sums, 0, sizeof search->run_sums);
  search->run = fat16_lfn_run{};
}

uint8_t alias_search_callback(uint8_t* buffer, uint32_t, void* p) {
  auto* search = static_cast<AliasSearch*>(p);
  if (fat16_slot_free(buffer)) {
    orphan_run(search);
    return 1;
  }
  if (fat16_slot_lfn(buffer)) {
    if (buffer[dir::kLfnOrdinal] & dir::kLfnLastPiece) {
      orphan_run(search);
      search->run.start(buffer);
    } else {
      search->run.take(buffer);
    }
    note_sum(search->run_sums, buffer[dir::kLfnChecksum]);
    return 1;
  }
  if (search->run.belongs_to(buffer)) {
    std::memset(search->run_sums, 0, sizeof search->run_sums);
    search->run = fat16_lfn_run{};
  } else {
    orphan_run(search);
  }
  if (std::memcmp(buffer, search->basis->name, dir::kNameLength) == 0) search->basis_taken = true;
  const uint32_t tail = tail_of(*search->basis, buffer);
  if (tail >= search->window_first && tail < search->window_first + kTailWindow) {
    const uint32_t bit = tail - search->window_first;
    search->taken[bit / 8] = static_cast<uint8_t>(search->taken[bit / 8] | 1u << (bit % 8));
  }
  return 1;
}

// The short name for a new entry named `text` in the directory at `dir_cluster`: the
// basis when it says all of the name and no entry has it, else the basis with the
// lowest numeric tail no entry has; neither with the checksum of orphaned pieces. 0 when
// the directory cannot be read, or (in a directory of more than 999,999 entries of one
// basis) no tail is left.
uint8_t unique_short_name(const fat16_fs_struct* fs, uint16_t dir_cluster, const char* text,
                          size_t length, uint8_t name[dir::kNameLength]) {
  const Basis basis = make_basis(text, length);
  for (uint32_t first = 1; first <= kTailMax; first += kTailWindow) {
    AliasSearch search{&basis, first, {}, false, {}, {}, {}};
    if (!fat16_scan_dir(fs, dir_cluster, alias_search_callback, &search)) return 0;
    orphan_run(&search);  // pieces at the directory's end
    if (first == 1 && !basis.lossy && !search.basis_taken &&
        !has_sum(search.orphan_sums, dir::short_name_checksum(basis.name))) {
      std::memcpy(name, basis.name, dir::kNameLength);
      return 1;
    }
    for (uint32_t bit = 0; bit < kTailWindow && first + bit <= kTailMax; ++bit) {
      if ((search.taken[bit / 8] >> (bit % 8) & 1) != 0) continue;
      alias_with_tail(basis, first + bit, name);
      if (!has_sum(search.orphan_sums, dir::short_name_checksum(name))) return 1;
    }
  }
  return 0;
}

// Long-name pieces in front of a short entry that are not its long name (out of order)
// but that tools placing pieces by their ordinals read as the name being created: a new
// entry of that name would be listed twice by them.
struct LookalikeSearch {
  const char* name;
  size_t length;
  uint16_t units;
  uint32_t start;  // first slot of the pieces in a row; 0: none
  uint16_t slots;
  uint64_t ordinals;  // bit k: piece k was seen
  uint8_t highest;
  uint16_t run_units;  // the name's length, from the highest piece
  uint8_t sum;
  bool same_sum;
  bool matches;
  fat16_lfn_run run;  // the pieces as this library reads them
  uint32_t found_start;
  uint16_t found_slots;
};

constexpr uint8_t kLfnPiecesMax = (FAT16_LONG_NAME_MAX + 12) / dir::kLfnPieceChars;

void take_lookalike_piece(LookalikeSearch* search, const uint8_t* slot, uint32_t offset) {
  const uint8_t k = slot[dir::kLfnOrdinal] & dir::kLfnOrdinalMask;
  if (search->start == 0) {
    search->start = offset;
    search->slots = 0;
    search->ordinals = 0;
    search->highest = 0;
    search->run_units = 0;
    search->sum = slot[dir::kLfnChecksum];
    search->same_sum = true;
    search->matches = true;
    search->run.start(slot);
  } else {
    search->run.take(slot);
  }
  ++search->slots;
  if (slot[dir::kLfnChecksum] != search->sum) search->same_sum = false;
  if (k == 0 || k > kLfnPiecesMax || (search->ordinals >> k & 1) != 0) {
    search->matches = false;
    return;
  }
  search->ordinals |= uint64_t{1} << k;
  uint32_t used = 0;  // characters before the name's end
  while (used < dir::kLfnPieceChars &&
         disk::get_le16(slot + dir::kLfnCharOffsets[used]) != dir::kLfnEnd)
    ++used;
  const uint32_t first = (k - 1u) * dir::kLfnPieceChars;
  if (k > search->highest) {
    search->highest = k;
    search->run_units = static_cast<uint16_t>(first + used);
  }
  if (!fat16_piece_matches(search->name, search->length, slot, first, used))
    search->matches = false;
}

uint8_t lookalike_callback(uint8_t* buffer, uint32_t offset, void* p) {
  auto* search = static_cast<LookalikeSearch*>(p);
  if (fat16_slot_lfn(buffer) && !fat16_slot_free(buffer)) {
    take_lookalike_piece(search, buffer, offset);
    if (search->slots < FAT16_GROUP_SLOTS_MAX) return 1;
  } else if (!fat16_slot_free(buffer) && search->start != 0) {
    const uint64_t all = (uint64_t{1} << (search->highest + 1)) - 2;  // pieces 1 to highest
    if (search->matches && search->same_sum && search->ordinals == all &&
        search->run_units == search->units &&
        search->sum == dir::short_name_checksum(buffer + dir::kName) &&
        !search->run.belongs_to(buffer)) {
      search->found_start = search->start;
      search->found_slots = search->slots;
      return 0;
    }
  }
  search->start = 0;
  return 1;
}

// Marks deleted the pieces that tools would read as `name` in front of another entry.
// 0 when the directory cannot be read or written.
uint8_t drop_lookalikes(const fat16_fs_struct* fs, uint16_t dir_cluster, const char* name,
                        size_t length) {
  const uint8_t deleted = FAT16_SLOT_DELETED;
  for (;;) {
    LookalikeSearch search{};
    search.name = name;
    search.length = length;
    search.units = fat16_name_units(name, length);
    if (!fat16_scan_dir(fs, dir_cluster, lookalike_callback, &search)) return 0;
    if (search.found_start == 0) return 1;
    uint32_t offset = search.found_start;
    for (uint16_t i = 0; i < search.found_slots && offset != 0; ++i) {
      if (!fat16_device_write(fs, offset, &deleted, 1)) return 0;
      offset = fat16_next_slot(fs, offset);
    }
  }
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

// Writes the group of `entry` named `text` at `offsets`: the short entry first, then the
// long-name pieces from the highest down.
uint8_t write_group(const fat16_fs_struct* fs, const fat16_dir_entry_struct* entry,
                    const char* text, size_t length, const uint32_t* offsets, uint16_t lfn_count,
                    const uint8_t short_name[dir::kNameLength]) {
  uint8_t slot[FAT16_SLOT_SIZE];
  std::memset(slot, 0, sizeof slot);
  std::memcpy(slot + dir::kName, short_name, dir::kNameLength);
  slot[dir::kAttributes] = entry->attributes;
  const fat16_stamp now = fat16_now();
  slot[dir::kCreateTenths] = now.tenths;
  disk::put_le16(slot + dir::kCreateTime, now.time);
  disk::put_le16(slot + dir::kCreateDate, now.date);
  disk::put_le16(slot + dir::kAccessDate, now.date);
  disk::put_le16(slot + dir::kWriteTime, now.time);
  disk::put_le16(slot + dir::kWriteDate, now.date);
  disk::put_le16(slot + dir::kCluster, entry->cluster);
  disk::put_le32(slot + dir::kSize, entry->file_size);
  if (!fat16_device_write(fs, offsets[lfn_count], slot, sizeof slot)) return 0;

  const uint8_t checksum = dir::short_name_checksum(short_name);
  for (uint16_t k = lfn_count; k >= 1; --k) {
    std::memset(slot, 0, sizeof slot);
    slot[dir::kLfnOrdinal] = static_cast<uint8_t>(k | (k == lfn_count ? dir::kLfnLastPiece : 0));
    slot[dir::kAttributes] = FAT16_ATTRIB_LFN;
    slot[dir::kLfnChecksum] = checksum;
    fat16_units units{text, length};
    uint16_t unit = 0;
    for (uint32_t i = 0; i < (k - 1u) * dir::kLfnPieceChars; ++i) units.next(&unit);
    bool ended = false;
    for (uint16_t i = 0; i < dir::kLfnPieceChars; ++i) {
      if (ended) {
        unit = dir::kLfnPad;
      } else if (!units.next(&unit)) {
        unit = dir::kLfnEnd;
        ended = true;
      }
      disk::put_le16(slot + dir::kLfnCharOffsets[i], unit);
    }
    fat16_device_write(fs, offsets[lfn_count - k], slot, sizeof slot);  // failure ignored
  }
  return 1;
}

// Stops at the first slot of a directory that is an entry other than "." and "..".
uint8_t find_real_entry_callback(uint8_t* buffer, uint32_t, void* p) {
  if (fat16_slot_free(buffer) || fat16_slot_lfn(buffer)) return 1;
  if (std::memcmp(buffer, ".          ", dir::kNameLength) == 0 ||
      std::memcmp(buffer, "..         ", dir::kNameLength) == 0)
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
    if (!fat16_device_write(fs, start + done, zeros, piece)) return 0;
  }
  return 1;
}

// Claims a cleared cluster and hangs it behind `last`. Its first byte, or 0.
uint32_t grow_directory(fat16_fs_struct* fs, uint16_t last) {
  const uint16_t added = fat16_append_clusters(fs, 0, 1);
  if (added == 0) return 0;
  if (!clear_cluster(fs, added)) {
    fat16_free_clusters(fs, added);
    return 0;
  }
  if (!fat16_write_fat_entry(fs, last, added)) {
    // The link may have reached some copies: the directory ends where it did in all.
    fat16_write_fat_entry(fs, last, disk::fat::kLast);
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
    if (!fat16_device_read(fs, offset, &first, 1)) {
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
      if (!fat16_device_read(fs, offset, &head, 1)) return;
      if (head == FAT16_SLOT_FREE) fat16_device_write(fs, offset, &deleted, 1);
    }
  }
}

// Decodes the group at `dir_entry`'s offset into `on_card`, with the offset of its short
// entry in `short_offset`: 1 when the group is still this entry's. A handle kept across a
// deletion must not act on whatever entry took the slots since.
uint8_t group_still_holds(const fat16_fs_struct* fs, const fat16_dir_entry_struct* dir_entry,
                          fat16_dir_entry_struct* on_card, uint32_t* short_offset) {
  std::memset(on_card, 0, sizeof *on_card);
  *short_offset = 0;
  if (!fat16_decode_group(fs, dir_entry->entry_offset, on_card, short_offset)) return 0;
  if (std::strncmp(on_card->long_name, dir_entry->long_name, sizeof on_card->long_name) != 0)
    return 0;
  return 1;
}

}  // namespace

uint8_t fat16_write_dir_entry(const fat16_fs_struct* fs, const fat16_dir_entry_struct* dir_entry) {
  if (fs == nullptr || dir_entry == nullptr || dir_entry->entry_offset == 0) return 0;
  fat16_dir_entry_struct on_card;
  uint32_t short_offset;
  if (!group_still_holds(fs, dir_entry, &on_card, &short_offset)) return 0;
  // Only the write date, the first cluster and the size change: the name, its alias and
  // the long-name pieces (with their checksum) stay as they are on the card, whatever
  // wrote them. The fields lie in one piece at the end of the short entry.
  uint8_t fields[dir::kSlotSize - dir::kWriteTime];
  const fat16_stamp now = fat16_now();
  disk::put_le16(fields, now.time);
  disk::put_le16(fields + (dir::kWriteDate - dir::kWriteTime), now.date);
  disk::put_le16(fields + (dir::kCluster - dir::kWriteTime), dir_entry->cluster);
  disk::put_le32(fields + (dir::kSize - dir::kWriteTime), dir_entry->file_size);
  return fat16_device_write(fs, short_offset + dir::kWriteTime, fields, sizeof fields);
}

uint8_t fat16_write_new_dir_entry(const fat16_fs_struct* fs, uint16_t dir_cluster,
                                  const fat16_dir_entry_struct* dir_entry, const char* name,
                                  size_t length) {
  if (fs == nullptr || dir_entry == nullptr || dir_entry->entry_offset == 0) return 0;
  if (name == nullptr || !valid_name(name, length)) return 0;
  const uint16_t lfn_count = lfn_count_for(fat16_name_units(name, length));
  uint32_t offsets[kLfnSlotsMax + 1];
  if (!group_offsets(fs, dir_entry->entry_offset, lfn_count + 1, offsets)) return 0;
  for (uint16_t i = 0; i <= lfn_count; ++i) {  // a new group goes to free slots only
    uint8_t first;
    if (!fat16_device_read(fs, offsets[i], &first, 1)) return 0;
    if (first != FAT16_SLOT_FREE && first != FAT16_SLOT_DELETED) return 0;
  }
  uint8_t short_name[dir::kNameLength];
  if (!unique_short_name(fs, dir_cluster, name, length, short_name)) return 0;
  return write_group(fs, dir_entry, name, length, offsets, lfn_count, short_name);
}

namespace {

// Finds room for a group of `needed` slots in the directory that `parent` reads, growing
// a sub-directory by a cleared cluster when it has none. The first slot, or 0 with the
// reason in fs->error.
uint32_t place_for_group(fat16_fs_struct* fs, uint16_t dir_cluster, uint32_t needed) {
  const fat16_header_struct& h = fs->header;
  uint32_t place = 0;
  bool failed = false;
  if (dir_cluster == 0) {
    find_free_run(fs, h.root_dir_offset, h.root_dir_offset + h.root_dir_size, needed, &place,
                  &failed);
    if (place == 0) fs->error = failed ? FAT16_ERROR_DEVICE : FAT16_ERROR_DIR_FULL;
    return place;
  }
  const uint16_t chain_length = fat16_chain_length(fs, dir_cluster);
  if (chain_length == 0) {
    fs->error = FAT16_ERROR_DAMAGED;
    return 0;
  }
  uint16_t cluster = dir_cluster;
  for (uint16_t index = 0;; ++index) {
    const uint32_t start = fat16_cluster_offset(fs, cluster);
    if (find_free_run(fs, start, start + h.cluster_size, needed, &place, &failed)) return place;
    if (failed) {
      fs->error = FAT16_ERROR_DEVICE;
      return 0;
    }
    const uint16_t next = fat16_get_next_cluster(fs, cluster);
    if (next == 0) break;
    if (index + 1u >= chain_length) {  // the chain comes back to a cluster it passed
      fs->error = FAT16_ERROR_DAMAGED;
      return 0;
    }
    cluster = next;
  }
  // A directory holds at most 65,536 slots, the most its entries can be counted with.
  if (static_cast<uint32_t>(chain_length + 1) * h.cluster_size / FAT16_SLOT_SIZE > 65536) {
    fs->error = FAT16_ERROR_DIR_FULL;
    return 0;
  }
  place = grow_directory(fs, cluster);
  if (place == 0)
    fs->error = fat16_get_fs_free(fs) == 0 ? FAT16_ERROR_VOLUME_FULL : FAT16_ERROR_DEVICE;
  return place;
}

}  // namespace

uint8_t fat16_create_file(fat16_dir_struct* parent, const char* file,
                          fat16_dir_entry_struct* dir_entry) {
  if (parent == nullptr || file == nullptr || dir_entry == nullptr) return 0;
  fat16_fs_struct* fs = parent->fs;
  if (fs == nullptr) return 0;
  fs->error = FAT16_ERROR_NONE;
  const size_t length = std::strlen(file);
  if (!valid_name(file, length)) {
    fs->error = FAT16_ERROR_NAME;
    return 0;
  }
  const uint16_t dir_cluster = parent->dir_entry.cluster;
  fat16_reset_dir(parent);
  if (dir_cluster != 0 && !fat16_cluster_valid(fs, dir_cluster)) {
    fs->error = FAT16_ERROR_DAMAGED;
    return 0;
  }
  // The whole directory is searched: a name that exists is never created twice.
  if (fat16_find_in_dir(fs, dir_cluster, file, length, dir_entry)) return 1;
  if (!drop_lookalikes(fs, dir_cluster, file, length)) {
    fs->error = FAT16_ERROR_DEVICE;
    return 0;
  }

  std::memset(dir_entry, 0, sizeof *dir_entry);
  fat16_kept_name(file, length, dir_entry->long_name);
  // Files get the archive bit, as other systems set it on every new or changed file.
  dir_entry->attributes = FAT16_ATTRIB_ARCHIVE;
  // The run is as long as the group: its long-name pieces and the short entry.
  const uint32_t group_slots = lfn_count_for(fat16_name_units(file, length)) + 1u;
  const fat16_header_struct& h = fs->header;
  const uint32_t region_slots =
      dir_cluster == 0 ? h.root_dir_size / FAT16_SLOT_SIZE : h.cluster_size / FAT16_SLOT_SIZE;
  if (group_slots > region_slots) {
    fs->error = FAT16_ERROR_NAME;
    return 0;
  }

  const uint32_t place = place_for_group(fs, dir_cluster, group_slots);
  if (place == 0) return 0;
  if (dir_cluster != 0) seal_free_tails(fs, dir_cluster, place);
  dir_entry->entry_offset = place;
  if (!fat16_write_new_dir_entry(fs, dir_cluster, dir_entry, file, length)) {
    fs->error = FAT16_ERROR_DEVICE;
    return 0;
  }
  return 1;
}

uint8_t fat16_delete_file(fat16_fs_struct* fs, fat16_dir_entry_struct* dir_entry) {
  if (fs == nullptr || dir_entry == nullptr || dir_entry->entry_offset == 0) return 0;

  // A stale or repeated delete must not remove another file, nor release a chain twice.
  fat16_dir_entry_struct on_card;
  uint32_t short_offset;
  if (!group_still_holds(fs, dir_entry, &on_card, &short_offset)) return 0;
  if (std::strcmp(on_card.long_name, ".") == 0 || std::strcmp(on_card.long_name, "..") == 0)
    return 0;
  if ((on_card.attributes & FAT16_ATTRIB_DIR) && fat16_cluster_valid(fs, on_card.cluster)) {
    bool holds_entries = false;
    if (!fat16_scan_dir(fs, on_card.cluster, find_real_entry_callback, &holds_entries)) return 0;
    if (holds_entries) return 0;
  }

  uint32_t offset = dir_entry->entry_offset;
  for (uint16_t i = 0; i < FAT16_GROUP_SLOTS_MAX && offset != 0; ++i) {
    uint8_t head[12];
    if (!fat16_device_read(fs, offset, head, sizeof head)) return 0;
    head[0] = FAT16_SLOT_DELETED;
    if (!fat16_device_write(fs, offset, head, sizeof head)) return 0;
    if (offset == short_offset) break;
    offset = fat16_next_slot(fs, offset);
  }
  if (on_card.cluster == 0) return 1;
  return fat16_free_clusters(fs, on_card.cluster);
}
