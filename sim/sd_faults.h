// How an SD card model misbehaves and how slow it is: the fault plan and the timing the
// card consults at every decision (sd_card.h). Both are plain values, set whole at any
// time with SdCard::set_faults and SdCard::set_timing; a change takes effect at the next
// byte the card handles.
#pragma once

#include <bitset>
#include <cstdint>
#include <map>
#include <optional>

#include "sim/clock.h"
#include "sim/sd_protocol.h"

namespace sim {

// What a faulty block read does after the card accepted the command with R1 0x00.
enum class SdReadFault : uint8_t {
  kErrorToken,  // a data error token (0x01) in place of the start-block token
  kNoToken,     // nothing: MISO stays high for ever
};

// What a faulty block write does once the block and its CRC are in.
enum class SdWriteFault : uint8_t {
  kReject,       // the write-error data response (0x0D), a normal busy period, nothing stored
  kEndlessBusy,  // accepted (0x05), then busy for as long as the fault stays in the plan;
                 // nothing is stored, even when the busy period ends
};

struct SdFaultPlan {
  // Key of the block faults that hits every block.
  static constexpr uint32_t kAnyBlock = 0xFFFFFFFF;

  bool silent = false;                     // the card answers nothing at all (MISO stays high)
  bool stays_idle = false;                 // SEND_OP_COND never takes the card out of idle
  std::optional<uint8_t> cmd0_response{};  // GO_IDLE_STATE answered with this R1, not 0x01
  bool refuse_blocklen = false;            // SET_BLOCKLEN answered with a parameter error
  std::bitset<sd::kCommandIndexes> refused_commands{};  // answered with the illegal-command bit
  // READ_SINGLE_BLOCK and WRITE_BLOCK faults by block address (a multiple of 512), or
  // kAnyBlock for every block; a block's own entry wins over kAnyBlock.
  std::map<uint32_t, SdReadFault> read_faults{};
  std::map<uint32_t, SdWriteFault> write_faults{};
  std::optional<SdReadFault> register_fault{};  // SEND_CSD and SEND_CID
  // The power goes with the block write that brings this to 0: the block is stored, then
  // the card answers nothing more until it is power-cycled or re-inserted. The card
  // counts it down with every block it stores; 0 when the plan is set cuts the power at
  // once.
  std::optional<uint64_t> power_cut_after_writes{};

  std::optional<SdReadFault> read_fault_at(uint32_t address) const {
    return at(read_faults, address);
  }
  std::optional<SdWriteFault> write_fault_at(uint32_t address) const {
    return at(write_faults, address);
  }
  bool operator==(const SdFaultPlan&) const = default;

 private:
  template <typename Fault>
  static std::optional<Fault> at(const std::map<uint32_t, Fault>& faults, uint32_t address) {
    auto it = faults.find(address & ~(sd::kBlockSize - 1));
    if (it == faults.end()) it = faults.find(kAnyBlock);
    if (it == faults.end()) return std::nullopt;
    return it->second;
  }
};

// The card's own delays. Each wait lasts for at least its byte count (bytes the host
// clocks while the card is selected) and at least its time on the board clock, whichever
// ends later; the times default to 0, so by default the byte counts alone decide.
struct SdTiming {
  unsigned ncr_bytes = 1;          // 0xFF bytes between a command and its R1 (1 to 8)
  unsigned read_access_bytes = 2;  // 0xFF bytes before a data token (block, CID, CSD)
  Picos read_access_time = 0;      // and the time before it, from the command's last byte
  unsigned busy_bytes = 4;         // busy bytes after a written block's data response
  Picos busy_time = 0;             // and the busy time, from the block's last CRC byte
  uint32_t op_cond_tries = 1;      // SEND_OP_COND answered idle this often after CMD0
  bool operator==(const SdTiming&) const = default;
};

}  // namespace sim
