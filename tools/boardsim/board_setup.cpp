/*
 * Checks a program image and a card image file before a run, and fits the simulated card slot.
 * check_image loads the ELF file and hands it to check_vector_base, while configure_card runs
 * check_card_image before it opens a file as storage. card_image_digest stands apart and boils a
 * file's contents down to one number without writing to it.
 */
#include "board_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "emu/core.h"
#include "sim/state.h"

namespace boardsim {

bool check_vector_base(const emu::ElfImage& image, std::string& error) {
  for (const emu::Segment& seg : image.segments()) {
    // The first test keeps the subtraction from going below zero. Comparing the distance with the
    // size also avoids adding address and size, which could overflow for a segment at the top of
    // the address space.
    if (seg.address <= emu::kVectorBase && emu::kVectorBase - seg.address < seg.bytes.size())
      return true;
  }
  char buf[160];
  std::snprintf(buf, sizeof buf,
                "nothing at the reset vector 0x%08X, where the board starts the image; it is "
                "linked to start at 0x%08X",
                static_cast<unsigned>(emu::kVectorBase), static_cast<unsigned>(image.entry()));
  error = buf;
  return false;
}

bool check_image(const std::string& path, std::string& error) {
  const auto image = emu::ElfImage::load(path, error);
  return image && check_vector_base(*image, error);
}

bool check_card_image(const std::string& path, bool create, std::string& error) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    // Only a missing file is excused by `create`; a path that fails for another reason, such as
    // permissions, is refused either way.
    if (errno == ENOENT && create) return true;
    if (errno == ENOENT) {
      error = "card image " + path + " does not exist (create: true makes a blank one)";
      return false;
    }
    error = "cannot open card image " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    error = "card image " + path + " is not a file";
    return false;
  }
  // The size rules apply to regular files only, because st_size does not give the capacity of a
  // block device.
  if (S_ISREG(st.st_mode) && st.st_size == 0) {
    error = "card image " + path + " is empty";
    return false;
  }
  // With 512-byte blocks, 1000 bytes leave 488 over and are refused, while 1024 pass.
  if (S_ISREG(st.st_mode) && st.st_size % sim::CardStorage::kBlockSize != 0) {
    error = "card image " + path + " is " + std::to_string(st.st_size) +
            " bytes, not a whole number of 512-byte blocks";
    return false;
  }
  return true;
}

bool card_image_digest(const std::string& path, const std::set<uint64_t>& skip, uint32_t& digest,
                       std::string& error) {
  constexpr size_t kBlock = sim::CardStorage::kBlockSize;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot read card image " + path + ": " + std::strerror(errno);
    return false;
  }
  digest = 0;
  std::vector<uint8_t> chunk(256 * kBlock);
  static const uint8_t kZeros[kBlock] = {};
  off_t at = 0;
  bool ok = true;
  for (;;) {
    // The next stretch with data in it, block-aligned; ENXIO: none up to the end.
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) {
      ok = errno == ENXIO;
      break;
    }
    // Rounds down so that a block whose data starts part-way is hashed whole: data at 4700 gives
    // block 9, offset 4608. As `at` is itself block-aligned, this cannot go back over blocks
    // already hashed.
    at = data / static_cast<off_t>(kBlock) * static_cast<off_t>(kBlock);
    const off_t hole = ::lseek(fd, at, SEEK_HOLE);
    if (hole < 0) {
      ok = false;
      break;
    }
    // A read may run past `hole`, as it asks for a full chunk. `at` moves on with it, so the next
    // search starts behind what was hashed.
    while (at < hole) {
      const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), at);
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      for (size_t off = 0; off + kBlock <= static_cast<size_t>(n); off += kBlock) {
        const uint64_t block = static_cast<uint64_t>(at) / kBlock + off / kBlock;
        const uint8_t* bytes = chunk.data() + off;
        if (skip.count(block) || std::memcmp(bytes, kZeros, kBlock) == 0) continue;
        // The block number goes in as eight bytes, lowest first, whatever the host's byte order:
        // block 258 gives 02 01 and six zeros. Without it, the same data moved to another block
        // could leave the digest unchanged.
        uint8_t number[8];
        for (int i = 0; i < 8; ++i) number[i] = static_cast<uint8_t>(block >> (8 * i));
        digest = sim::crc32(number, sizeof number, digest);
        digest = sim::crc32(bytes, kBlock, digest);
      }
      at += n / static_cast<off_t>(kBlock) * static_cast<off_t>(kBlock);
      if (n % static_cast<ssize_t>(kBlock) != 0) break;  // a part block at the end
    }
    // Stopping short of `hole` means the file ended or left a part block; searching again would
    // find the same tail forever. A 1000-byte file stops here with `at` at 512.
    if (!ok || at < hole) break;
  }
  // Must come before the close, which may overwrite errno.
  if (!ok) error = "cannot read card image " + path + ": " + std::strerror(errno);
  ::close(fd);
  return ok;
}

bool configure_card(sim::SdCard& card, const CardSetup& setup, std::string& error) {
  switch (setup.kind) {
    case CardSetup::Kind::kNone:
      // The blank card, out of the slot: a card-insert step puts it in.
      card.set_storage(std::make_unique<sim::MemoryCardStorage>(kBlankCardBytes));
      card.set_inserted(false);
      return true;
    case CardSetup::Kind::kBlank:
      card.set_storage(std::make_unique<sim::MemoryCardStorage>(kBlankCardBytes));
      return true;
    case CardSetup::Kind::kImage:
      break;
  }
  // The storage constructor is not given `create`, so refusing a missing file rests on this check.
  if (!check_card_image(setup.path, setup.create, error)) return false;
  auto storage = std::make_unique<sim::FileCardStorage>(setup.path, kBlankCardBytes);
  if (!storage->ok()) {
    error = "cannot open card image " + storage->error();
    return false;
  }
  card.set_storage(std::move(storage));
  return true;
}

}  // namespace boardsim
