// FAT16 file system with long file names.
//
// A volume is opened on a partition (storage/partition.h) and reached only through the
// partition's three callbacks; every offset is an absolute byte offset on the device, so
// a volume must lie within the first 4 GiB of it. Results are 1 for success and 0 for
// failure, pointers are null on failure, and file reads and writes return a byte count
// or -1. Records come from the heap; close handles before their volume and the volume
// before its partition. Nothing here writes the device's cache back: call sd_raw_sync.
//
// Names: lookups (paths, open, create, delete) compare the whole given name with the
// whole name on the card, ASCII letters without regard to case: an entry's long name
// when it has one (and its 8.3 alias too), else its short name in NAME.EXT form. Names
// are UTF-8; a long name belongs to its short entry only when its pieces run in order
// and carry that entry's checksum. A decoded entry keeps the first FAT16_NAME_MAX
// characters of its name, and a short name is shown with the lower-case flags other
// systems store with it. New files get their whole name (up to FAT16_LONG_NAME_MAX
// UTF-16 units) as a long name, a unique upper-case 8.3 alias, the archive bit and the
// date of the clock below. What a caller can rely on beyond the comments below, on
// damaged volumes too, is written down in docs/storage.md.
#pragma once

#include <cstdint>

#include "storage/partition.h"

// Attribute bits of a directory entry, as stored. A listing returns the volume label
// too: it is the entry with FAT16_ATTRIB_VOLUME set (and FAT16_ATTRIB_DIR clear).
inline constexpr uint8_t FAT16_ATTRIB_READONLY = 0x01;
inline constexpr uint8_t FAT16_ATTRIB_HIDDEN = 0x02;
inline constexpr uint8_t FAT16_ATTRIB_SYSTEM = 0x04;
inline constexpr uint8_t FAT16_ATTRIB_VOLUME = 0x08;
inline constexpr uint8_t FAT16_ATTRIB_DIR = 0x10;
inline constexpr uint8_t FAT16_ATTRIB_ARCHIVE = 0x20;
inline constexpr uint8_t FAT16_ATTRIB_LFN = 0x0F;  // a long-name slot; never in a decoded entry

// Origins of fat16_seek_file.
inline constexpr uint8_t FAT16_SEEK_SET = 0;  // from the start of the file
inline constexpr uint8_t FAT16_SEEK_CUR = 1;  // from the current position
inline constexpr uint8_t FAT16_SEEK_END = 2;  // from the end of the file

// Names are UTF-8 for the caller and UTF-16 on the card.
// Characters of a name that a decoded entry keeps, and the bytes long_name holds for
// them besides its NUL: a character takes up to 4 bytes in UTF-8.
inline constexpr uint16_t FAT16_NAME_MAX = 31;
inline constexpr uint16_t FAT16_NAME_BYTES_MAX = 4 * FAT16_NAME_MAX;
// Longest name a file can be created with (and found by), in UTF-16 units: a character
// outside the Basic Multilingual Plane takes two.
inline constexpr uint16_t FAT16_LONG_NAME_MAX = 255;

// Date stamps. New entries get their creation, write and access date from the clock
// set with fat16_set_clock, and every rewrite of an entry its write date and time.
// Without a clock, or when it gives no valid time, the stamp is FAT16_DEFAULT_YEAR-01-01
// 00:00:00, the first date a FAT entry can hold.
inline constexpr uint16_t FAT16_DEFAULT_YEAR = 1980;
struct fat16_time_struct {
  uint16_t year;   // 1980 to 2107
  uint8_t month;   // 1 to 12
  uint8_t day;     // 1 to 31
  uint8_t hour;    // 0 to 23
  uint8_t minute;  // 0 to 59
  uint8_t second;  // 0 to 59
};
// Fills `now` with the local time; 0 when the time is not known.
using fat16_clock_t = uint8_t (*)(fat16_time_struct* now);
// The one clock of the library; null (the default) for none.
void fat16_set_clock(fat16_clock_t clock);
// Largest count one read or write moves: counts come back as int16_t.
inline constexpr uint16_t FAT16_COUNT_MAX = 32767;

// Why the last fat16_create_file of a volume failed (fat16_fs_struct::error).
inline constexpr uint8_t FAT16_ERROR_NONE = 0;
inline constexpr uint8_t FAT16_ERROR_DEVICE = 1;       // a read or write of the device failed
inline constexpr uint8_t FAT16_ERROR_NAME = 2;         // a name no entry can have
inline constexpr uint8_t FAT16_ERROR_DIR_FULL = 3;     // the directory has no room left
inline constexpr uint8_t FAT16_ERROR_VOLUME_FULL = 4;  // no free cluster to grow the directory
inline constexpr uint8_t FAT16_ERROR_DAMAGED = 5;      // the directory's chain is broken or loops

// Geometry of an open volume, derived once from its boot sector.
struct fat16_header_struct {
  uint32_t size;                 // bytes of the whole volume, as its boot sector gives them
  uint32_t fat_offset;           // device offset of the first FAT
  uint32_t fat_size;             // bytes of the FAT in use: 2 * (data clusters + 2)
  uint16_t sector_size;          // bytes per sector
  uint16_t cluster_size;         // bytes per cluster
  uint32_t root_dir_offset;      // device offset of the root directory
  uint32_t cluster_zero_offset;  // device offset of the data region (cluster 2)
  uint8_t fat_copies;            // number of FAT copies, each updated on every change
  uint32_t fat_copy_size;        // bytes from one FAT copy to the next
  uint32_t root_dir_size;        // bytes of the root directory's own slots: 32 * entries
  uint32_t volume_offset;        // device offset of the boot sector
  // Bytes from volume_offset on that the volume may touch: its size, or less when the
  // partition table gives the partition fewer sectors. No access goes beyond them.
  uint32_t reach;
  uint16_t cluster_end;  // clusters from here on lie beyond the reach: never claimed
};

// An open volume. The partition is borrowed and must outlive the volume.
struct fat16_fs_struct {
  partition_struct* partition;
  fat16_header_struct header;
  uint16_t free_hint;  // where the search for a free cluster starts
  uint8_t error;       // FAT16_ERROR_* of the last failed creation
};

// One directory entry in decoded form. The root directory is represented by an entry
// with an empty name, attributes 0x10, cluster 0, size 0 and entry_offset 0.
struct fat16_dir_entry_struct {
  char long_name[FAT16_NAME_BYTES_MAX + 1];  // NUL-terminated UTF-8, its first 31 characters
  uint8_t attributes;                        // FAT attribute byte (FAT16_ATTRIB_*)
  uint16_t cluster;       // first cluster; 0 for an empty file and the root directory
  uint32_t file_size;     // bytes
  uint32_t entry_offset;  // device offset of the entry's first slot; 0: no place on disk
};

// An open file.
struct fat16_file_struct {
  fat16_fs_struct* fs;
  fat16_dir_entry_struct dir_entry;  // the handle's own copy, kept up to date
  uint32_t pos;                      // byte position, never beyond file_size
  uint16_t pos_cluster;              // cluster holding pos when known, else 0
  // Clusters of the chain before it ends or comes back to a cluster it passed; 0 while
  // not counted. Reading and writing never go beyond them.
  uint16_t chain_length;
  // A run of the chain known from the FAT: every cluster from run_first to run_last
  // links to the one after it, and run_last links to run_next (0: the chain ends).
  uint16_t run_first;
  uint16_t run_last;
  uint16_t run_next;
  // Bytes were written without the entry being rewritten: closing stamps its write date.
  uint8_t stamp_due;
};

// An open directory. A read goes on from where the previous one stopped.
struct fat16_dir_struct {
  fat16_fs_struct* fs;
  fat16_dir_entry_struct dir_entry;  // the directory's own entry; cluster 0: root
  uint16_t entry_next;               // entries read since the start
  uint32_t next_slot;     // device offset of the slot the next read starts at; 0: the first
  uint16_t next_index;    // index in the chain of the cluster that holds next_slot
  uint16_t chain_length;  // clusters of the directory's chain, 0 while not counted
};

// Volume. fat16_open needs a partition with a write callback; it prints
// "MALLOC FAILS\n\r" or "Failed Reading Header\n\r" on failure.
fat16_fs_struct* fat16_open(partition_struct* partition);
void fat16_close(fat16_fs_struct* fs);

// Directories and paths. fat16_get_dir_entry_of_path resolves from the root; "/" gives
// the root entry, repeated slashes count as one, and a trailing slash names a directory
// only. fat16_read_dir gives the entries in order (the label included, entries without
// a name left out); 0 at the end, after which it starts again. find_file_in_dir searches
// the whole directory and leaves the handle at its first entry.
fat16_dir_struct* fat16_open_dir(fat16_fs_struct* fs, const fat16_dir_entry_struct* dir_entry);
void fat16_close_dir(fat16_dir_struct* dd);
uint8_t fat16_read_dir(fat16_dir_struct* dd, fat16_dir_entry_struct* dir_entry);
uint8_t fat16_reset_dir(fat16_dir_struct* dd);
uint8_t fat16_get_dir_entry_of_path(fat16_fs_struct* fs, const char* path,
                                    fat16_dir_entry_struct* dir_entry);
uint8_t find_file_in_dir(fat16_fs_struct* fs, fat16_dir_struct* dd, const char* name,
                         fat16_dir_entry_struct* dir_entry);

// Files. whence: FAT16_SEEK_*; seeking beyond the end grows the file (its new bytes are
// not cleared). A read or write moves at most FAT16_COUNT_MAX bytes. A write stamps the
// entry's write date when it grows the file, else when the handle is closed.
fat16_file_struct* fat16_open_file(fat16_fs_struct* fs, const fat16_dir_entry_struct* dir_entry);
void fat16_close_file(fat16_file_struct* fd);
int16_t fat16_read_file(fat16_file_struct* fd, uint8_t* buffer, uint16_t buffer_len);
uint8_t fat16_seek_file(fat16_file_struct* fd, int32_t* offset, uint8_t whence);
int fat16_file_size(fat16_file_struct* file);
fat16_file_struct* open_file_in_dir(fat16_fs_struct* fs, fat16_dir_struct* dd, const char* name);
int16_t fat16_write_file(fat16_file_struct* fd, const uint8_t* buffer, uint16_t buffer_len);
uint8_t fat16_resize_file(fat16_file_struct* fd, uint32_t size);

// Creation and deletion. fat16_create_file gives 1 also when the name exists (dir_entry
// then holds the existing entry, which may be a directory); on failure the volume's
// `error` says why.
uint8_t fat16_create_file(fat16_dir_struct* parent, const char* file,
                          fat16_dir_entry_struct* dir_entry);
uint8_t fat16_delete_file(fat16_fs_struct* fs, fat16_dir_entry_struct* dir_entry);
// Renames the entry `dir_entry` of the open directory `parent` to `name`, an upper-case
// short name (NAME.EXT: 1 to 8 and 0 to 3 of A-Z, 0-9, '_' and '-'), in place: its long
// name goes, its data and dates stay. 0 when the name is not such a name, another entry
// of the directory has it, or the device fails; dir_entry then holds the new name.
uint8_t fat16_rename_file(fat16_dir_struct* parent, fat16_dir_entry_struct* dir_entry,
                          const char* name);

// Usage, in bytes of whole clusters that lie within the volume's reach.
uint32_t fat16_get_fs_size(const fat16_fs_struct* fs);
uint32_t fat16_get_fs_free(const fat16_fs_struct* fs);
