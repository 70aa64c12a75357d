// Renaming an entry to a short name, in place: the entry keeps its slot, its data and
// its dates, and loses its long name. The long-name pieces are deleted first and the
// short name written last, so a power cut in between leaves the entry under its old
// short name, never two names for one file.
#include <cstring>

#include "storage/fat16_internal.h"

namespace {

using namespace disk;

bool short_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The 11 stored bytes of `name` when it is an upper-case NAME.EXT short name.
bool short_name_bytes(const char* name, uint8_t out[dir::kNameLength]) {
  std::memset(out, ' ', dir::kNameLength);
  size_t i = 0;
  for (; name[i] != '\0' && name[i] != '.'; ++i) {
    if (i == dir::kBaseLength || !short_name_char(name[i])) return false;
    out[i] = static_cast<uint8_t>(name[i]);
  }
  if (i == 0) return false;
  if (name[i] == '\0') return true;
  const char* extension = name + i + 1;
  size_t j = 0;
  for (; extension[j] != '\0'; ++j) {
    if (j == dir::kExtensionLength || !short_name_char(extension[j])) return false;
    out[dir::kExtension + j] = static_cast<uint8_t>(extension[j]);
  }
  return j > 0;
}

}  // namespace

uint8_t fat16_rename_file(fat16_dir_struct* parent, fat16_dir_entry_struct* dir_entry,
                          const char* name) {
  if (parent == nullptr || dir_entry == nullptr || name == nullptr || dir_entry->entry_offset == 0)
    return 0;
  const fat16_fs_struct* fs = parent->fs;
  uint8_t stored[dir::kNameLength];
  fat16_dir_entry_struct existing{};
  // The entry's own alias answers to the name too: renaming to it only drops the long name.
  if (!short_name_bytes(name, stored) ||
      (fat16_find_in_dir(fs, parent->dir_entry.cluster, name, std::strlen(name), &existing) &&
       existing.entry_offset != dir_entry->entry_offset))
    return 0;
  fat16_dir_entry_struct decoded{};
  uint32_t short_offset = 0;
  if (!fat16_decode_group(fs, dir_entry->entry_offset, &decoded, &short_offset) ||
      decoded.cluster != dir_entry->cluster)
    return 0;
  const uint8_t deleted = FAT16_SLOT_DELETED;
  for (uint32_t offset = dir_entry->entry_offset; offset != short_offset;
       offset = fat16_next_slot(fs, offset)) {
    if (offset == 0 || !fat16_device_write(fs, offset, &deleted, 1)) return 0;
  }
  uint8_t slot[FAT16_SLOT_SIZE];
  if (!fat16_device_read(fs, short_offset, slot, sizeof slot)) return 0;
  std::memcpy(slot + dir::kName, stored, sizeof stored);
  slot[dir::kCaseFlags] = 0;
  if (!fat16_device_write(fs, short_offset, slot, sizeof slot)) return 0;
  std::strcpy(dir_entry->long_name, name);
  dir_entry->entry_offset = short_offset;
  return 1;
}
