// Builders of FAT16 volumes laid out by hand: directory slots (short entries and the
// long-name slots in front of them) and FAT entries, written into an image in memory.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/fat16.h"

namespace test_support {

// One 32-byte directory slot as stored.
using DirSlot = std::array<uint8_t, 32>;

// A short entry: the 11 name bytes as stored, attributes, first cluster and size.
DirSlot short_slot(const char* name11, uint8_t attributes, uint16_t cluster = 0, uint32_t size = 0);

// The checksum of an 11-byte short name that its long-name slots carry.
uint8_t short_name_checksum(const uint8_t* name11);

// The long-name slots of `name` in disk order (highest piece first, marked 0x40), UTF-16
// units as given, padded with a 0 unit and 0xFFFF; each carries `checksum`.
std::vector<DirSlot> lfn_slots(const std::u16string& name, uint8_t checksum = 0);

// The group of an entry named `name`: its long-name slots, carrying the checksum of
// `short_entry`, and the short entry.
std::vector<DirSlot> named(const std::u16string& name, const DirSlot& short_entry);

// An ASCII name as UTF-16 units.
std::u16string wide(const std::string& text);

// Copies a slot into the image at byte `offset`.
void put_slot(std::vector<uint8_t>& image, uint32_t offset, const DirSlot& slot);

// FAT entry `n` of the one table at byte `fat_offset`.
void put_fat_entry(std::vector<uint8_t>& image, uint32_t fat_offset, uint32_t n, uint16_t v);
// FAT entry `n` of every copy of the volume's FAT.
void set_fat(std::vector<uint8_t>& image, const fat16_header_struct& h, uint32_t n, uint16_t v);
// FAT entry `n` as the first copy holds it.
uint16_t fat_entry(const std::vector<uint8_t>& image, const fat16_header_struct& h, uint32_t n);

}  // namespace test_support
