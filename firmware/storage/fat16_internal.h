// Operations internal to the FAT16 module, shared by its source files. Not part of the
// interface offered to application code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/disk_codec.h"
#include "storage/fat16.h"

inline constexpr uint8_t FAT16_SLOT_FREE = disk::dir::kFree;
inline constexpr uint8_t FAT16_SLOT_DELETED = disk::dir::kDeleted;
inline constexpr uint32_t FAT16_SLOT_SIZE = disk::dir::kSlotSize;
// Slots of one entry's group at most: 63 long-name pieces and the short entry.
inline constexpr uint16_t FAT16_GROUP_SLOTS_MAX = 64;

// A slot that holds no entry: never used, or deleted.
inline bool fat16_slot_free(const uint8_t* slot) {
  return slot[0] == FAT16_SLOT_FREE || slot[0] == FAT16_SLOT_DELETED;
}
// A slot that holds a piece of a long name.
inline bool fat16_slot_lfn(const uint8_t* slot) {
  return slot[disk::dir::kAttributes] == FAT16_ATTRIB_LFN;
}

// Names: UTF-8 for callers, UTF-16 units on the card.
inline constexpr uint32_t FAT16_UTF8_INVALID = 0xFFFFFFFF;
inline constexpr uint16_t FAT16_NAME_UNITS_BAD = 0xFFFF;  // not UTF-8, or too long
// The code point at text[*at] (moving *at behind it); FAT16_UTF8_INVALID for bytes that
// are no UTF-8 character (overlong forms and surrogates included).
uint32_t fat16_utf8_next(const char* text, size_t length, size_t* at);
// Writes `cp` as UTF-8 into `out` (room for 4 bytes); the bytes written.
size_t fat16_utf8_put(uint32_t cp, char* out);
// The UTF-16 units of a UTF-8 name, one after the other.
struct fat16_units {
  const char* text;
  size_t length;
  size_t at = 0;
  uint16_t low = 0;  // second half of a surrogate pair still to come
  bool bad = false;  // the text is not UTF-8
  // The next unit; false at the end or at bytes that are not UTF-8 (then `bad`).
  bool next(uint16_t* unit);
};
// UTF-16 units of a name; FAT16_NAME_UNITS_BAD when it is not UTF-8 or has more than
// FAT16_LONG_NAME_MAX.
uint16_t fat16_name_units(const char* name, size_t length);
// A unit as names compare it: letters of ASCII, Latin-1, Greek and Cyrillic in upper case.
uint16_t fat16_fold_unit(uint16_t unit);
// The lower-case letter of `unit` in the blocks fat16_fold_unit folds.
uint16_t fat16_lower_unit(uint16_t unit);
// The character a byte of a short name stands for (code page 850 beyond ASCII).
uint16_t fat16_oem_unit(uint8_t byte);
// The first FAT16_NAME_MAX characters of `count` units as NUL-terminated UTF-8 in `out`
// (FAT16_NAME_BYTES_MAX + 1 bytes); a lone surrogate becomes U+FFFD. The bytes written.
size_t fat16_units_to_utf8(const uint16_t* units, size_t count, char* out);
// The first FAT16_NAME_MAX characters of a UTF-8 name, NUL-terminated in `out`.
size_t fat16_kept_name(const char* name, size_t length, char* out);

// A date stamp as entries store it.
struct fat16_stamp {
  uint16_t date;
  uint16_t time;
  uint8_t tenths;
};
// Now, from the clock set with fat16_set_clock, or the default date.
fat16_stamp fat16_now();

// A run of long-name pieces as the slots of a directory bring them, and whether it is
// the long name of the short entry that follows: the piece marked last comes first, the
// ordinals count down to 1, and every piece carries the short name's checksum.
struct fat16_lfn_run {
  bool active = false;  // a piece marked last started the run
  bool broken = false;  // a piece out of order or with another checksum
  uint8_t next = 0;     // ordinal the next piece must carry; 0 after piece 1
  uint8_t checksum = 0;
  uint16_t units = 0;  // the name's length, from the piece that carries its end
  void start(const uint8_t* slot);
  void take(const uint8_t* slot);
  bool belongs_to(const uint8_t* short_slot) const;
};

// Whether `count` characters of a long-name piece equal units `first` on of a UTF-8 name,
// letters without regard to case.
bool fat16_piece_matches(const char* name, size_t name_length, const uint8_t* slot, uint32_t first,
                         uint32_t count);

// State of one locating scan over a directory's slots: by index (name null) or by name.
struct fat16_read_callback_arg {
  uint16_t entry_cur;     // entries counted so far
  uint16_t entry_num;     // index of the entry sought
  uint32_t entry_offset;  // first slot of the entry found; 0 while not found
  uint32_t group_start;   // first slot of the long-name run in progress; 0 for none
  uint16_t group_slots;   // long-name slots in that run
  uint32_t short_offset;  // slot of the found entry's short entry
  const char* name;       // name sought, or null
  uint16_t name_length;   // its bytes
  uint16_t name_units;    // its UTF-16 units; FAT16_NAME_UNITS_BAD: no long name matches
  fat16_lfn_run run;      // the long-name run in progress
  bool lfn_matches;       // the run's pieces so far agree with the name
};

// State of one free-space pass.
struct fat16_usage_count_callback_arg {
  uint16_t cluster_count;  // FAT entries found to be 0
  uint8_t buffer_size;     // bytes of each piece examined
};

// Watches a walk along a chain: a chain that loops is noticed within about twice its
// length (Brent's method: the cluster met at each power-of-two step is remembered and
// compared), and no walk takes more steps than the table has entries.
struct fat16_chain_walk {
  uint16_t mark = 0;
  uint32_t power = 1;
  uint32_t since_mark = 0;
  uint32_t steps = 0;
  // Call for each cluster reached; false when the walk must stop.
  bool step(uint16_t cluster, uint16_t cluster_max) {
    if (cluster == mark || ++steps > cluster_max) return false;
    if (++since_mark == power) {
      mark = cluster;
      power *= 2;
      since_mark = 0;
    }
    return true;
  }
};

// Device access bounded by the volume's reach: an access outside it fails without
// reaching the device.
uint8_t fat16_device_read(const fat16_fs_struct* fs, uint32_t offset, uint8_t* buffer,
                          uint16_t length);
uint8_t fat16_device_read_interval(const fat16_fs_struct* fs, uint32_t offset, uint8_t* buffer,
                                   uint16_t interval, uint16_t length,
                                   device_read_callback_t callback, void* p);
uint8_t fat16_device_write(const fat16_fs_struct* fs, uint32_t offset, const uint8_t* buffer,
                           uint16_t length);

// Volume.
uint8_t fat16_read_header(fat16_fs_struct* fs);
uint8_t fat16_get_fs_free_callback(uint8_t* buffer, uint32_t offset, void* p);

// Cluster chains.
uint16_t fat16_cluster_max(const fat16_fs_struct* fs);
uint8_t fat16_cluster_valid(const fat16_fs_struct* fs, uint16_t cluster_num);
uint32_t fat16_cluster_offset(const fat16_fs_struct* fs, uint16_t cluster_num);
uint8_t fat16_read_fat_entry(const fat16_fs_struct* fs, uint16_t cluster_num, uint16_t* value);
uint8_t fat16_write_fat_entry(const fat16_fs_struct* fs, uint16_t cluster_num, uint16_t value);
uint16_t fat16_get_next_cluster(const fat16_fs_struct* fs, uint16_t cluster_num);
uint16_t fat16_append_clusters(fat16_fs_struct* fs, uint16_t cluster_num, uint16_t count);
// Claims up to `count` free clusters in a row (1 at least, within one FAT sector) from
// the free-space hint on and hangs them behind `tail`, the last cluster of a chain: in
// each FAT copy the run's entries and the link, copy after copy. The run's first
// cluster, with its last in `run_last`; 0 (run_last 0) when no cluster could be claimed,
// with every copy as it was.
uint16_t fat16_claim_run(fat16_fs_struct* fs, uint16_t tail, uint16_t count, uint16_t* run_last);
uint8_t fat16_free_clusters(fat16_fs_struct* fs, uint16_t cluster_num);
uint8_t fat16_terminate_clusters(fat16_fs_struct* fs, uint16_t cluster_num);
// The number of clusters of the chain from `first` before it ends or comes back to a
// cluster it passed (Brent's method: time proportional to that number, no memory). 0
// for a first cluster that names no data.
uint16_t fat16_chain_length(const fat16_fs_struct* fs, uint16_t first);
// The successor of `cluster` when the FAT piece behind it links clusters in a row: reads
// the FAT from `cluster` on up to the end of its sector and reports in `run_last` the
// last cluster of the row that begins at `cluster` and in the result the cluster that
// follows `run_last` (0 at the end of the chain). On a read failure `run_last` is 0.
uint16_t fat16_read_run(const fat16_fs_struct* fs, uint16_t cluster, uint16_t* run_last);

// Directory slots.
uint32_t fat16_next_slot(const fat16_fs_struct* fs, uint32_t slot_offset);
uint8_t fat16_read_root_dir_entry(const fat16_fs_struct* fs, uint16_t entry_num,
                                  fat16_dir_entry_struct* dir_entry);
uint8_t fat16_read_sub_dir_entry(const fat16_fs_struct* fs, uint16_t entry_num,
                                 const fat16_dir_entry_struct* parent,
                                 fat16_dir_entry_struct* dir_entry);
uint8_t fat16_dir_entry_seek_callback(uint8_t* buffer, uint32_t offset, void* p);
uint8_t fat16_interpret_dir_entry(fat16_dir_entry_struct* dir_entry, const uint8_t* raw_entry);
uint8_t fat16_decode_group(const fat16_fs_struct* fs, uint32_t entry_offset,
                           fat16_dir_entry_struct* dir_entry, uint32_t* short_offset);
uint8_t fat16_scan_dir(const fat16_fs_struct* fs, uint16_t dir_cluster,
                       device_read_callback_t callback, void* p);
// Looks `name` (its first `name_length` bytes) up in the directory whose first cluster is
// `dir_cluster` (0: root). 1 with the entry in `dir_entry`; 0 when there is none or the
// directory cannot be read.
uint8_t fat16_find_in_dir(const fat16_fs_struct* fs, uint16_t dir_cluster, const char* name,
                          size_t name_length, fat16_dir_entry_struct* dir_entry);
// 1 when the 11 bytes of a short entry, shown in NAME.EXT form, equal `name` (ASCII
// letters in either case).
uint8_t fat16_short_name_matches(const uint8_t* short_name, const char* name, size_t name_length);
uint8_t fat16_write_dir_entry(const fat16_fs_struct* fs, const fat16_dir_entry_struct* dir_entry);
// Writes the group of a new entry named `name` into free slots of the directory at
// `dir_cluster`, from dir_entry->entry_offset on.
uint8_t fat16_write_new_dir_entry(const fat16_fs_struct* fs, uint16_t dir_cluster,
                                  const fat16_dir_entry_struct* dir_entry, const char* name,
                                  size_t name_length);
