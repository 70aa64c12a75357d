// The update from the card: the update file is checked whole before flash is touched,
// then programmed sector by sector through the chip's IAP entry, verified, and renamed,
// so a reset at any point before the rename simply runs the update again.
#include <cstdint>
#include <cstring>

#include "boot/boot.h"
#include "boot/crc32.h"
#include "boot/flash_sectors.h"
#include "boot/iap.h"
#include "boot/image_format.h"
#include "console/rprintf.h"
#include "platform/lpc214x.h"
#include "platform/pins.h"
#include "storage/fat16.h"
#include "storage/partition.h"
#include "storage/sd_raw.h"

namespace boot {

namespace {

using namespace image_format;

// One copy's worth of the image, staged in RAM; IAP wants it word aligned.
alignas(4) uint8_t staging[kIapCopyBytes];

// The storage library reports its failures on the console; while the boot loader only
// looks for a card they would be noise (a board without a card is normal).
int silent(int c) { return c; }

struct Card {
  partition_struct* partition = nullptr;
  fat16_fs_struct* fs = nullptr;
  fat16_dir_struct* root = nullptr;
  fat16_file_struct* file = nullptr;
  fat16_dir_entry_struct entry{};
};

void close_card(Card& card) {
  if (card.file != nullptr) fat16_close_file(card.file);
  if (card.root != nullptr) fat16_close_dir(card.root);
  if (card.fs != nullptr) fat16_close(card.fs);
  if (card.partition != nullptr) partition_close(card.partition);
  card = Card{};
}

bool open_root(Card& card) {
  fat16_dir_entry_struct root{};
  return sd_raw_init() != 0 &&
         (card.partition = partition_open(sd_raw_read, sd_raw_read_interval, sd_raw_write, 0)) !=
             nullptr &&
         (card.fs = fat16_open(card.partition)) != nullptr &&
         fat16_get_dir_entry_of_path(card.fs, "/", &root) != 0 &&
         (card.root = fat16_open_dir(card.fs, &root)) != nullptr;
}

// Opens the update file; false when there is none (or no card, partition or volume).
bool open_update(Card& card) {
  rprintf_devopen(silent);
  const bool found = open_root(card) &&
                     find_file_in_dir(card.fs, card.root, kUpdateFileName, &card.entry) != 0 &&
                     !(card.entry.attributes & FAT16_ATTRIB_DIR) &&
                     (card.file = fat16_open_file(card.fs, &card.entry)) != nullptr;
  rprintf_devopen(console_putc);
  return found;
}

// Reads exactly `length` bytes from the file's position on.
bool read_exactly(fat16_file_struct* file, uint8_t* buffer, uint32_t length) {
  while (length > 0) {
    const uint16_t piece =
        length > FAT16_COUNT_MAX ? FAT16_COUNT_MAX : static_cast<uint16_t>(length);
    if (fat16_read_file(file, buffer, piece) != piece) return false;
    buffer += piece;
    length -= piece;
  }
  return true;
}

bool rewind_to_payload(fat16_file_struct* file) {
  int32_t offset = sizeof(UpdateHeader);
  return fat16_seek_file(file, &offset, FAT16_SEEK_SET) != 0;
}

// Why a file is not a valid update, or null when it is one.
const char* check_update(fat16_file_struct* file, uint32_t file_size, UpdateHeader& header) {
  if (!read_exactly(file, reinterpret_cast<uint8_t*>(&header), sizeof header) ||
      header.magic != kUpdateMagic)
    return "not an update file";
  if (header.length > kUpdateMaxLength) return "longer than the application's flash";
  if (header.length < kImageInfoOffset + sizeof(ImageInfo) + 4 ||
      file_size != sizeof header + header.length)
    return "length does not match the file";
  uint32_t crc = kCrcInitial;
  ImageInfo info{};
  for (uint32_t done = 0; done < header.length;) {
    const uint32_t piece =
        header.length - done < kIapCopyBytes ? header.length - done : kIapCopyBytes;
    if (!read_exactly(file, staging, piece)) return "cannot be read";
    if (done == 0) std::memcpy(&info, staging + kImageInfoOffset, sizeof info);
    crc = crc32(crc, staging, piece);
    done += piece;
  }
  if (crc != header.crc) return "CRC mismatch";
  if (info.magic != kImageMagic || info.length + 4 != header.length) return "not an image";
  return nullptr;
}

bool report_iap(uint32_t code, const char* step, uint32_t address) {
  if (code == kIapSuccess) return true;
  rprintf("boot: %s failed at 0x%x (code %u); the update stays on the card\n", step,
          static_cast<unsigned>(address), static_cast<unsigned>(code));
  return false;
}

// Programs `length` bytes of the file from its position on at the image base, a sector
// erased just before its first block is written, each block compared after writing.
bool program(fat16_file_struct* file, uint32_t length) {
  for (uint32_t done = 0; done < length; done += kIapCopyBytes) {
    const uint32_t address = kImageBase + done;
    const unsigned sector = sector_of(address);
    if (address == sector_start(sector) &&
        (!report_iap(iap_prepare(sector, sector), "prepare", address) ||
         !report_iap(iap_erase(sector, sector), "erase", address)))
      return false;
    const uint32_t piece = length - done < kIapCopyBytes ? length - done : kIapCopyBytes;
    std::memset(staging, 0xFF, sizeof staging);
    if (!read_exactly(file, staging, piece)) {
      rprintf("boot: FIRMWARE.BIN could not be read at byte %u\n", static_cast<unsigned>(done));
      return false;
    }
    if (!report_iap(iap_prepare(sector, sector), "prepare", address) ||
        !report_iap(iap_copy(address, staging, kIapCopyBytes), "write", address) ||
        !report_iap(iap_compare(address, staging, piece), "verify", address))
      return false;
  }
  return true;
}

// Gives the update file its "done" name, replacing an earlier file of that name.
bool rename_done(Card& card) {
  fat16_dir_entry_struct old{};
  if (find_file_in_dir(card.fs, card.root, kUpdateDoneName, &old) != 0 &&
      fat16_delete_file(card.fs, &old) == 0)
    return false;
  return fat16_rename_file(card.root, &card.entry, kUpdateDoneName) != 0 && sd_raw_sync() != 0;
}

}  // namespace

void release_card() {
  S0SPCR = 0;
  S0SPCCR = 0;
  IO0CLR = pins::p0::kCardSelect;
}

Update update_from_card() {
  Card card;
  if (!open_update(card)) {
    close_card(card);
    return Update::kNone;
  }
  UpdateHeader header{};
  if (const char* why = check_update(card.file, card.entry.file_size, header)) {
    rprintf("boot: FIRMWARE.BIN refused: %s; the image in flash is kept\n", why);
    close_card(card);
    return Update::kRefused;
  }
  rprintf("boot: programming FIRMWARE.BIN (%u bytes)\n", static_cast<unsigned>(header.length));
  const bool programmed = rewind_to_payload(card.file) && program(card.file, header.length);
  const bool verified =
      programmed && image_valid() &&
      crc32(kCrcInitial, reinterpret_cast<const uint8_t*>(kImageBase), header.length) == header.crc;
  if (programmed && !verified) rprintf("boot: the programmed image does not verify\n");
  const bool renamed = verified && rename_done(card);
  if (verified && !renamed) rprintf("boot: FIRMWARE.BIN could not be renamed\n");
  close_card(card);
  if (!verified) return Update::kFailed;
  rprintf("boot: image updated\n");
  return Update::kDone;
}

}  // namespace boot
