// Pieces of the SD card driver shared by its source files (transport, start-up, cache,
// card information, formatting). Not part of the interface offered to application code.
#pragma once

#include <cstdint>

#include "storage/sd_raw.h"

namespace sd_raw {

// Card commands (SPI mode); no other command is ever sent.
inline constexpr uint8_t kCmdGoIdleState = 0;
inline constexpr uint8_t kCmdSendOpCond = 1;
inline constexpr uint8_t kCmdSendCsd = 9;
inline constexpr uint8_t kCmdSendCid = 10;
inline constexpr uint8_t kCmdSetBlocklen = 16;
inline constexpr uint8_t kCmdReadSingleBlock = 17;
inline constexpr uint8_t kCmdWriteBlock = 24;

inline constexpr uint8_t kR1Idle = 0x01;
inline constexpr uint8_t kStartBlock = 0xFE;
inline constexpr uint16_t kBlockSize = 512;

// Transport (sd_raw_transport.cpp): one polled SPI byte at a time.
void send_byte(uint8_t b);
uint8_t rec_byte();
void select_card();
void unselect_card();
// Sends a command frame after a filler byte; the R1 response, 0xFF when none came.
uint8_t send_command_r1(uint8_t command, uint32_t arg);
// Waits, bounded, for the start-block token of a data block (block, CID or CSD). False
// on a data error token or when the bound runs out.
bool wait_start_block();
// After a written block: the data-response token, then the busy period, bounded. True
// only when the card accepted the data and finished programming.
bool finish_block_write();

// Cache (sd_raw_cache.cpp).
// Empties the cache without writing it back (the card has just been started).
void cache_reset();
// The cache's block, for start-up to read block 0 into.
uint8_t* cache_block();

}  // namespace sd_raw
