// SD/MMC card driver in SPI mode on SPI0, with card select and presence on P0.7.
//
// The card is reached by byte address through one cached 512-byte block shared by every
// user of the card (write-back: a write lands in the cache and reaches the card when
// another block is needed or on sd_raw_sync). Results are 1 for success and 0 for
// failure unless stated otherwise. Single-threaded: one caller at a time.
//
// Every wait for the card is bounded (a data token, the end of a write's busy period):
// a card that does not come back within the SD standard's timeouts, with margin, fails
// the operation (result 0) with the card deselected and the cache as it was. A data
// error token in place of the start-block token fails a read the same way. A cached
// block whose data the card rejects is a failed write and stays dirty in the cache. A
// request that would run past the last byte address (4 GiB) is refused without card
// traffic.
//
// Only standard-capacity SD and MMC cards (byte addressing, woken with CMD1) are served.
#pragma once

#include <cstdint>

// Bounds of the driver's waits for the card. The driver has no timer: a wait is bounded
// by the bytes it clocks. The SD standard allows a standard-capacity card 100 ms for a
// read access (the start-block token of a block, the CID or the CSD) and 250 ms for the
// busy period of a block write. At the block-traffic clock PCLK / 60 a byte takes 480
// PCLK periods: 10 us at the board's 48 MHz, 8 us at the chip's highest PCLK of 60 MHz.
// The bounds are the standard's limits counted at the highest PCLK, with margin (8/5),
// so that they hold at any PCLK.
inline constexpr uint32_t SD_RAW_READ_ACCESS_MS = 100;
inline constexpr uint32_t SD_RAW_WRITE_BUSY_MS = 250;
inline constexpr uint8_t SD_RAW_SPI_DIVIDER = 60;  // S0SPCCR for block traffic
inline constexpr uint32_t SD_RAW_PCLK_MAX_HZ = 60000000;
inline constexpr uint32_t SD_RAW_BYTE_PCLK_PERIODS = 8u * SD_RAW_SPI_DIVIDER;
constexpr uint32_t sd_raw_bytes_for_ms(uint32_t ms, uint32_t pclk_hz) {
  return static_cast<uint32_t>(uint64_t{ms} * (pclk_hz / 1000) / SD_RAW_BYTE_PCLK_PERIODS);
}
inline constexpr uint32_t SD_RAW_READ_TOKEN_BYTES =
    sd_raw_bytes_for_ms(SD_RAW_READ_ACCESS_MS, SD_RAW_PCLK_MAX_HZ) * 8 / 5;
inline constexpr uint32_t SD_RAW_WRITE_BUSY_BYTES =
    sd_raw_bytes_for_ms(SD_RAW_WRITE_BUSY_MS, SD_RAW_PCLK_MAX_HZ) * 8 / 5;
static_assert(SD_RAW_READ_TOKEN_BYTES == 20000 && SD_RAW_WRITE_BUSY_BYTES == 50000);

// Identification of the card, decoded from its CID and CSD registers.
struct sd_raw_info {
  uint8_t manufacturer;        // CID manufacturer ID
  uint8_t oem[3];              // OEM/application ID, two characters and a terminating 0
  uint8_t product[6];          // product name, five characters and a terminating 0
  uint8_t revision;            // product revision, the raw byte
  uint32_t serial;             // product serial number
  uint8_t manufacturing_year;  // the 8-bit year field as stored (years since 2000)
  uint8_t manufacturing_month;
  uint32_t capacity;  // card size in bytes, modulo 2^32 (0 for a card of exactly 4 GiB)
  uint8_t flag_copy;
  uint8_t flag_write_protect;       // permanent write protection
  uint8_t flag_write_protect_temp;  // temporary write protection
  uint8_t format;                   // CSD FILE_FORMAT, 0 to 3
};

// Called by sd_raw_read_interval after each interval: `buffer` holds the interval read
// at byte `offset` of the card; `p` is the caller's pointer. Non-zero: go on; 0: stop.
typedef uint8_t (*sd_raw_interval_handler)(uint8_t* buffer, uint32_t offset, void* p);

// Brings the card from power-up to block transfers (SPI clock PCLK/150 during start-up,
// PCLK/60 afterwards) and primes the cache with block 0. Prints a diagnostic on failure.
// Drops a dirty cached block without writing it: call sd_raw_sync first.
uint8_t sd_raw_init();

// 1 when a card is present (P0.7, briefly an input, reads high).
uint8_t sd_raw_available();

// Write-protect query: always 1; nothing in the driver consults it.
uint8_t sd_raw_locked();

// Returns the SPI0 pins to GPIO and clears IO1DIR bit 7 (no pin sits behind it). The
// cache is not written back; sd_raw_init must run again before the card is used.
void SDoff();

// Reads `length` bytes at byte `offset` of the card into `buffer`.
uint8_t sd_raw_read(uint32_t offset, uint8_t* buffer, uint16_t length);

// Reads [offset, offset + length) in steps of `interval` bytes, each into the start of
// `buffer`, and calls `callback` after each step. 0 for a null buffer or callback, a zero
// interval, a length smaller than the interval, or a failed read; otherwise 1, also when
// the callback stopped the walk. A tail shorter than the interval is not read.
uint8_t sd_raw_read_interval(uint32_t offset, uint8_t* buffer, uint16_t interval, uint16_t length,
                             sd_raw_interval_handler callback, void* p);

// Accepts `length` bytes for the card at byte `offset`; the last block touched stays in
// the cache (dirty) until sd_raw_sync or an eviction. While the cache holds changes of
// another block, whole blocks go to the card at once, past the cache, and the changes
// stay cached: such a block that fails fails the write, with the cache as it was.
uint8_t sd_raw_write(uint32_t offset, const uint8_t* buffer, uint16_t length);

// Writes a dirty cached block back. 1 when the cache is clean afterwards.
uint8_t sd_raw_sync();

// Reads and decodes the card's CID and CSD into `*info`. Needs a card brought up by
// sd_raw_init; does not touch the cache.
uint8_t sd_raw_get_info(sd_raw_info* info);

// The value `format_card` must be given to write anything: 'Z' (0x5A).
inline constexpr char FORMAT_CARD_CONFIRM = 0x5A;
// The smallest card format_card writes its layout on, in 512-byte sectors (490 MiB).
inline constexpr uint32_t FORMAT_CARD_MIN_SECTORS = 1003520;

// Lays a fixed single-partition FAT16 layout onto the card: a master boot record with
// one FAT16 partition of 1,002,496 sectors from sector 1,024, its boot sector (volume
// label "NO NAME", a serial number made from the card's CID, the same each time the
// card is formatted), two empty FATs and a cleared root directory. Runs sd_raw_init
// itself (dropping a dirty cached block). Result: 0x55 when the whole layout was written
// and synced; 0 when `make_sure` is not FORMAT_CARD_CONFIRM (no card access), when the card
// could not be started or is smaller than FORMAT_CARD_MIN_SECTORS (nothing written), or
// when a write failed (the sequence stops there).
char format_card(char make_sure);
