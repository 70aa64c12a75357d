// The LPC2148's boot block as the bench models it: the flash programming rules and the
// IAP entry firmware calls. No ROM code is needed or run; the routines are the bench's.
//
// Modelled: the sector map (27 sectors: 0-7 and 22-26 of 4 KiB, 8-21 of 32 KiB); IAP
// commands 50 prepare, 51 copy RAM to flash, 52 erase, 53 blank check, 54 part ID,
// 55 boot code version and 56 compare, with the chip's checks and status codes: a
// sector must be prepared before each erase or copy (either clears its preparation),
// copies of 256, 512, 1024 or 4096 bytes from a word-aligned RAM buffer to a 256-byte
// boundary of flash, programming only clears bits, erased flash reads 0xFF, the boot
// block's own sectors cannot be touched.
//
// Not modelled: the time erasing and programming take (a call returns at once, in no
// emulated time), command 57 (re-invoke ISP: answered INVALID_COMMAND), code read
// protection, and the serial ISP command handler.
#pragma once

#include <cstdint>

namespace emu {

class Core;

// Status codes of the boot block's routines (ISP and IAP alike).
enum class IapStatus : uint32_t {
  kSuccess = 0,
  kInvalidCommand = 1,
  kSrcAddrError = 2,
  kDstAddrError = 3,
  kSrcAddrNotMapped = 4,
  kDstAddrNotMapped = 5,
  kCountError = 6,
  kInvalidSector = 7,
  kSectorNotBlank = 8,
  kSectorNotPrepared = 9,
  kCompareError = 10,
  kBusy = 11,
  kParamError = 12,
  kAddrError = 13,
  kAddrNotMapped = 14,
  kCmdLocked = 15,
  kInvalidCode = 16,
  kInvalidBaudRate = 17,
  kInvalidStopBit = 18,
};

class BootBlock {
 public:
  static constexpr unsigned kSectors = 27;
  static constexpr uint32_t kPartId = 0x0402FF25;           // LPC2148
  static constexpr uint32_t kBootCodeVersion = 0x0000020C;  // 2.12: major in byte 1

  // Takes the core's IAP entry.
  explicit BootBlock(Core& core);

  // Carries out the IAP call the core has reached: the command table at r0, the result
  // table at r1. The core's IAP handler calls it; a handler of one's own may too (to
  // count the calls, say).
  void serve_iap();

  static uint32_t sector_start(unsigned sector);
  // Whether [address, address + bytes) lies in RAM, or in the flash below the boot block.
  static bool in_ram(uint32_t address, uint32_t bytes);
  static bool in_flash(uint32_t address, uint32_t bytes);
  static uint32_t sector_size(unsigned sector);

  IapStatus prepare(uint32_t first, uint32_t last);
  IapStatus erase(uint32_t first, uint32_t last);
  IapStatus copy(uint32_t flash_address, uint32_t ram_address, uint32_t bytes);
  // Blank check: on kSectorNotBlank, the offset (from the first sector's start) and the
  // value of the first programmed word.
  IapStatus blank_check(uint32_t first, uint32_t last, uint32_t& offset, uint32_t& value);
  // On kCompareError, the offset of the first word that differs.
  IapStatus compare(uint32_t a, uint32_t b, uint32_t bytes, uint32_t& offset);

 private:
  bool sectors_valid(uint32_t first, uint32_t last) const;
  bool prepared(uint32_t first, uint32_t last) const;
  void unprepare(uint32_t first, uint32_t last);
  static unsigned sector_of(uint32_t address);

  Core& core_;
  uint32_t prepared_ = 0;  // one bit a sector
};

}  // namespace emu
