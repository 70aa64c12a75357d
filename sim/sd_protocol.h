// What the SD Physical Layer Simplified Specification fixes for a standard-capacity card
// in SPI mode, as far as the card model uses it: command indexes and names, the R1
// response bits, the data tokens, the CRCs, and the CID and CSD registers (version 1.0
// layout). Shared by the card's SPI framing (sd_card.h) and its command layer
// (sd_commands.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace sim::sd {

inline constexpr uint32_t kBlockSize = 512;
inline constexpr unsigned kCommandIndexes = 64;  // the 6-bit index of a command frame
inline constexpr size_t kFrameBytes = 6;         // 0x40 | index, argument (4), CRC7 << 1 | 1

// Command indexes the card implements.
inline constexpr uint8_t kGoIdleState = 0;
inline constexpr uint8_t kSendOpCond = 1;
inline constexpr uint8_t kSendCsd = 9;
inline constexpr uint8_t kSendCid = 10;
inline constexpr uint8_t kSetBlocklen = 16;
inline constexpr uint8_t kReadSingleBlock = 17;
inline constexpr uint8_t kWriteBlock = 24;

// R1 bits.
inline constexpr uint8_t R1_IDLE = 0x01;
inline constexpr uint8_t R1_ILLEGAL_COMMAND = 0x04;
inline constexpr uint8_t R1_COM_CRC_ERROR = 0x08;
inline constexpr uint8_t R1_ADDRESS_ERROR = 0x20;
inline constexpr uint8_t R1_PARAMETER_ERROR = 0x40;

// Tokens. A data error token is 0000xxxx; a data-response token is xxx0sss1.
inline constexpr uint8_t kStartBlock = 0xFE;
inline constexpr uint8_t kDataAccepted = 0x05;
inline constexpr uint8_t kDataCrcError = 0x0B;
inline constexpr uint8_t kDataWriteError = 0x0D;
inline constexpr uint8_t kErrorTokenError = 0x01;
inline constexpr uint8_t kErrorTokenOutOfRange = 0x08;

// MISO while the card drives nothing, and while it programs a block.
inline constexpr uint8_t kIdleByte = 0xFF;
inline constexpr uint8_t kBusyByte = 0x00;

// A 128-bit register as the card sends it, most significant byte first; byte 15 holds
// CRC7 << 1 | 1.
using Register = std::array<uint8_t, 16>;

uint8_t crc7(const uint8_t* data, size_t n);
uint16_t crc16(const uint8_t* data, size_t n);  // CCITT, polynomial 0x1021, initial 0

// Byte 15 of `reg` set to the CRC7 of bytes 0 to 14.
void seal(Register& reg);

// A plausible card's CID (maker, serial, December 2026) whose product name is "SIM" and
// the capacity: "SIM1G", "S512M", "SI64M".
Register default_cid(uint64_t capacity);
// The CSD of a card of `bytes` bytes: the largest capacity a version 1.0 CSD can express
// that does not exceed `bytes` (at most 4 GiB).
Register csd_for_capacity(uint64_t bytes);

}  // namespace sim::sd
