// The command layer of the SD card model: what a standard-capacity card in SPI mode does
// with a command frame, apart from how the bytes travel (the SPI framing in sd_card.h).
//
// Modelled, after the SD Physical Layer Simplified Specification:
// - States: before the first GO_IDLE_STATE with a valid CRC the card is not in SPI mode
//   and hears only that command; then it is idle until SEND_OP_COND has been answered
//   idle a settable number of times (SdTiming::op_cond_tries); then it takes block
//   commands. In the idle state only GO_IDLE_STATE and SEND_OP_COND are accepted.
// - The commands of the table in sd_commands.cpp, by index and name: GO_IDLE_STATE (CMD0,
//   accepted only with its valid CRC 0x95), SEND_OP_COND (CMD1), SEND_CSD (CMD9) and
//   SEND_CID (CMD10) (the register as a data block), SET_BLOCKLEN (CMD16, 1 to 512),
//   READ_SINGLE_BLOCK (CMD17, a block of the block length that must not cross a 512-byte
//   block or the card's end) and WRITE_BLOCK (CMD24, 512-byte blocks only, aligned,
//   inside the card). Every other index gets R1 with the illegal-command bit.
// - CRCs: only CMD0's is checked (CRC checking is off in SPI mode).
// - The fault plan (sd_faults.h), consulted at every command and block.
// - A block that the image cannot read is answered with a data error token, one that it
//   cannot write with the write-error data response.
// Not modelled: SD mode, CMD59 (CRC on), ACMD41 and the other SD commands, multi-block
// transfers, erase, write protection, partial-block writes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/card_storage.h"
#include "sim/sd_faults.h"
#include "sim/sd_protocol.h"
#include "sim/state.h"

namespace sim {

// Counters for tests, statistics and the live view. Not cleared by a card reset.
struct SdCounters {
  std::array<uint64_t, sd::kCommandIndexes> commands{};  // commands received, by index
  uint64_t blocks_read = 0;                              // blocks sent to the host (CMD17)
  uint64_t blocks_written = 0;                           // blocks stored in the image (CMD24)
  uint64_t spi_bytes = 0;                                // every byte clocked, selected or not
};

// One block transfer, in order, when the block log is on.
struct SdBlockOp {
  bool write;
  uint32_t address;  // byte address of the block
  bool operator==(const SdBlockOp&) const = default;
};

// A command frame as the card received it.
struct SdFrame {
  uint8_t index;
  uint32_t argument;
  bool crc_ok;
};

// What the command layer asks the framing to send back.
struct SdReply {
  enum class Data : uint8_t {
    kNone,          // R1 alone (or, after an accepted read, no data token ever)
    kBlock,         // the start-block token, `bytes`, their CRC16
    kErrorToken,    // a data error token where the start-block token would be
    kReceiveBlock,  // the host sends a block next (WRITE_BLOCK)
  };
  bool answered = false;  // false: no R1 at all, MISO stays high
  uint8_t r1 = 0;
  Data data = Data::kNone;
  const uint8_t* bytes = nullptr;  // kBlock: valid until the next command
  size_t length = 0;
};

// What became of a block the host sent after WRITE_BLOCK.
enum class SdWriteOutcome : uint8_t {
  kAccepted,     // stored
  kRejected,     // not stored: the write-error data response
  kEndlessBusy,  // not stored: accepted, then busy while the fault plan says so
  kPowerCut,     // stored, and the card loses its power
};

class SdCommands {
 public:
  using Handler = SdReply (SdCommands::*)(const SdFrame& frame);
  struct Command {
    uint8_t index;
    const char* name;  // as in the SD standard
    bool in_idle;      // accepted in the idle state
    Handler handler;
  };

  // The command of that index in the table, or nullptr for one the card does not know.
  static const Command* find(uint8_t index);

  SdCommands(const SdTiming& timing, SdFaultPlan& faults, SdCounters& counters,
             std::unique_ptr<CardStorage> storage);

  // The state after power-on: not in SPI mode, idle, block length 512.
  void power_up();

  SdReply execute(const SdFrame& frame);
  // The block announced by the last accepted WRITE_BLOCK (512 bytes; its CRC is not
  // checked).
  SdWriteOutcome store_block(const uint8_t* data);
  uint32_t write_address() const { return write_address_; }

  bool spi_mode() const { return spi_mode_; }
  bool idle() const { return idle_; }
  uint32_t block_length() const { return block_len_; }

  // The image; the default CID and CSD follow its size unless they were set.
  void set_storage(std::unique_ptr<CardStorage> storage);
  CardStorage& storage() { return *storage_; }
  uint64_t capacity() const { return storage_->size_bytes(); }

  void set_cid(const sd::Register& cid);  // byte 15 (CRC7) is recomputed
  void set_csd(const sd::Register& csd);  // byte 15 (CRC7) is recomputed
  const sd::Register& cid() const { return cid_; }
  const sd::Register& csd() const { return csd_; }

  // The protocol state, the registers and the block being sent (not the image).
  void visit_state(StateVisitor& v);

  void set_block_log(bool on) { block_log_on_ = on; }
  const std::vector<SdBlockOp>& block_log() const { return block_log_; }
  void clear_block_log() { block_log_.clear(); }

 private:
  SdReply go_idle_state(const SdFrame& frame);
  SdReply send_op_cond(const SdFrame& frame);
  SdReply send_csd(const SdFrame& frame);
  SdReply send_cid(const SdFrame& frame);
  SdReply set_blocklen(const SdFrame& frame);
  SdReply read_single_block(const SdFrame& frame);
  SdReply write_block(const SdFrame& frame);

  static const std::array<Command, 7> kCommands;

  uint8_t r1_base() const { return idle_ ? sd::R1_IDLE : 0; }
  SdReply send_register(const sd::Register& reg) const;
  void log_block(bool write, uint32_t address);

  const SdTiming& timing_;
  SdFaultPlan& faults_;
  SdCounters& counters_;
  std::unique_ptr<CardStorage> storage_;

  bool spi_mode_ = false;
  bool idle_ = true;
  uint32_t op_cond_left_ = 0;
  uint32_t block_len_ = sd::kBlockSize;
  uint32_t write_address_ = 0;
  std::array<uint8_t, sd::kBlockSize> block_{};  // the block being sent

  sd::Register cid_{};
  sd::Register csd_{};
  bool cid_default_ = true;
  bool csd_default_ = true;

  bool block_log_on_ = false;
  std::vector<SdBlockOp> block_log_;
};

}  // namespace sim
