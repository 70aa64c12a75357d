// FAT16 file system with long file names.
//
// A volume is opened on a partition (storage/partition.h) and reached only through the
// partition's three callbacks; every offset is an absolute byte offset on the device, so
// a volume must lie within the first 4 GiB of it. Results are 1 for success and 0 for
// failure, pointers are null on failure, and file reads and writes return a byte count
// or -1. Records come from the heap; close handles before their volume and the volume
// before its partition. Nothing here writes the device's cache back: call sd_raw_sync.
//
// Names: a long name is kept to its first 31 characters (only the low byte of each
// UTF-16 unit); an entry without a long name is known by its short name in NAME.EXT form,
// exactly as stored. Names are compared case-sensitively, and a name given to a lookup or
// to fat16_create_file is cut to 31 characters first, so a file created by a name is
// found again by that name.
//
// Where this library departs from the plain reading of its design, for the safety of the
// data on the card:
//  - Every FAT entry that is written goes to the same entry of every FAT copy that the
//    boot sector announces (fat_copies and fat_copy_size of the header); reads use the
//    first copy. When the first copy cannot be written the others are left alone, and a
//    chain whose extension could not be linked keeps its old end mark.
//  - fat16_open refuses ("Failed Reading Header") a boot sector with 0 bytes per sector
//    or a sector size that is not a multiple of 32, a cluster of 65,536 bytes or more, no
//    FAT copy, a reserved region smaller than the 512 bytes of the boot sector (the FAT
//    would be written over it), a FAT too small for the cluster count, a layout larger
//    than the volume, or a volume that ends beyond 4 GiB on the device. The data region starts at
//    the first sector boundary behind the root directory; the root directory itself is its
//    max_root_entries slots (root_dir_size), never the filler up to that boundary.
//  - A FAT value outside 2 to cluster_max - 1 that is not a free, reserved, bad or
//    end-of-chain mark ends a chain as an error. Every walk along a chain is bounded by
//    the number of FAT entries, so a chain that loops never hangs the caller. A cluster
//    number outside the table is never used to address data or the FAT. Cutting a file's
//    chain that loops back into the part that stays only cuts it (result 0) and releases
//    nothing.
//  - Directory groups of any length (long names of 79 characters and more) are located
//    and decoded; a group split across clusters of a sub-directory is followed along the
//    chain; root directories of 2,048 slots or more are scanned in pieces. Long-name
//    pieces that are not preceded by the piece carrying the 0x40 mark (orphans left by
//    other systems) do not start an entry, so the entry behind them stays reachable.
//  - Rewriting a directory entry (when a file grows or is resized) first checks that the
//    group at the entry's offset still holds the entry (same name); a handle kept across
//    a deletion thus fails instead of writing over another entry. The full group is
//    written only when it has the shape this library writes; otherwise only the first
//    cluster and the size of the entry's short entry are updated in place. No slot
//    outside the entry's own group is ever written.
//  - Short names: a new entry gets the usual 8.3 name (base and extension as given, a
//    base of more than 8 bytes cut to 6 and two hex digits), with a space or dot inside
//    it written as '_' and a first byte 0xE5 (the deleted mark) as 0x05; when another
//    entry of the directory already has that short name, other digits are taken
//    (creation fails when all 256 are used). A rewrite keeps the
//    short name the entry has on the card, so the checksums of its long-name pieces stay
//    right and the name stays unique.
//  - A cluster claimed to grow a sub-directory is cleared before it joins the chain.
//    When a new group goes behind free slots marked 0x00 (the end mark for other
//    systems) in an earlier cluster, those are marked deleted (0xE5) instead.
//  - fat16_write_file: when the growth of the entry cannot be written, pos_cluster is
//    cleared along with pos going back to the old end. When the first data write into
//    an empty file fails, the cluster just claimed for it is released again (result 0).
//    A first cluster claimed for an entry that has a size but no cluster (a damaged
//    entry) is written to the entry even though the write does not grow the file.
//  - fat16_file_size of a null handle is 0.
//  - fat16_delete_file checks that the group at the entry's offset still holds the entry
//    (same name) and releases the chain named on the card; it refuses the dot entries and
//    a sub-directory that holds entries other than "." and "..".
//  - A path component of 256 characters or more finds nothing.
//  - fat16_seek_file refuses (0, nothing changed) a position below 0 or above 4 GiB - 1.
//  - Reads and writes of more than 32,767 bytes are cut to 32,767 (a short count).
//  - fat16_resize_file refuses, without claiming anything, a size that needs more
//    clusters than the volume has.
#pragma once

#include <cstdint>

#include "storage/partition.h"

// Geometry of an open volume, derived once from its boot sector.
struct fat16_header_struct {
  uint32_t size;                 // bytes of the whole volume
  uint32_t fat_offset;           // device offset of the first FAT
  uint32_t fat_size;             // bytes of the FAT in use: 2 * (data clusters + 2)
  uint16_t sector_size;          // bytes per sector
  uint16_t cluster_size;         // bytes per cluster
  uint32_t root_dir_offset;      // device offset of the root directory
  uint32_t cluster_zero_offset;  // device offset of the data region (cluster 2)
  uint8_t fat_copies;            // number of FAT copies, each updated on every change
  uint32_t fat_copy_size;        // bytes from one FAT copy to the next
  uint32_t root_dir_size;        // bytes of the root directory's own slots: 32 * entries
};

// An open volume. The partition is borrowed and must outlive the volume.
struct fat16_fs_struct {
  partition_struct* partition;
  fat16_header_struct header;
};

// One directory entry in decoded form. The root directory is represented by an entry
// with an empty name, attributes 0x10, cluster 0, size 0 and entry_offset 0.
struct fat16_dir_entry_struct {
  char long_name[32];     // NUL-terminated long name (up to 31 characters) or NAME.EXT
  uint8_t attributes;     // FAT attribute byte; 0x10 marks a directory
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
};

// An open directory.
struct fat16_dir_struct {
  fat16_fs_struct* fs;
  fat16_dir_entry_struct dir_entry;  // the directory's own entry; cluster 0: root
  uint16_t entry_next;               // index of the entry the next read returns
};

// Volume. fat16_open needs a partition with a write callback; it prints
// "MALLOC FAILS\n\r" or "Failed Reading Header\n\r" on failure.
fat16_fs_struct* fat16_open(partition_struct* partition);
void fat16_close(fat16_fs_struct* fs);

// Directories and paths. fat16_get_dir_entry_of_path resolves from the root; "/" gives
// the root entry. find_file_in_dir searches from the handle's position and leaves the
// handle at its first entry.
fat16_dir_struct* fat16_open_dir(fat16_fs_struct* fs, const fat16_dir_entry_struct* dir_entry);
void fat16_close_dir(fat16_dir_struct* dd);
uint8_t fat16_read_dir(fat16_dir_struct* dd, fat16_dir_entry_struct* dir_entry);
uint8_t fat16_reset_dir(fat16_dir_struct* dd);
uint8_t fat16_get_dir_entry_of_path(fat16_fs_struct* fs, const char* path,
                                    fat16_dir_entry_struct* dir_entry);
uint8_t find_file_in_dir(fat16_fs_struct* fs, fat16_dir_struct* dd, const char* name,
                         fat16_dir_entry_struct* dir_entry);

// Files. whence: 0 from the start, 1 from pos, 2 from the end; seeking beyond the end
// grows the file (its new bytes are not cleared).
fat16_file_struct* fat16_open_file(fat16_fs_struct* fs, const fat16_dir_entry_struct* dir_entry);
void fat16_close_file(fat16_file_struct* fd);
int16_t fat16_read_file(fat16_file_struct* fd, uint8_t* buffer, uint16_t buffer_len);
uint8_t fat16_seek_file(fat16_file_struct* fd, int32_t* offset, uint8_t whence);
int fat16_file_size(fat16_file_struct* file);
fat16_file_struct* open_file_in_dir(fat16_fs_struct* fs, fat16_dir_struct* dd, const char* name);
int16_t fat16_write_file(fat16_file_struct* fd, const uint8_t* buffer, uint16_t buffer_len);
uint8_t fat16_resize_file(fat16_file_struct* fd, uint32_t size);

// Creation and deletion. fat16_create_file gives 1 also when the name exists (dir_entry
// then holds the existing entry, which may be a directory).
uint8_t fat16_create_file(fat16_dir_struct* parent, const char* file,
                          fat16_dir_entry_struct* dir_entry);
uint8_t fat16_delete_file(fat16_fs_struct* fs, fat16_dir_entry_struct* dir_entry);

// Usage, in bytes of whole clusters.
uint32_t fat16_get_fs_size(const fat16_fs_struct* fs);
uint32_t fat16_get_fs_free(const fat16_fs_struct* fs);
