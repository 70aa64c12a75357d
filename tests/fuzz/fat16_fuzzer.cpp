// libFuzzer harness over the FAT16 library: the input is the start of a card image (boot
// sector or partition table, FATs, root directory, first clusters); the rest of the card
// reads as zeros. Every input is mounted (as a whole device and as partition 0), listed,
// read, and written to: a file is created, written, sought, resized and deleted, read
// back after each step (in the root, where its name finds it), and one existing entry is
// deleted. A write outside the mounted volume's FAT-to-end range
// stops the run, as does any sanitizer finding or a hang.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "console/rprintf.h"
#include "storage/fat16.h"
#include "storage/partition.h"

namespace {

constexpr uint32_t kBlock = 512;

// The card: the fuzz input over zeros, with every write kept in sparse blocks.
struct Card {
  const uint8_t* input = nullptr;
  size_t input_size = 0;
  std::map<uint32_t, std::vector<uint8_t>> written;  // by block address
  uint64_t allowed_begin = 0;
  uint64_t allowed_end = UINT64_MAX;
  uint64_t accesses = 0;

  uint8_t byte(uint32_t at) const {
    auto it = written.find(at / kBlock);
    if (it != written.end()) return it->second[at % kBlock];
    return at < input_size ? input[at] : 0;
  }
  std::vector<uint8_t>& block(uint32_t index) {
    auto it = written.find(index);
    if (it != written.end()) return it->second;
    std::vector<uint8_t> b(kBlock);
    for (uint32_t i = 0; i < kBlock; ++i) b[i] = byte(index * kBlock + i);
    return written.emplace(index, std::move(b)).first->second;
  }
};

Card card;

uint8_t card_read(uint32_t offset, uint8_t* buffer, uint16_t length) {
  ++card.accesses;
  if (uint64_t{offset} + length > 0x100000000ull) return 0;
  while (length != 0) {  // block by block: one lookup each
    const uint32_t in_block = offset % kBlock;
    const uint16_t piece = static_cast<uint16_t>(std::min<uint32_t>(kBlock - in_block, length));
    auto it = card.written.find(offset / kBlock);
    if (it != card.written.end()) {
      std::memcpy(buffer, it->second.data() + in_block, piece);
    } else {
      for (uint16_t i = 0; i < piece; ++i) {
        const uint32_t at = offset + i;
        buffer[i] = at < card.input_size ? card.input[at] : 0;
      }
    }
    buffer += piece;
    offset += piece;
    length = static_cast<uint16_t>(length - piece);
  }
  return 1;
}

uint8_t card_read_interval(uint32_t offset, uint8_t* buffer, uint16_t interval, uint16_t length,
                           device_read_callback_t callback, void* p) {
  if (buffer == nullptr || interval == 0 || length < interval || callback == nullptr) return 0;
  while (length >= interval) {
    if (!card_read(offset, buffer, interval)) return 0;
    if (!callback(buffer, offset, p)) break;
    offset += interval;
    length = static_cast<uint16_t>(length - interval);
  }
  return 1;
}

uint8_t card_write(uint32_t offset, const uint8_t* buffer, uint16_t length) {
  ++card.accesses;
  if (offset < card.allowed_begin || uint64_t{offset} + length > card.allowed_end) __builtin_trap();
  for (uint16_t i = 0; i < length; ++i) {
    const uint32_t at = offset + i;
    card.block(at / kBlock)[at % kBlock] = buffer[i];
  }
  return 1;
}

void read_file(fat16_fs_struct* fs, const fat16_dir_entry_struct& entry, uint32_t* budget) {
  fat16_file_struct* fd = fat16_open_file(fs, &entry);
  if (fd == nullptr) return;
  uint8_t buffer[4096];
  while (*budget > 0) {
    const int16_t n = fat16_read_file(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    *budget -= static_cast<uint32_t>(n) < *budget ? static_cast<uint32_t>(n) : *budget;
  }
  int32_t middle = fat16_file_size(fd) / 2;
  if (fat16_seek_file(fd, &middle, 0)) fat16_read_file(fd, buffer, 100);
  fat16_close_file(fd);
}

// Lists a directory and what lies below it, a bounded number of entries and levels.
void walk(fat16_fs_struct* fs, const fat16_dir_entry_struct& dir, int depth, uint32_t* budget,
          fat16_dir_entry_struct* victim) {
  fat16_dir_struct* dd = fat16_open_dir(fs, &dir);
  if (dd == nullptr) return;
  fat16_dir_entry_struct entry;
  std::vector<fat16_dir_entry_struct> subdirs;
  for (int n = 0; n < 64 && fat16_read_dir(dd, &entry); ++n) {
    if (std::strcmp(entry.long_name, ".") == 0 || std::strcmp(entry.long_name, "..") == 0) continue;
    if (victim->entry_offset == 0) *victim = entry;
    if (entry.attributes & 0x10) {
      subdirs.push_back(entry);
    } else {
      read_file(fs, entry, budget);
    }
    fat16_dir_entry_struct found;
    fat16_get_dir_entry_of_path(fs, entry.long_name, &found);
  }
  fat16_close_dir(dd);
  if (depth == 0) return;
  for (size_t i = 0; i < subdirs.size() && i < 4; ++i)
    walk(fs, subdirs[i], depth - 1, budget, victim);
}

// What a file written by the harness must read back as: the bytes of every write as far
// as its count says it got, and nothing known past a resize that grew the file.
struct Expected {
  std::vector<uint8_t> bytes;
  std::vector<bool> known;
  uint32_t pos = 0;

  void wrote(const uint8_t* data, int16_t count) {
    if (count <= 0) return;
    const size_t end = pos + static_cast<size_t>(count);
    if (bytes.size() < end) {
      bytes.resize(end);
      known.resize(end);
    }
    for (int16_t i = 0; i < count; ++i) {
      bytes[pos + static_cast<uint32_t>(i)] = data[i];
      known[pos + static_cast<uint32_t>(i)] = true;
    }
    pos += static_cast<uint32_t>(count);
  }
  void resized(uint32_t size) {
    bytes.resize(size);
    known.resize(size);
    if (pos > size) pos = size;
  }
};

// Reads the file back through a new handle: its size and every known byte must be as
// written. A mismatch stops the run.
void check_read_back(fat16_fs_struct* fs, const char* name, const Expected& expected) {
  fat16_dir_entry_struct entry;
  if (!fat16_get_dir_entry_of_path(fs, name, &entry)) __builtin_trap();
  if (entry.file_size != expected.bytes.size()) __builtin_trap();
  fat16_file_struct* fd = fat16_open_file(fs, &entry);
  if (fd == nullptr) __builtin_trap();
  std::vector<uint8_t> got(expected.bytes.size() + 1);
  size_t done = 0;
  int16_t n;
  while (done < got.size() &&
         (n = fat16_read_file(fd, got.data() + done,
                              static_cast<uint16_t>(std::min<size_t>(got.size() - done, 4096)))) >
             0)
    done += static_cast<size_t>(n);
  fat16_close_file(fd);
  if (done != expected.bytes.size()) __builtin_trap();
  for (size_t i = 0; i < done; ++i)
    if (expected.known[i] && got[i] != expected.bytes[i]) __builtin_trap();
}

// Creates a file in `dir`, writes, seeks, resizes and writes again, reading it back after
// each step, and deletes it. An existing entry of that name is left alone: its bytes are
// not known.
void write_something(fat16_fs_struct* fs, const fat16_dir_entry_struct& dir, bool in_root) {
  static const char kName[] = "a fuzzed file name.txt";
  fat16_dir_struct* dd = fat16_open_dir(fs, &dir);
  if (dd == nullptr) return;
  fat16_dir_entry_struct entry;
  const bool created = fat16_create_file(dd, kName, &entry) != 0;
  fat16_close_dir(dd);
  if (!created || (entry.attributes & 0x10) || entry.file_size != 0 || entry.cluster != 0) return;
  fat16_file_struct* fd = fat16_open_file(fs, &entry);
  if (fd == nullptr) return;
  // Only the root's files are found by their name alone.
  auto check = [&](const Expected& expected) {
    if (in_root) check_read_back(fs, kName, expected);
  };
  static uint8_t data[3000];
  for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 256);
  Expected expected;
  expected.wrote(data, fat16_write_file(fd, data, sizeof data));
  check(expected);
  int32_t back = -1000;
  fat16_seek_file(fd, &back, 1);
  expected.pos = fd->pos;
  expected.wrote(data + 1, fat16_write_file(fd, data + 1, 2500));
  check(expected);
  int32_t beyond = 700;
  fat16_seek_file(fd, &beyond, 2);  // past the end: refused or clamped
  expected.pos = fd->pos;
  if (fat16_resize_file(fd, 100)) expected.resized(100);
  expected.pos = fd->pos;
  expected.wrote(data + 2, fat16_write_file(fd, data + 2, 10));
  check(expected);
  if (fat16_resize_file(fd, 5000)) expected.resized(5000);
  check(expected);
  fat16_close_file(fd);
  fat16_dir_entry_struct again;
  if (fat16_get_dir_entry_of_path(fs, kName, &again)) fat16_delete_file(fs, &again);
}

void exercise(int8_t index) {
  partition_struct* partition = partition_open(card_read, card_read_interval, card_write, index);
  if (partition == nullptr) return;
  fat16_fs_struct* fs = fat16_open(partition);
  if (fs != nullptr) {
    card.allowed_begin = fs->header.fat_offset;
    card.allowed_end = uint64_t{partition->offset} * 512 + fs->header.size;
    fat16_get_fs_free(fs);
    fat16_dir_entry_struct root;
    fat16_get_dir_entry_of_path(fs, "/", &root);
    uint32_t budget = 1 << 20;
    fat16_dir_entry_struct victim{};
    walk(fs, root, 2, &budget, &victim);
    write_something(fs, root, true);
    if (victim.entry_offset != 0) {
      if (victim.attributes & 0x10) write_something(fs, victim, false);
      fat16_delete_file(fs, &victim);
    }
    fat16_close(fs);
    card.allowed_begin = 0;
    card.allowed_end = UINT64_MAX;
  }
  partition_close(partition);
}

int ignore_char(int c) { return c; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rprintf_devopen(ignore_char);
  card = Card{};
  card.input = data;
  card.input_size = size;
  exercise(-1);
  card.written.clear();
  exercise(0);
  return 0;
}
