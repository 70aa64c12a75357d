// SD card driver, the one-block cache: byte-addressed reads and writes through one
// cached 512-byte block (write-back), block reads and writes on the card.
#include <cstring>

#include "storage/sd_raw_internal.h"

using namespace sd_raw;

namespace {

constexpr uint32_t kBlockMask = kBlockSize - 1;
constexpr uint32_t kNoBlock = 0xFFFFFFFF;

uint8_t raw_block[kBlockSize];
uint32_t raw_block_address = kNoBlock;
uint8_t raw_block_written = 1;

// Reads the 512 bytes of the block at `block_address` into the cache. On failure the
// cache is as it was.
bool fetch_block(uint32_t block_address) {
  select_card();
  if (send_command_r1(kCmdReadSingleBlock, block_address) != 0 || !wait_start_block()) {
    unselect_card();
    return false;
  }
  for (uint16_t i = 0; i < kBlockSize; ++i) raw_block[i] = rec_byte();
  raw_block_address = block_address;
  rec_byte();  // block CRC, not examined
  rec_byte();
  unselect_card();
  rec_byte();  // 8 clocks with the card deselected
  return true;
}

// Writes the 512 bytes at `data` (the cache, or a caller's whole block) to the card at
// `block_address`. On failure the cache keeps its data and its state.
bool store_block(uint32_t block_address, const uint8_t* data = raw_block) {
  select_card();
  if (send_command_r1(kCmdWriteBlock, block_address) != 0) {
    unselect_card();
    return false;
  }
  send_byte(kStartBlock);
  for (uint16_t i = 0; i < kBlockSize; ++i) send_byte(data[i]);
  send_byte(0xFF);  // no CRC
  send_byte(0xFF);
  const bool written = finish_block_write();
  rec_byte();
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

namespace sd_raw {

void cache_reset() {
  raw_block_address = kNoBlock;
  raw_block_written = 1;
}

uint8_t* cache_block() { return raw_block; }

}  // namespace sd_raw

uint8_t sd_raw_read(uint32_t offset, uint8_t* buffer, uint16_t length) {
  if (!fits_address_space(offset, length)) return 0;
  while (length > 0) {
    const Chunk c = chunk_at(offset, length);
    if (c.block_address != raw_block_address) {
      if (!write_back_if_dirty()) return 0;
      if (!fetch_block(c.block_address)) return 0;
    }
    if (buffer != raw_block + c.block_offset)
      std::memcpy(buffer, raw_block + c.block_offset, c.length);
    buffer += c.length;
    offset += c.length;
    length = static_cast<uint16_t>(length - c.length);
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
    // A whole block other than the cached one goes straight to the card when the cache
    // holds changes: they stay cached, so that a file's data does not push the file
    // system's tables out of the cache block by block.
    if (c.length == kBlockSize && c.block_address != raw_block_address && !raw_block_written) {
      if (!store_block(c.block_address, buffer)) return 0;
      buffer += c.length;
      offset += c.length;
      length = static_cast<uint16_t>(length - c.length);
      continue;
    }
    if (c.block_address != raw_block_address) {
      if (!write_back_if_dirty()) return 0;
      // A chunk that covers the whole block replaces it: no need to read it first.
      if (c.length < kBlockSize && !sd_raw_read(c.block_address, raw_block, kBlockSize)) return 0;
      raw_block_address = c.block_address;
    }
    if (buffer != raw_block) {
      std::memcpy(raw_block + c.block_offset, buffer, c.length);
      raw_block_written = 0;
      if (c.length == length) return 1;  // the last chunk stays dirty in the cache
    }
    buffer += c.length;

    if (!store_block(c.block_address)) return 0;  // the block stays dirty in the cache

    length = static_cast<uint16_t>(length - c.length);
    offset += c.length;
    raw_block_written = 1;
  }
  return 1;
}

uint8_t sd_raw_sync() {
  if (raw_block_written) return 1;
  return sd_raw_write(raw_block_address, raw_block, kBlockSize);
}
