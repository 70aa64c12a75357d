/*
 * Plays the card's side of the SPI wire, one byte at a time. exchange() is the entry point: it
 * drains queued output, feeds a write in progress, reports busy or collects a command frame. A
 * full frame goes to commands_.execute(), whose reply is queued in out_ and leaves on later
 * exchanges; a full written block goes to commands_.store_block(), and its outcome starts the busy
 * period. Timing, faults and counters live here but are shared by reference with the command
 * layer. The later part formats trace events and saves or loads the whole state through one set of
 * visitor calls.
 */
#include "sim/sd_card.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <type_traits>

namespace sim {

SdCard::SdCard(Clock& clock) : SdCard(clock, std::make_unique<MemoryCardStorage>(kDefaultSize)) {}

namespace {
// Wraps the image so that its writes are journaled, and leaves a plain pointer to the wrapper in
// out. The returned unique_ptr is the owner; the pointer is good just as long as that owner keeps
// the wrapper.
std::unique_ptr<TrackedCardStorage> tracked(std::unique_ptr<CardStorage> image,
                                            TrackedCardStorage*& out) {
  auto storage = std::make_unique<TrackedCardStorage>(std::move(image));
  out = storage.get();
  return storage;
}
}  // namespace

// tracked() sets storage_ while commands_ is being initialised. That works because storage_ is
// declared before commands_: were it declared after, its nullptr initialiser would run later and
// wipe the pointer. timing_, faults_ and counters_ must come before commands_ as well, since it
// takes references to them and reads timing_ in power_up().
SdCard::SdCard(Clock& clock, std::unique_ptr<CardStorage> storage)
    : clock_(clock), commands_(timing_, faults_, counters_, tracked(std::move(storage), storage_)) {
  power_cycle();
}

// ---- Lines and slot ---------------------------------------------------------------------

void SdCard::set_chip_select(bool asserted) {
  // Acts on the falling edge of selection alone, so repeating the same level does not disturb a
  // frame or reply in progress.
  if (selected_ && !asserted) deselected();
  selected_ = asserted;
}

// An empty function disconnects the output.
void SdCard::connect_presence(std::function<void(bool present)> line) {
  presence_line_ = std::move(line);
  if (presence_line_) presence_line_(inserted_);
}

void SdCard::set_inserted(bool inserted) {
  // Insertion and removal both restart the card; setting the present level again keeps its state,
  // though the presence line is still called.
  if (inserted != inserted_) power_cycle();
  inserted_ = inserted;
  if (presence_line_) presence_line_(inserted_);
}

// selected_ is kept, as the line belongs to the host. If it is asserted at this moment, the
// power-up bytes cannot be counted until the host deselects the card.
void SdCard::power_cycle() {
  reset_framing();
  power_up_clocks_ = 0;
  busy_ = false;
  busy_stuck_ = false;
  powered_ = true;
  commands_.power_up();
}

void SdCard::set_storage(std::unique_ptr<CardStorage> storage) {
  // The old wrapper is replaced here and storage_ is pointed at the new one in the same statement,
  // so the two stay in step.
  commands_.set_storage(tracked(std::move(storage), storage_));
  power_cycle();
}

void SdCard::set_faults(const SdFaultPlan& faults) {
  faults_ = faults;
  // An empty optional does not compare equal to 0, so a plan without a power cut passes by. The
  // count is cleared before the power goes, or the cut would strike again at the first stored
  // block after a power cycle.
  if (faults_.power_cut_after_writes == 0u) {
    faults_.power_cut_after_writes.reset();
    powered_ = false;
  }
}

void SdCard::deselected() {
  // The card stops driving MISO and forgets a half-received frame or block; a write
  // that is being programmed goes on (it stays busy).
  reset_framing();
}

// Leaves busy_ alone, so programming survives a deselect. access_until_ needs no reset either: it
// is read only behind a gate entry in out_, and queue_read_data() sets it anew with each gate.
void SdCard::reset_framing() {
  phase_ = Phase::kCommand;
  frame_len_ = 0;
  out_.clear();
  reading_ = false;
  write_buf_.clear();
}

SdCard::Status SdCard::status() const {
  Activity activity = Activity::kIdle;
  // Writing is tested first, so the R1 to a write command already counts as writing. busy_ is
  // cleared by exchange(), not by the clock, so this shows kWriting until the host next clocks the
  // selected card after the busy period.
  if (phase_ != Phase::kCommand || busy_) {
    activity = Activity::kWriting;
  } else if (reading_) {
    activity = Activity::kReading;
  }
  return Status{inserted_, powered_, selected_, commands_.spi_mode() && !commands_.idle(),
                activity};
}

// ---- SPI traffic --------------------------------------------------------------------------

uint8_t SdCard::exchange(uint8_t mosi) {
  // Counts bytes on the bus, even with the slot empty or the card deselected.
  ++counters_.spi_bytes;
  if (!inserted_ || !powered_) return sd::kIdleByte;
  if (!selected_) {
    // Bytes other than 0xFF neither count nor reset the count, and it stops at kPowerUpBytes.
    if (mosi == 0xFF && power_up_clocks_ < kPowerUpBytes) ++power_up_clocks_;
    return sd::kIdleByte;
  }
  if (power_up_clocks_ < kPowerUpBytes) return sd::kIdleByte;  // not yet powered up

  if (phase_ != Phase::kCommand) {
    // SPI moves both ways at once, so the outgoing byte is fetched and the host's byte is still
    // consumed. The fetch comes first: when this byte completes a block, the data response queued
    // by finish_write() goes out on the next exchange, not on this one.
    const uint8_t miso = next_out();
    take_write_byte(mosi);
    return miso;
  }
  // Pending output goes before the busy check, so the data-response token leaves before MISO goes
  // low. The host's byte is dropped here.
  if (!out_.empty()) return next_out();
  if (busy_) {
    if (still_busy()) return sd::kBusyByte;
    // The byte that finds the card ready again falls through and may already be the first byte of
    // a command frame.
    busy_ = false;
  }
  take_command_byte(mosi);
  return sd::kIdleByte;
}

uint8_t SdCard::next_out() {
  // A gate stands for no byte of its own. Once its time has come it is removed and the entry
  // behind it goes out in the same exchange; until then it stays at the front and the host reads
  // 0xFF.
  while (!out_.empty() && out_.front().mark == Mark::kAccessGate) {
    if (clock_.now() < access_until_) return sd::kIdleByte;
    out_.pop_front();
  }
  if (out_.empty()) return sd::kIdleByte;
  const OutByte b = out_.front();
  out_.pop_front();
  if (out_.empty()) reading_ = false;
  if (b.mark == Mark::kResponse) {
    trace({TraceEvent::Kind::kResponse, clock_.now(), last_command_, 0, b.value});
  } else if (b.mark == Mark::kToken) {
    trace_token(b.value, false);
  }
  return b.value;
}

void SdCard::take_command_byte(uint8_t b) {
  // The pattern is tested on the first byte alone; later bytes may hold any value. 0x51 & 0xC0 is
  // 0x40 and starts a frame for command 0x11, or 17, while the filler 0xFF gives 0xC0 and is
  // skipped.
  if (frame_len_ == 0 && (b & 0xC0) != 0x40)
    return;  // between frames: start bit 0, transmission bit 1
  frame_[frame_len_++] = b;
  if (frame_len_ == frame_.size()) {
    frame_len_ = 0;
    run_command();
  }
}

void SdCard::run_command() {
  // The argument arrives high byte first: 00 00 04 00 is 0x400, byte address 1024. The last byte
  // holds the 7-bit CRC of the first five, shifted left, with the end bit 1 below it. For 40 00 00
  // 00 00 the CRC is 0x4A, so 0x95 is expected. A mismatch is passed on as crc_ok, not rejected
  // here.
  const SdFrame frame{
      static_cast<uint8_t>(frame_[0] & 0x3F),
      uint32_t{frame_[1]} << 24 | uint32_t{frame_[2]} << 16 | uint32_t{frame_[3]} << 8 | frame_[4],
      frame_[5] == ((sd::crc7(frame_.data(), 5) << 1) | 1)};
  last_command_ = frame.index;
  // Traced before execution, so tracers also see frames that get no answer, and see the card
  // before the command changes it.
  trace({TraceEvent::Kind::kCommand, clock_.now(), frame.index, frame.argument, 0, frame.crc_ok});
  const SdReply reply = commands_.execute(frame);
  if (!reply.answered) return;
  // The gap is held within the 1 to 8 bytes that a host may wait for: a setting of 0 gives 1 and
  // 20 gives 8.
  out_.insert(out_.end(), std::clamp(timing_.ncr_bytes, 1u, kMaxNcrBytes),
              OutByte{sd::kIdleByte, Mark::kPlain});
  queue(reply.r1, Mark::kResponse);
  switch (reply.data) {
    case SdReply::Data::kNone:
      break;
    case SdReply::Data::kBlock:
    case SdReply::Data::kErrorToken:
      queue_read_data(reply);
      break;
    case SdReply::Data::kReceiveBlock:
      // The phase changes while R1 is still queued; exchange() keeps draining out_ in the write
      // phases, so the host still gets it.
      phase_ = Phase::kWriteToken;
      write_buf_.clear();
      break;
  }
}

// Adds the read part behind R1. With one NCR byte and two access bytes the queue becomes FF, R1,
// FF, FF, gate, start token, data, CRC. The access time runs from the end of the command frame, so
// it overlaps the filler bytes instead of adding to them.
void SdCard::queue_read_data(const SdReply& reply) {
  out_.insert(out_.end(), timing_.read_access_bytes, OutByte{sd::kIdleByte, Mark::kPlain});
  access_until_ = clock_.now() + timing_.read_access_time;
  queue(sd::kIdleByte, Mark::kAccessGate);
  reading_ = true;
  if (reply.data == SdReply::Data::kErrorToken) {
    queue(sd::kErrorTokenError, Mark::kToken);
    return;
  }
  queue(sd::kStartBlock, Mark::kToken);
  // The bytes are copied now because reply.bytes points into the command layer's buffers, which a
  // later command may overwrite.
  for (size_t i = 0; i < reply.length; ++i) queue(reply.bytes[i]);
  const uint16_t crc = sd::crc16(reply.bytes, reply.length);
  queue(static_cast<uint8_t>(crc >> 8));
  queue(static_cast<uint8_t>(crc));
}

void SdCard::take_write_byte(uint8_t b) {
  if (phase_ == Phase::kWriteToken) {
    if (b == sd::kStartBlock) {
      trace_token(b, true);
      phase_ = Phase::kWriteData;
    }
    return;
  }
  write_buf_.push_back(b);
  // The block is complete with its two CRC bytes, 514 bytes for a 512-byte block. They are
  // collected so that they are not taken for the start of a command frame.
  if (write_buf_.size() == sd::kBlockSize + 2) finish_write();
}

// Hands the block to the command layer and queues the data response. A rejected block is followed
// by a busy period too; a power cut sends no token at all.
void SdCard::finish_write() {
  phase_ = Phase::kCommand;
  const SdWriteOutcome outcome = commands_.store_block(write_buf_.data());
  write_buf_.clear();
  if (outcome == SdWriteOutcome::kPowerCut) {
    powered_ = false;  // the block is in the image; the card answers nothing more
    return;
  }
  queue(outcome == SdWriteOutcome::kRejected ? sd::kDataWriteError : sd::kDataAccepted,
        Mark::kToken);
  busy_ = true;
  busy_stuck_ = outcome == SdWriteOutcome::kEndlessBusy;
  busy_address_ = commands_.write_address();
  // A stuck block gets no bytes or time of its own, so the busy state ends at the next poll once
  // the fault is lifted.
  busy_bytes_left_ = busy_stuck_ ? 0 : timing_.busy_bytes;
  busy_until_ = clock_.now() + (busy_stuck_ ? 0 : timing_.busy_time);
}

// Changes state as well as answering, so call it once per byte clocked. Bytes count down only
// while the card is selected, whereas the time runs on regardless, and both must be over. With 3
// busy bytes and the time already past, three polls read busy and the fourth is free.
bool SdCard::still_busy() {
  if (busy_stuck_) {
    // The live fault plan is asked each time, which lets set_faults() release the card in the
    // middle of a busy period.
    if (faults_.write_fault_at(busy_address_) == SdWriteFault::kEndlessBusy) return true;
    busy_stuck_ = false;
  }
  if (busy_bytes_left_ > 0) {
    --busy_bytes_left_;
    return true;
  }
  return clock_.now() < busy_until_;
}

// ---- Trace --------------------------------------------------------------------------------

void SdCard::trace(TraceEvent event) {
  for (auto& tracer : tracers_) tracer(event);
}

void SdCard::trace_token(uint8_t token, bool from_host) {
  // Saves building the event and reading the clock when nobody listens.
  if (tracers_.empty()) return;
  TraceEvent event{TraceEvent::Kind::kToken, clock_.now(), last_command_, 0, token};
  event.from_host = from_host;
  trace(event);
}

std::string SdCard::describe(const TraceEvent& event) {
  char text[80];
  switch (event.kind) {
    case TraceEvent::Kind::kCommand: {
      const SdCommands::Command* command = SdCommands::find(event.command);
      std::snprintf(text, sizeof text, "CMD%u %s 0x%08X%s", unsigned{event.command},
                    command ? command->name : "(unknown)", static_cast<unsigned>(event.argument),
                    event.crc_ok ? "" : " bad CRC");
      break;
    }
    case TraceEvent::Kind::kResponse:
      std::snprintf(text, sizeof text, "R1 0x%02X", unsigned{event.value});
      break;
    case TraceEvent::Kind::kToken: {
      // Stands for whatever token value the tests below do not match.
      const char* what = "data error";
      if (event.value == sd::kStartBlock) {
        what = "start block";
      } else if (event.value == sd::kDataAccepted) {
        what = "data accepted";
      } else if (event.value == sd::kDataCrcError) {
        what = "data CRC error";
      } else if (event.value == sd::kDataWriteError) {
        what = "data write error";
      }
      std::snprintf(text, sizeof text, "%s 0x%02X %s", event.from_host ? "host token" : "token",
                    unsigned{event.value}, what);
      break;
    }
  }
  return text;
}

namespace {

// The same calls save and load. Each optional travels as a flag and a plain value in locals, which
// are written back to the plan at the end, after a successful load; the value is meaningless when
// its flag is false.
void visit_faults(StateVisitor& v, SdFaultPlan& f) {
  StateSection s(v, "faults", 1);
  v.field("silent", f.silent);
  v.field("stays_idle", f.stays_idle);
  bool has_cmd0 = f.cmd0_response.has_value();
  uint8_t cmd0 = f.cmd0_response.value_or(0);
  v.field("has_cmd0_response", has_cmd0);
  v.field("cmd0_response", cmd0);
  v.field("refuse_blocklen", f.refuse_blocklen);
  uint64_t refused = f.refused_commands.to_ullong();
  v.field("refused_commands", refused);
  const auto visit_map = [&v](const char* name, auto& faults) {
    std::vector<uint8_t> bytes;  // u32 address and u8 fault, for each
    for (const auto& [address, fault] : faults) {
      // Each entry is 5 bytes, address low byte first: a fault of value 1 at 0x400 is stored as 00
      // 04 00 00 01.
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(address >> (8 * i)));
      bytes.push_back(static_cast<uint8_t>(fault));
    }
    v.blob(name, bytes);
    if (!v.loading() || !v.ok()) return;
    if (bytes.size() % 5 != 0) return v.fail(std::string(name) + " damaged");
    faults.clear();
    using Fault = typename std::decay_t<decltype(faults)>::mapped_type;
    for (size_t at = 0; at < bytes.size(); at += 5) {
      const uint32_t address = uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 |
                               uint32_t{bytes[at + 2]} << 16 | uint32_t{bytes[at + 3]} << 24;
      faults[address] = static_cast<Fault>(bytes[at + 4]);
    }
  };
  visit_map("read_faults", f.read_faults);
  visit_map("write_faults", f.write_faults);
  bool has_register_fault = f.register_fault.has_value();
  SdReadFault register_fault = f.register_fault.value_or(SdReadFault::kErrorToken);
  v.field("has_register_fault", has_register_fault);
  v.field("register_fault", register_fault);
  bool has_power_cut = f.power_cut_after_writes.has_value();
  uint64_t power_cut = f.power_cut_after_writes.value_or(0);
  v.field("has_power_cut", has_power_cut);
  v.field("power_cut_after_writes", power_cut);
  if (!v.loading() || !v.ok()) return;
  f.cmd0_response = has_cmd0 ? std::optional<uint8_t>(cmd0) : std::nullopt;
  f.refused_commands = decltype(f.refused_commands)(refused);
  f.register_fault = has_register_fault ? std::optional(register_fault) : std::nullopt;
  f.power_cut_after_writes = has_power_cut ? std::optional(power_cut) : std::nullopt;
}

void visit_timing(StateVisitor& v, SdTiming& t) {
  StateSection s(v, "timing", 1);
  v.field("ncr_bytes", t.ncr_bytes);
  v.field("read_access_bytes", t.read_access_bytes);
  v.field("read_access_time", t.read_access_time);
  v.field("busy_bytes", t.busy_bytes);
  v.field("busy_time", t.busy_time);
  v.field("op_cond_tries", t.op_cond_tries);
}

void visit_counters(StateVisitor& v, SdCounters& c) {
  StateSection s(v, "counters", 1);
  v.bytes("commands", c.commands.data(), sizeof c.commands);
  v.field("blocks_read", c.blocks_read);
  v.field("blocks_written", c.blocks_written);
  v.field("spi_bytes", c.spi_bytes);
}

}  // namespace

void SdCard::visit_image(StateVisitor& v) {
  // In-process snapshots name a place in the journal of writes; a snapshot file carries
  // the blocks written since the image was opened (see TrackedCardStorage).
  StateSection s(v, "image", 1);
  uint64_t size = storage_->size_bytes();
  uint64_t mark = storage_->mark();
  // Holds the visitor's own mode when saving. On loading, the field call below replaces it with
  // the mode the snapshot was made in, and that decides whether the blocks or the journal mark are
  // used.
  bool portable = v.portable();
  v.field("size", size);
  v.field("journal_mark", mark);
  v.field("portable", portable);
  std::vector<uint8_t> blocks;  // u64 block number and 512 bytes, for each
  if (!v.loading() && portable) {
    for (const auto& [block, data] : storage_->written_blocks()) {
      for (int i = 0; i < 8; ++i) blocks.push_back(static_cast<uint8_t>(block >> (8 * i)));
      blocks.insert(blocks.end(), data.begin(), data.end());
    }
  }
  if (portable) v.blob("blocks", blocks);
  if (!v.loading() || !v.ok()) return;
  // Checked before the image is touched, since block numbers and journal marks mean nothing for a
  // card of another size.
  if (size != storage_->size_bytes()) {
    v.fail("a card of " + std::to_string(size) + " bytes, but the slot holds one of " +
           std::to_string(storage_->size_bytes()));
    return;
  }
  if (!portable) {
    if (!storage_->rewind(mark)) v.fail("the card's history does not reach back to this state");
    return;
  }
  constexpr size_t kEntry = 8 + CardStorage::kBlockSize;
  if (blocks.size() % kEntry != 0) return v.fail("card blocks damaged");
  // Built aside and installed at the end, so a damaged entry leaves the present image as it was.
  // If a block number occurs twice, the later entry wins.
  std::map<uint64_t, TrackedCardStorage::Block> overlay;
  for (size_t at = 0; at < blocks.size(); at += kEntry) {
    uint64_t block = 0;
    for (int i = 0; i < 8; ++i) block |= uint64_t{blocks[at + static_cast<size_t>(i)]} << (8 * i);
    // A card of 1 GiB has 2097152 blocks of 512 bytes, so 2097151 is the highest number accepted.
    if (block >= size / CardStorage::kBlockSize) return v.fail("card block beyond the card");
    std::memcpy(overlay[block].data(), &blocks[at + 8], CardStorage::kBlockSize);
  }
  storage_->set_overlay(std::move(overlay));
}

void SdCard::visit_state(StateVisitor& v) {
  StateSection s(v, "card", 1);
  v.field("inserted", inserted_);
  v.field("powered", powered_);
  v.field("selected", selected_);
  v.field("power_up_clocks", power_up_clocks_);
  v.field("phase", phase_);
  v.bytes("frame", frame_.data(), frame_.size());
  v.field("frame_len", frame_len_);
  v.field("last_command", last_command_);
  // out_ is flattened to byte pairs because its marks matter as much as its values: without them a
  // gate would be sent as a byte and responses would not be traced.
  std::vector<uint8_t> out;  // value and mark of each byte the card will drive
  for (const OutByte& b : out_) {
    out.push_back(b.value);
    out.push_back(static_cast<uint8_t>(b.mark));
  }
  v.blob("out", out);
  v.field("access_until", access_until_);
  v.field("reading", reading_);
  v.blob("write_buf", write_buf_);
  v.field("busy", busy_);
  v.field("busy_stuck", busy_stuck_);
  v.field("busy_address", busy_address_);
  v.field("busy_bytes_left", busy_bytes_left_);
  v.field("busy_until", busy_until_);
  visit_timing(v, timing_);
  visit_faults(v, faults_);
  visit_counters(v, counters_);
  commands_.visit_state(v);
  visit_image(v);
  if (!v.loading() || !v.ok()) return;
  if (out.size() % 2 != 0 || frame_len_ > frame_.size()) return v.fail("card framing damaged");
  out_.clear();
  for (size_t i = 0; i < out.size(); i += 2)
    out_.push_back({out[i], static_cast<Mark>(out[i + 1])});
  // The presence line and the tracers are callbacks and are not part of the state, so the board is
  // told the loaded level here.
  if (presence_line_) presence_line_(inserted_);
}

}  // namespace sim
