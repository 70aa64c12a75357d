// A standard-capacity SD card in SPI mode: the SPI framing of the card, the slot it sits
// in, and what can be watched of it. What the card does with a command is its command
// layer (sd_commands.h); its blocks are a CardStorage (card_storage.h); how it
// misbehaves and how slow it is are its fault plan and timing (sd_faults.h).
//
// Modelled, after the SD Physical Layer Simplified Specification:
// - Lines: a chip-select input and a presence output, which the board wires (on this
//   board both are P0.7). While deselected the card leaves MISO high (reads 0xFF) and
//   ignores what is clocked; a deselect drops a half-received frame or block and a
//   response not yet sent. The presence output is high while the card is inserted.
// - Power-up: the card answers nothing until it has seen at least 74 clocks (10 bytes)
//   with MOSI high while deselected.
// - Framing: a command frame starts with a byte 01xxxxxx and is 6 bytes long; bytes
//   between frames and bytes clocked while the card sends are ignored. R1 follows after
//   NCR 0xFF bytes (1 to 8). A data block is the start-block token 0xFE, the data and
//   their CRC16; a failed read sends a data error token (0x01) in place of it. Before
//   the token the card answers 0xFF for the read access bytes and the read access time.
//   A written block (after its 0xFE token, with its 2 CRC bytes, not checked) gets a
//   data-response token, then the card is busy (MISO low) for the busy bytes and the
//   busy time; a busy card stays busy across a deselect and drives MISO low when
//   selected again. Times are measured on the board clock.
// - A power cut (fault plan) leaves the card dead until it is power-cycled or
//   re-inserted.
// - A trace hook sees every command as it arrives, and every R1 and token as it goes out
//   (or, for the host's start-block token, comes in), with its time.
// Not modelled: SPI clock phase and polarity and the bit level (the card sees bytes),
// the card's current draw, and the time an insertion takes to settle.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/card_storage.h"
#include "sim/clock.h"
#include "sim/sd_commands.h"
#include "sim/sd_faults.h"
#include "sim/sd_protocol.h"
#include "sim/spi0.h"
#include "sim/state.h"

namespace sim {

class SdCard : public SpiDevice {
 public:
  static constexpr uint64_t kDefaultSize = uint64_t(1) << 30;  // 1 GiB
  static constexpr unsigned kPowerUpBytes = 10;  // 74 clocks, rounded up to whole bytes
  static constexpr unsigned kMaxNcrBytes = 8;

  using Counters = SdCounters;
  using BlockOp = SdBlockOp;

  // What the card is doing, for a live view.
  enum class Activity : uint8_t {
    kIdle,
    kReading,  // a data block (or its error token) is on its way to the host
    kWriting,  // a block is being received, answered or programmed (busy)
  };
  struct Status {
    bool inserted;
    bool powered;
    bool selected;
    bool ready;  // in SPI mode and out of the idle state: takes block commands
    Activity activity;
  };

  // One thing on the wire, for the trace hook.
  struct TraceEvent {
    enum class Kind : uint8_t {
      kCommand,   // a frame has arrived: `command`, `argument`, `crc_ok`
      kResponse,  // R1 `value` goes out
      kToken,     // token `value` goes out, or comes in from the host (`from_host`)
    };
    Kind kind;
    Picos time;       // when the byte was clocked
    uint8_t command;  // index of the command it belongs to
    uint32_t argument = 0;
    uint8_t value = 0;
    bool crc_ok = true;
    bool from_host = false;
  };
  using Tracer = std::function<void(const TraceEvent&)>;

  // A blank card of kDefaultSize bytes in memory, inserted.
  explicit SdCard(Clock& clock);
  SdCard(Clock& clock, std::unique_ptr<CardStorage> storage);
  SdCard(const SdCard&) = delete;
  SdCard& operator=(const SdCard&) = delete;

  uint8_t exchange(uint8_t mosi) override;

  // The lines. The chip select is asserted (the card listens) while its line is low; the
  // presence output is called at once with the present level and on every change.
  void set_chip_select(bool asserted);
  bool selected() const { return selected_; }
  void connect_presence(std::function<void(bool present)> line);

  // The slot. Removing the card loses its SPI state; inserting it starts at power-up.
  void set_inserted(bool inserted);
  bool inserted() const { return inserted_; }
  // Back to power-up (not in SPI mode, idle, powered), faults and contents kept.
  void power_cycle();
  // Saves or loads the model's state (sim/state.h), its pending event included.
  void visit_state(StateVisitor& v);
  bool powered() const { return powered_; }

  // The image behind the card; the card restarts (as if re-inserted) and the default
  // CID and CSD follow the new size.
  void set_storage(std::unique_ptr<CardStorage> storage);
  CardStorage& storage() { return *storage_; }
  // The image with its journal of writes, for snapshots.
  TrackedCardStorage& tracked_storage() { return *storage_; }
  uint64_t capacity() const { return commands_.capacity(); }
  void set_cid(const sd::Register& cid) { commands_.set_cid(cid); }
  void set_csd(const sd::Register& csd) { commands_.set_csd(csd); }
  const sd::Register& cid() const { return commands_.cid(); }
  const sd::Register& csd() const { return commands_.csd(); }

  // How slow the card is and how it fails; both take effect at the next byte. A plan
  // whose power cut is due (0 writes left) cuts the power at once. Lifting an endless
  // busy fault ends the busy period it holds.
  void set_timing(const SdTiming& timing) { timing_ = timing; }
  const SdTiming& timing() const { return timing_; }
  void set_faults(const SdFaultPlan& faults);
  const SdFaultPlan& faults() const { return faults_; }
  void clear_faults() { set_faults(SdFaultPlan{}); }

  // Watching the card.
  void add_tracer(Tracer tracer) { tracers_.push_back(std::move(tracer)); }
  Status status() const;
  const Counters& counters() const { return counters_; }
  void reset_counters() { counters_ = Counters{}; }
  void set_block_log(bool on) { commands_.set_block_log(on); }
  const std::vector<BlockOp>& block_log() const { return commands_.block_log(); }
  void clear_block_log() { commands_.clear_block_log(); }

  // One line for a trace event: "CMD17 READ_SINGLE_BLOCK 0x00000400", "R1 0x00",
  // "token 0xFE start block" (without the time).
  static std::string describe(const TraceEvent& event);

 private:
  enum class Phase : uint8_t {
    kCommand,     // waiting for or collecting a command frame
    kWriteToken,  // after WRITE_BLOCK: waiting for the start-block token
    kWriteData,   // receiving the block and its CRC
  };
  // A byte the card will drive, and what it stands for.
  enum class Mark : uint8_t {
    kPlain,
    kResponse,    // R1
    kToken,       // start-block, data error or data-response token
    kAccessGate,  // no byte: 0xFF until the read access time has passed
  };
  struct OutByte {
    uint8_t value;
    Mark mark;
  };

  void deselected();
  void reset_framing();
  void take_command_byte(uint8_t b);
  void run_command();
  void queue(uint8_t value, Mark mark = Mark::kPlain) { out_.push_back({value, mark}); }
  void queue_read_data(const SdReply& reply);
  uint8_t next_out();
  void take_write_byte(uint8_t b);
  void finish_write();
  bool still_busy();
  void trace(TraceEvent event);
  void trace_token(uint8_t token, bool from_host);
  void visit_image(StateVisitor& v);

  Clock& clock_;
  SdTiming timing_;
  SdFaultPlan faults_;
  Counters counters_;
  TrackedCardStorage* storage_ = nullptr;  // owned by commands_
  SdCommands commands_;
  std::function<void(bool)> presence_line_;
  std::vector<Tracer> tracers_;

  bool inserted_ = true;
  bool powered_ = true;
  bool selected_ = false;
  unsigned power_up_clocks_ = 0;

  // Framing state.
  Phase phase_ = Phase::kCommand;
  std::array<uint8_t, sd::kFrameBytes> frame_{};
  unsigned frame_len_ = 0;
  uint8_t last_command_ = 0;
  std::deque<OutByte> out_;
  Picos access_until_ = 0;
  bool reading_ = false;
  std::vector<uint8_t> write_buf_;
  bool busy_ = false;
  bool busy_stuck_ = false;  // an endless busy fault holds the block at busy_address_
  uint32_t busy_address_ = 0;
  unsigned busy_bytes_left_ = 0;
  Picos busy_until_ = 0;
};

}  // namespace sim
