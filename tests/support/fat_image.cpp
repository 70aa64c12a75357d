/*
 * Encodes FAT16 directory slots and table entries byte by byte, in slots of their own or in place
 * in an image. A long name is built backwards from its short entry: named takes the checksum of
 * the finished short slot, has it stored in each long-name slot, and puts the short slot last.
 * Offsets are used as given, so the image must already be large enough.
 */
#include "support/fat_image.h"

#include <cstring>

#include "storage/disk_codec.h"

namespace test_support {

DirSlot short_slot(const char* name11, uint8_t attributes, uint16_t cluster, uint32_t size) {
  DirSlot s{};
  std::memcpy(s.data(), name11, 11);
  s[11] = attributes;
  disk::put_le16(s.data() + 26, cluster);
  disk::put_le32(s.data() + 28, size);
  return s;
}

uint8_t short_name_checksum(const uint8_t* name11) {
  uint8_t sum = 0;
  // Each step rotates the sum right by one bit within 8 bits, then adds the next byte: 0x01
  // becomes 0x80 before the addition.
  for (int i = 0; i < 11; ++i)
    sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
  return sum;
}

std::vector<DirSlot> lfn_slots(const std::u16string& name, uint8_t checksum) {
  static const size_t offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  // Rounds up: 13 units need one slot, 14 need two, and an empty name none.
  const size_t pieces = (name.size() + 12) / 13;
  std::vector<DirSlot> out;
  for (size_t k = pieces; k >= 1; --k) {
    DirSlot s{};
    s[0] = static_cast<uint8_t>(k | (k == pieces ? 0x40 : 0));
    s[11] = FAT16_ATTRIB_LFN;
    s[13] = checksum;
    for (size_t i = 0; i < 13; ++i) {
      const size_t at = (k - 1) * 13 + i;
      // The 0 unit goes right after the name, so a name of exactly 13 units fills its slot and has
      // neither terminator nor padding.
      const char16_t unit = at < name.size() ? name[at] : at == name.size() ? 0 : 0xFFFF;
      disk::put_le16(s.data() + offsets[i], unit);
    }
    out.push_back(s);
  }
  return out;
}

std::vector<DirSlot> named(const std::u16string& name, const DirSlot& short_entry) {
  std::vector<DirSlot> group = lfn_slots(name, short_name_checksum(short_entry.data()));
  group.push_back(short_entry);
  return group;
}

std::u16string wide(const std::string& text) { return {text.begin(), text.end()}; }

void put_slot(std::vector<uint8_t>& image, uint32_t offset, const DirSlot& slot) {
  std::memcpy(image.data() + offset, slot.data(), slot.size());
}

void put_fat_entry(std::vector<uint8_t>& image, uint32_t fat_offset, uint32_t n, uint16_t v) {
  disk::put_le16(image.data() + fat_offset + 2 * n, v);
}

void set_fat(std::vector<uint8_t>& image, const fat16_header_struct& h, uint32_t n, uint16_t v) {
  for (uint32_t copy = 0; copy < h.fat_copies; ++copy)
    put_fat_entry(image, h.fat_offset + copy * h.fat_copy_size, n, v);
}

uint16_t fat_entry(const std::vector<uint8_t>& image, const fat16_header_struct& h, uint32_t n) {
  return disk::get_le16(image.data() + h.fat_offset + 2 * n);
}

}  // namespace test_support
