// A standard-capacity SD card in SPI mode, on SPI0 with its select line on P0.7.
//
// Modelled, after the SD Physical Layer Simplified Specification:
// - Select: the card listens while P0.7 is an output driven low. While deselected it
//   leaves MISO high (reads 0xFF) and ignores what is clocked.
// - Presence: while P0.7 is an input, an inserted card pulls the line high; without a
//   card the line reads low.
// - Power-up: the card answers nothing until it has seen at least 74 clocks (10 bytes)
//   with MOSI high; the first CMD0 (with its valid CRC, 0x95) while selected puts it in
//   SPI mode and the idle state.
// - Commands: CMD0, CMD1 (leaves idle after a settable number of tries), CMD9 and CMD10
//   (R1, then the start-block token, 16 register bytes and their CRC16), CMD16 (block
//   length 1 to 512), CMD17 (one block of the block length; the address must not cross a
//   512-byte block or the card's end), CMD24 (512-byte blocks only, aligned, inside the
//   card; the data-response token, then a busy period of settable length). Every other
//   index gets R1 with the illegal-command bit. R1 follows the command after a settable
//   NCR of 1 to 8 bytes. In the idle state only CMD0 and CMD1 are accepted.
// - CRCs: CMD0 is accepted only with its valid CRC; the CRCs of other commands and of
//   written blocks are not checked (CRC checking is off in SPI mode). Read blocks and
//   registers carry a real CRC16.
// - Contents: an image, either a file (sparse, created when missing) or memory (a map of
//   the blocks ever written; unwritten blocks read as zeros). The CID and CSD can be set;
//   by default they describe a plausible card whose CSD capacity is the largest one a
//   version 1.0 CSD can express that fits the image (exactly 1 GiB for a 1 GiB image).
// - Faults for tests and counters (see below).
// Not modelled: SD mode, CMD59 (CRC on), ACMD41 and the other SD commands, multi-block
// transfers, erase, write protection, the card's own timing (the access time before a
// data token and the busy period are counted in bytes clocked by the host, not in time;
// a busy card keeps its remaining busy bytes across a deselect and drives MISO low when
// selected again), partial-block writes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/gpio.h"
#include "sim/spi0.h"

namespace sim {

// The blocks of a card.
class CardStorage {
 public:
  static constexpr uint32_t kBlockSize = 512;
  virtual ~CardStorage() = default;
  virtual uint64_t size_bytes() const = 0;
  virtual void read_block(uint64_t block, uint8_t* out) = 0;
  virtual void write_block(uint64_t block, const uint8_t* in) = 0;
};

// A card in memory; only written blocks take space.
class MemoryCardStorage : public CardStorage {
 public:
  explicit MemoryCardStorage(uint64_t size_bytes);
  uint64_t size_bytes() const override { return size_; }
  void read_block(uint64_t block, uint8_t* out) override;
  void write_block(uint64_t block, const uint8_t* in) override;
  size_t blocks_held() const { return blocks_.size(); }

 private:
  uint64_t size_;
  std::unordered_map<uint64_t, std::array<uint8_t, kBlockSize>> blocks_;
};

// A card image file. A missing file is created sparse with `create_size` bytes; an
// existing one is used at its size (rounded down to whole blocks). Every block write goes
// to the file at once.
class FileCardStorage : public CardStorage {
 public:
  // Opens or creates `path`; check ok() and error() afterwards.
  FileCardStorage(const std::string& path, uint64_t create_size);
  ~FileCardStorage() override;
  FileCardStorage(const FileCardStorage&) = delete;
  FileCardStorage& operator=(const FileCardStorage&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }
  bool created() const { return created_; }
  uint64_t size_bytes() const override { return size_; }
  void read_block(uint64_t block, uint8_t* out) override;
  void write_block(uint64_t block, const uint8_t* in) override;

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
  bool created_ = false;
  std::string error_;
};

class SdCard : public SpiDevice {
 public:
  static constexpr uint64_t kDefaultSize = uint64_t(1) << 30;  // 1 GiB
  static constexpr unsigned kSelectPort = 0;
  static constexpr unsigned kSelectLine = 7;
  static constexpr unsigned kPowerUpBytes = 10;  // 74 clocks, rounded up to whole bytes
  static constexpr uint32_t kAnyBlock = 0xFFFFFFFF;

  // R1 bits.
  static constexpr uint8_t R1_IDLE = 0x01;
  static constexpr uint8_t R1_ILLEGAL_COMMAND = 0x04;
  static constexpr uint8_t R1_COM_CRC_ERROR = 0x08;
  static constexpr uint8_t R1_ADDRESS_ERROR = 0x20;
  static constexpr uint8_t R1_PARAMETER_ERROR = 0x40;
  // Tokens.
  static constexpr uint8_t kStartBlock = 0xFE;
  static constexpr uint8_t kDataAccepted = 0x05;
  static constexpr uint8_t kDataCrcError = 0x0B;
  static constexpr uint8_t kDataWriteError = 0x0D;
  static constexpr uint8_t kErrorTokenError = 0x01;
  static constexpr uint8_t kErrorTokenOutOfRange = 0x08;

  using Register = std::array<uint8_t, 16>;

  // Counters for tests and statistics. Not cleared by a card reset.
  struct Counters {
    std::array<uint64_t, 64> commands{};  // commands received, by index
    uint64_t blocks_read = 0;             // blocks sent to the host (CMD17)
    uint64_t blocks_written = 0;          // blocks stored in the image (CMD24)
    uint64_t spi_bytes = 0;               // every byte clocked, selected or not
  };

  // One block transfer, in order, when the block log is on.
  struct BlockOp {
    bool write;
    uint32_t address;  // byte address of the block
    bool operator==(const BlockOp&) const = default;
  };

  // Whether a fault applies to one block (by byte address) or to every one (kAnyBlock).
  enum class ReadFault { kErrorToken, kNoToken };
  enum class WriteFault { kReject, kEndlessBusy };

  // A blank 1 GiB card in memory, inserted.
  explicit SdCard(Gpio& gpio);
  SdCard(Gpio& gpio, std::unique_ptr<CardStorage> storage);

  uint8_t exchange(uint8_t mosi) override;

  // The image behind the card; the card restarts (as if re-inserted) and the default
  // CID and CSD follow the new size.
  void set_storage(std::unique_ptr<CardStorage> storage);
  CardStorage& storage() { return *storage_; }
  uint64_t capacity() const { return storage_->size_bytes(); }

  // Presence. Removing the card loses its SPI state; inserting it starts at power-up.
  void set_inserted(bool inserted);
  bool inserted() const { return inserted_; }
  bool selected() const;

  // Back to power-up (not in SPI mode, idle), faults and contents kept.
  void power_cycle();

  void set_cid(const Register& cid);  // byte 15 (CRC7) is recomputed
  void set_csd(const Register& csd);  // byte 15 (CRC7) is recomputed
  const Register& cid() const { return cid_; }
  const Register& csd() const { return csd_; }
  static Register default_cid();
  static Register csd_for_capacity(uint64_t bytes);

  // Timing in bytes.
  void set_ncr(unsigned bytes);            // 1 to 8 (clamped)
  void set_read_latency(unsigned bytes);   // 0xFF bytes before a data token
  void set_busy_bytes(unsigned bytes);     // busy bytes after an accepted block
  void set_op_cond_tries(uint32_t tries);  // CMD1 answered idle this many times (0: none)

  // Fault injection.
  void set_silent(bool silent);                            // never answers (MISO always high)
  void set_stays_idle(bool idle);                          // CMD1 never leaves idle
  void set_cmd0_response(int r1);                          // CMD0 answers this R1 (-1: normal)
  void set_refuse_blocklen(bool refuse);                   // CMD16 answered with a parameter error
  void set_refuse_command(uint8_t index, bool refuse);     // answered with the illegal-command bit
  void set_read_fault(uint32_t address, ReadFault fault);  // CMD17 at a block, or kAnyBlock
  void set_register_fault(ReadFault fault);                // CID and CSD reads
  void set_write_fault(uint32_t address, WriteFault fault);  // CMD24 at a block, or kAnyBlock
  void set_power_loss_after_writes(uint64_t blocks);         // dead after this many block writes
  void clear_faults();
  bool powered() const { return powered_; }

  const Counters& counters() const { return counters_; }
  void reset_counters() { counters_ = Counters{}; }
  void set_block_log(bool on) { block_log_on_ = on; }
  const std::vector<BlockOp>& block_log() const { return block_log_; }
  void clear_block_log() { block_log_.clear(); }

  static uint8_t crc7(const uint8_t* data, size_t n);
  static uint16_t crc16(const uint8_t* data, size_t n);

 private:
  enum class Phase {
    kCommand,     // waiting for or collecting a command frame
    kWriteToken,  // after CMD24: waiting for the start-block token
    kWriteData,   // receiving the block and its CRC
  };

  void on_line_change(const LineChange& change);
  void update_select();
  void deselected();
  void take_command_byte(uint8_t b);
  void run_command();
  uint8_t r1_base() const { return idle_ ? R1_IDLE : 0; }
  void respond(uint8_t r1);
  void queue_data(const uint8_t* data, size_t n, unsigned latency);
  void queue_register(const Register& reg);
  void command_read_block(uint32_t address);
  void command_write_block(uint32_t address);
  void take_write_byte(uint8_t b);
  void finish_write();
  bool matches(const std::map<uint32_t, ReadFault>& faults, uint32_t address, ReadFault& out) const;
  void reset_spi_state();

  Gpio& gpio_;
  std::unique_ptr<CardStorage> storage_;
  bool inserted_ = true;
  bool powered_ = true;
  bool is_selected_ = false;

  // Protocol state.
  unsigned idle_clock_bytes_ = 0;
  bool spi_mode_ = false;
  bool idle_ = true;
  uint32_t op_cond_left_ = 0;
  uint32_t block_len_ = 512;
  Phase phase_ = Phase::kCommand;
  std::array<uint8_t, 6> frame_{};
  unsigned frame_len_ = 0;
  std::deque<uint8_t> out_;
  uint64_t busy_left_ = 0;
  bool busy_endless_ = false;
  uint32_t write_address_ = 0;
  std::vector<uint8_t> write_buf_;

  Register cid_{};
  Register csd_{};
  bool csd_default_ = true;

  unsigned ncr_ = 1;
  unsigned read_latency_ = 2;
  unsigned busy_bytes_ = 4;
  uint32_t op_cond_tries_ = 1;

  bool silent_ = false;
  bool stays_idle_ = false;
  int cmd0_response_ = -1;
  bool refuse_blocklen_ = false;
  uint64_t refused_commands_ = 0;  // bit per command index
  std::map<uint32_t, ReadFault> read_faults_;
  std::map<uint32_t, WriteFault> write_faults_;
  bool register_fault_on_ = false;
  ReadFault register_fault_ = ReadFault::kNoToken;
  uint64_t power_loss_after_ = UINT64_MAX;

  Counters counters_;
  bool block_log_on_ = false;
  std::vector<BlockOp> block_log_;
};

}  // namespace sim
