// SD/MMC card driver in SPI mode: byte transport on SPI0, card start-up, the one-block
// cache with byte-addressed reads and writes, card identification and formatting.
#include "storage/sd_raw.h"

#include <cstring>

#include "console/rprintf.h"
#include "platform/lpc214x.h"
#include "platform/pins.h"

namespace {

// ---- Pins and SPI0 settings ---------------------------------------------------------

constexpr uint32_t kPinselMosi = 0x1000;  // P0.6 = MOSI0
constexpr uint32_t kPinselMiso = 0x400;   // P0.5 = MISO0
constexpr uint32_t kPinselSck = 0x100;    // P0.4 = SCK0
constexpr uint32_t kPinselSpiOff = 0xFFFFEAFF;
constexpr uint32_t kP1DirBit7 = 0x80;  // IO1DIR bit 7, cleared by SDoff

constexpr uint8_t kSpiClockSlow = 0x96;  // PCLK / 150 during start-up
constexpr uint8_t kSpiClockFast = 0x3C;  // PCLK / 60 for block traffic
constexpr uint16_t kSpiMaster = 0x38;    // CPHA = 1, CPOL = 1, master, MSB first
constexpr uint8_t kSpiF = 0x80;          // S0SPSR: transfer complete

// ---- Card protocol ------------------------------------------------------------------

constexpr uint8_t CMD_GO_IDLE_STATE = 0;
constexpr uint8_t CMD_SEND_OP_COND = 1;
constexpr uint8_t CMD_SEND_CSD = 9;
constexpr uint8_t CMD_SEND_CID = 10;
constexpr uint8_t CMD_SET_BLOCKLEN = 16;
constexpr uint8_t CMD_READ_SINGLE_BLOCK = 17;
constexpr uint8_t CMD_WRITE_BLOCK = 24;

constexpr uint8_t kCrcGoIdle = 0x95;  // CRC7 and end bit of CMD0 with argument 0
constexpr uint8_t kCrcIgnored = 0xFF;
constexpr uint8_t kR1Idle = 0x01;
constexpr uint8_t kStartBlock = 0xFE;
constexpr uint8_t kDataResponseMask = 0x1F;
constexpr uint8_t kDataAccepted = 0x05;
constexpr unsigned kResponseTries = 10;

constexpr uint16_t kBlockSize = 512;
constexpr uint32_t kBlockMask = kBlockSize - 1;
constexpr uint32_t kNoBlock = 0xFFFFFFFF;

// Bounds of the waits for the card, in polled bytes. The driver has no timer, so a wait
// is bounded by the bytes it clocks. At the block-traffic clock PCLK / 60 a byte takes
// 480 PCLK periods: 10 us at 48 MHz, 8 us at the chip's highest PCLK of 60 MHz. The SD
// standard allows a standard-capacity card 100 ms for a read access (start-block token
// of a block, the CID or the CSD) and 250 ms for the busy period of a block write. The
// bounds are 20,000 bytes (at least 160 ms) and 50,000 bytes (at least 400 ms): above
// the standard's limits at any PCLK, with margin.
constexpr uint32_t kReadTokenBytes = 20000;
constexpr uint32_t kWriteBusyBytes = 50000;
// The data-response token follows the block's CRC at once; a few bytes of slack.
constexpr uint32_t kDataResponseBytes = 8;

// ---- The one-block cache ------------------------------------------------------------

uint8_t raw_block[kBlockSize];
uint32_t raw_block_address = kNoBlock;
uint8_t raw_block_written = 1;

// ---- Transport ----------------------------------------------------------------------

void sd_raw_send_byte(uint8_t b) {
  S0SPDR = b;
  while (!(S0SPSR & kSpiF)) {
  }
}

uint8_t sd_raw_rec_byte() {
  S0SPDR = 0xFF;
  while (!(S0SPSR & kSpiF)) {
  }
  return static_cast<uint8_t>(S0SPDR & 0xFF);
}

void select_card() { IO0CLR = pins::p0::kCardSelect; }
void unselect_card() { IO0SET = pins::p0::kCardSelect; }

uint8_t sd_raw_send_command_r1(uint8_t command, uint32_t arg) {
  sd_raw_rec_byte();  // filler: one byte with MOSI high before the frame
  sd_raw_send_byte(0x40 | command);
  sd_raw_send_byte(static_cast<uint8_t>(arg >> 24));
  sd_raw_send_byte(static_cast<uint8_t>(arg >> 16));
  sd_raw_send_byte(static_cast<uint8_t>(arg >> 8));
  sd_raw_send_byte(static_cast<uint8_t>(arg));
  sd_raw_send_byte(command == CMD_GO_IDLE_STATE ? kCrcGoIdle : kCrcIgnored);

  uint8_t response = 0xFF;
  for (unsigned i = 0; i < kResponseTries; ++i) {
    response = sd_raw_rec_byte();
    if (response != 0xFF) break;
  }
  return response;
}

// A data error token is 0000xxxx with at least one error bit set.
bool is_data_error_token(uint8_t b) { return b != 0 && (b & 0xF0) == 0; }

// Waits for the start-block token of a data block (block, CID or CSD). False when the
// card sent a data error token instead or the bound ran out.
bool wait_start_block() {
  for (uint32_t n = 0; n < kReadTokenBytes; ++n) {
    const uint8_t b = sd_raw_rec_byte();
    if (b == kStartBlock) return true;
    if (is_data_error_token(b)) return false;
  }
  return false;
}

// After a written block: the data-response token, then busy (0x00) until the card drives
// MISO high again. True only when the card accepted the data and finished programming.
bool finish_block_write() {
  uint8_t response = 0xFF;
  for (uint32_t n = 0; n < kDataResponseBytes && response == 0xFF; ++n)
    response = sd_raw_rec_byte();
  const bool accepted = (response & kDataResponseMask) == kDataAccepted;
  if (response == 0xFF) return false;
  for (uint32_t n = 0; n < kWriteBusyBytes; ++n) {
    if (sd_raw_rec_byte() == 0xFF) return accepted;
  }
  return false;
}

// Reads the 512 bytes of the block at `block_address` into the cache. On failure the
// cache is as it was.
bool fetch_block(uint32_t block_address) {
  select_card();
  if (sd_raw_send_command_r1(CMD_READ_SINGLE_BLOCK, block_address) != 0 || !wait_start_block()) {
    unselect_card();
    return false;
  }
  for (uint16_t i = 0; i < kBlockSize; ++i) raw_block[i] = sd_raw_rec_byte();
  raw_block_address = block_address;
  sd_raw_rec_byte();  // block CRC, not examined
  sd_raw_rec_byte();
  unselect_card();
  sd_raw_rec_byte();  // 8 clocks with the card deselected
  return true;
}

// Writes the cache to the card at `block_address`. On failure the cache keeps its data
// and its state.
bool store_block(uint32_t block_address) {
  select_card();
  if (sd_raw_send_command_r1(CMD_WRITE_BLOCK, block_address) != 0) {
    unselect_card();
    return false;
  }
  sd_raw_send_byte(kStartBlock);
  for (uint16_t i = 0; i < kBlockSize; ++i) sd_raw_send_byte(raw_block[i]);
  sd_raw_send_byte(0xFF);  // no CRC
  sd_raw_send_byte(0xFF);
  const bool written = finish_block_write();
  sd_raw_rec_byte();
  unselect_card();
  return written;
}

// A request must not run past the last byte address.
bool fits_address_space(uint32_t offset, uint16_t length) {
  return static_cast<uint64_t>(offset) + length <= 0x100000000ull;
}

bool write_back_if_dirty() {
  return raw_block_written || sd_raw_write(raw_block_address, raw_block, kBlockSize);
}

}  // namespace

// ---- Card start-up --------------------------------------------------------------------

uint8_t sd_raw_available() {
  IO0DIR &= ~pins::p0::kCardSelect;
  volatile uint32_t settle = 0;  // lets the line settle: 100,000 counted iterations
  while (settle <= 99999) settle = settle + 1;
  const bool present = IO0PIN & pins::p0::kCardSelect;
  IO0DIR |= pins::p0::kCardSelect;
  return present ? 1 : 0;
}

uint8_t sd_raw_locked() { return 1; }

// Besides the SPI pins, the power-down clears direction bit 7 of port 1. No pin sits
// behind that bit (port 1 starts at P1.16), so the board sees no change from it.
void SDoff() {
  PINSEL0 &= kPinselSpiOff;
  IO1DIR &= ~kP1DirBit7;
}

uint8_t sd_raw_init() {
  IO0DIR |= pins::p0::kCardSelect;
  PINSEL0 |= kPinselMosi;
  PINSEL0 |= kPinselMiso;
  PINSEL0 |= kPinselSck;
  unselect_card();

  S0SPCCR = kSpiClockSlow;
  S0SPCR = kSpiMaster;

  if (!sd_raw_available()) {
    rprintf("SD RAW NOT AVAILABLE\n\r");
    return 0;
  }
  IO0DIR |= pins::p0::kCardSelect;
  unselect_card();

  for (int i = 0; i < 10; ++i) sd_raw_rec_byte();  // 80 power-up clocks, card deselected

  select_card();
  for (uint16_t i = 0;; ++i) {
    const uint8_t response = sd_raw_send_command_r1(CMD_GO_IDLE_STATE, 0);
    if (response == kR1Idle) break;
    if (i == 511) {
      rprintf("\n\rresponse: %d\n\r", static_cast<int>(response));
      unselect_card();
      return 0;
    }
  }
  for (uint16_t i = 0;; ++i) {
    const uint8_t response = sd_raw_send_command_r1(CMD_SEND_OP_COND, 0);
    if (!(response & kR1Idle)) break;
    if (i == 0x7FFF) {
      unselect_card();
      rprintf("i = 0x7fff\n\r");
      return 0;
    }
  }
  if (sd_raw_send_command_r1(CMD_SET_BLOCKLEN, kBlockSize) != 0) {
    unselect_card();
    rprintf("BLOCK SIZE SET ERR \n\r");
    return 0;
  }
  unselect_card();
  S0SPCCR = kSpiClockFast;

  raw_block_address = kNoBlock;
  raw_block_written = 1;
  if (!sd_raw_read(0, raw_block, kBlockSize)) {
    rprintf("sd_raw_read borks\n\r");
    return 0;
  }
  return 1;
}

// ---- Byte-addressed access through the cache ----------------------------------------

namespace {

// The piece of a request that lies in one block: requests are cut at block borders.
struct Chunk {
  uint32_t block_address;  // the block, a multiple of 512
  uint16_t block_offset;   // where the piece starts inside it
  uint16_t length;         // up to the block's end or the request's end
};

Chunk chunk_at(uint32_t offset, uint16_t remaining) {
  const uint16_t block_offset = static_cast<uint16_t>(offset & kBlockMask);
  uint16_t length = static_cast<uint16_t>(kBlockSize - block_offset);
  if (length > remaining) length = remaining;
  return {offset & ~kBlockMask, block_offset, length};
}

}  // namespace

uint8_t sd_raw_read(uint32_t offset, uint8_t* buffer, uint16_t length) {
  if (!fits_address_space(offset, length)) return 0;
  while (length > 0) {
    const Chunk c = chunk_at(offset, length);
    const uint32_t block_address = c.block_address;
    const uint16_t block_offset = c.block_offset;
    const uint16_t chunk = c.length;

    if (block_address != raw_block_address) {
      if (!write_back_if_dirty()) return 0;
      if (!fetch_block(block_address)) return 0;
    }
    if (buffer != raw_block + block_offset) std::memcpy(buffer, raw_block + block_offset, chunk);

    buffer += chunk;
    offset += chunk;
    length = static_cast<uint16_t>(length - chunk);
  }
  return 1;
}

uint8_t sd_raw_read_interval(uint32_t offset, uint8_t* buffer, uint16_t interval, uint16_t length,
                             sd_raw_interval_handler callback, void* p) {
  if (!buffer || interval == 0 || length < interval || !callback) return 0;
  while (length >= interval) {
    if (!sd_raw_read(offset, buffer, interval)) return 0;
    if (!callback(buffer, offset, p)) break;
    offset += interval;
    length = static_cast<uint16_t>(length - interval);
  }
  return 1;
}

uint8_t sd_raw_write(uint32_t offset, const uint8_t* buffer, uint16_t length) {
  if (!fits_address_space(offset, length)) return 0;
  while (length > 0) {
    const Chunk c = chunk_at(offset, length);
    const uint32_t block_address = c.block_address;
    const uint16_t block_offset = c.block_offset;
    const uint16_t chunk = c.length;

    if (block_address != raw_block_address) {
      if (!write_back_if_dirty()) return 0;
      // A chunk that covers the whole block replaces it: no need to read it first.
      if (chunk < kBlockSize && !sd_raw_read(block_address, raw_block, kBlockSize)) return 0;
      raw_block_address = block_address;
    }
    if (buffer != raw_block) {
      std::memcpy(raw_block + block_offset, buffer, chunk);
      raw_block_written = 0;
      if (chunk == length) return 1;  // the last chunk stays dirty in the cache
    }
    buffer += chunk;

    if (!store_block(block_address)) return 0;  // the block stays dirty in the cache

    length = static_cast<uint16_t>(length - chunk);
    offset += chunk;
    raw_block_written = 1;
  }
  return 1;
}

uint8_t sd_raw_sync() {
  if (raw_block_written) return 1;
  return sd_raw_write(raw_block_address, raw_block, kBlockSize);
}

// ---- Card identification --------------------------------------------------------------

namespace {

// Receives one register (16 bytes and the block CRC) after its start-block token.
bool read_register(uint8_t command, uint8_t (&reg)[18]) {
  if (sd_raw_send_command_r1(command, 0) != 0 || !wait_start_block()) return false;
  for (uint8_t& b : reg) b = sd_raw_rec_byte();
  return true;
}

void decode_cid(const uint8_t (&cid)[18], sd_raw_info* info) {
  info->manufacturer = cid[0];
  info->oem[0] = cid[1];
  info->oem[1] = cid[2];
  for (int i = 0; i < 5; ++i) info->product[i] = cid[3 + i];
  info->revision = cid[8];
  for (int i = 9; i <= 12; ++i) info->serial |= static_cast<uint32_t>(cid[i]) << (8 * (12 - i));
  info->manufacturing_year = static_cast<uint8_t>(cid[13] << 4);
  info->manufacturing_year |= cid[14] >> 4;
  info->manufacturing_month = cid[14] & 0x0F;
}

// CSD version 1.0: capacity = (C_SIZE + 1) << (C_SIZE_MULT + 2 + READ_BL_LEN).
void decode_csd(const uint8_t (&csd)[18], sd_raw_info* info) {
  const uint8_t read_bl_len = csd[5] & 0x0F;
  uint16_t c_size = static_cast<uint16_t>((csd[6] & 0x03) << 8);
  c_size = static_cast<uint16_t>((c_size | csd[7]) << 2);
  c_size = static_cast<uint16_t>((c_size | (csd[8] >> 6)) + 1);
  uint8_t c_size_mult = static_cast<uint8_t>((csd[9] & 0x03) << 1);
  c_size_mult = static_cast<uint8_t>(c_size_mult | (csd[10] >> 7));
  info->capacity = static_cast<uint32_t>(c_size) << (c_size_mult + read_bl_len + 2);

  const uint8_t flags = csd[14];
  info->flag_copy = (flags >> 6) & 1;
  info->flag_write_protect = (flags >> 5) & 1;
  info->flag_write_protect_temp = (flags >> 4) & 1;
  info->format = (flags >> 2) & 3;
}

}  // namespace

uint8_t sd_raw_get_info(sd_raw_info* info) {
  if (!info || !sd_raw_available()) return 0;
  std::memset(info, 0, sizeof(*info));

  uint8_t reg[18];
  select_card();
  if (!read_register(CMD_SEND_CID, reg)) {
    unselect_card();
    return 0;
  }
  decode_cid(reg, info);
  if (!read_register(CMD_SEND_CSD, reg)) {
    unselect_card();
    return 0;
  }
  decode_csd(reg, info);
  unselect_card();
  return 1;
}

// ---- Formatting -----------------------------------------------------------------------

namespace {

// The fixed layout: a FAT16 partition of 1,002,496 sectors from sector 1,024 (32 heads,
// 32 sectors per track), 16 sectors per cluster, 22 reserved sectors, two FATs of 245
// sectors, 512 root entries. Root directory at sector 1,536, data from sector 1,568.
constexpr uint32_t kMbrAddress = 0x0;
constexpr uint32_t kBootSectorAddress = 0x80000;  // sector 1,024
constexpr uint32_t kFat1Address = 0x82C00;        // sector 1,046
constexpr uint32_t kFat2Address = 0xA1600;        // sector 1,291
constexpr uint32_t kRootAddress = 0xC0000;        // sector 1,536
constexpr uint16_t kSectorsPerFat = 245;
constexpr uint16_t kClearedSectors = 245;  // root directory and the first data sectors
constexpr uint32_t kLayoutSectors = 1003520;
constexpr uint32_t kSectorSize = 512;

constexpr uint8_t kPartitionEntry[16] = {0x00, 0x00, 0x01, 0x01, 0x06, 0x1F, 0xE0, 0xD3,
                                         0x00, 0x04, 0x00, 0x00, 0x00, 0x4C, 0x0F, 0x00};

void put_mbr(uint8_t* buf) {
  std::memcpy(buf + 446, kPartitionEntry, sizeof(kPartitionEntry));
  buf[510] = 0x55;
  buf[511] = 0xAA;
}

// Fills in the parameter block over the master boot record left in `buf`; every other
// byte stays as it is (zero, or the partition entry at 446 to 461).
void put_boot_sector(uint8_t* buf) {
  buf[0] = 0xEB;  // x86 short jump to itself, then no-operation
  buf[1] = 0xFE;
  buf[2] = 0x90;
  buf[12] = 0x02;  // 512 bytes per sector
  buf[13] = 0x10;  // 16 sectors per cluster
  buf[14] = 0x16;  // 22 reserved sectors
  buf[16] = 0x02;  // 2 FATs
  buf[18] = 0x02;  // 512 root-directory entries
  buf[21] = 0xF8;  // fixed disk
  buf[22] = 0xF5;  // 245 sectors per FAT
  buf[24] = 0x20;  // 32 sectors per track
  buf[26] = 0x20;  // 32 heads
  buf[29] = 0x04;  // 1,024 hidden sectors
  buf[33] = 0x4C;  // 1,002,496 sectors
  buf[34] = 0x0F;
  buf[38] = 0x29;  // extended boot signature
  // No volume label: the standard's "NO NAME" (FAT tools reject a label of zero bytes).
  // Fixed-width fields padded with spaces, not C strings.
  std::memcpy(buf + 43, "NO NAME    ", 11);  // NOLINT(bugprone-not-null-terminated-result)
  std::memcpy(buf + 54, "FAT16   ", 8);      // NOLINT(bugprone-not-null-terminated-result)
  buf[510] = 0x55;
  buf[511] = 0xAA;
}

// Each block is written and then synced, so it is on the card before the next one.
bool write_synced(uint32_t address, const uint8_t* buf) {
  return sd_raw_sync() && sd_raw_write(address, buf, kSectorSize) && sd_raw_sync();
}

bool write_zero_run(uint32_t address, uint16_t sectors, const uint8_t* zeros) {
  for (uint16_t i = 0; i < sectors; ++i)
    if (!write_synced(address + kSectorSize * i, zeros)) return false;
  return true;
}

// An empty FAT: entry 0 = 0xFFF8 (media byte), entry 1 = 0xFFFF (clean, no errors),
// every cluster free. `buf` is all zero on entry and on return.
bool write_empty_fat(uint32_t address, uint8_t* buf) {
  buf[0] = 0xF8;
  buf[1] = buf[2] = buf[3] = 0xFF;
  const bool first = write_synced(address, buf);
  buf[0] = buf[1] = buf[2] = buf[3] = 0;
  return first && write_zero_run(address + kSectorSize, kSectorsPerFat - 1, buf);
}

bool card_holds_layout() {
  sd_raw_info info;
  if (!sd_raw_get_info(&info)) return false;
  // A 32-bit capacity of 0 is a card of exactly 4 GiB: no CSD describes an empty card.
  return info.capacity == 0 || info.capacity / kSectorSize >= kLayoutSectors;
}

}  // namespace

char format_card(char make_sure) {
  if (make_sure != FORMAT_CARD_CONFIRM) return 0;
  uint8_t my_buff[kSectorSize];
  std::memset(my_buff, 0, sizeof(my_buff));

  if (!sd_raw_init() || !card_holds_layout()) return 0;

  // Wipe the old structures first, lay the empty FATs and root directory, and only then
  // the partition entry and boot sector that make the volume visible.
  if (!write_synced(kMbrAddress, my_buff) || !write_synced(kBootSectorAddress, my_buff) ||
      !write_zero_run(kRootAddress, kClearedSectors, my_buff) ||
      !write_empty_fat(kFat1Address, my_buff) || !write_empty_fat(kFat2Address, my_buff))
    return 0;

  put_mbr(my_buff);
  if (!write_synced(kMbrAddress, my_buff)) return 0;
  put_boot_sector(my_buff);
  if (!write_synced(kBootSectorAddress, my_buff)) return 0;
  return 0x55;
}
