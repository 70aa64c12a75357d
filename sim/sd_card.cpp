#include "sim/sd_card.h"

#include <algorithm>
#include <cstdio>

namespace sim {

SdCard::SdCard(Clock& clock) : SdCard(clock, std::make_unique<MemoryCardStorage>(kDefaultSize)) {}

SdCard::SdCard(Clock& clock, std::unique_ptr<CardStorage> storage)
    : clock_(clock), commands_(timing_, faults_, counters_, std::move(storage)) {
  power_cycle();
}

// ---- Lines and slot ---------------------------------------------------------------------

void SdCard::set_chip_select(bool asserted) {
  if (selected_ && !asserted) deselected();
  selected_ = asserted;
}

void SdCard::connect_presence(std::function<void(bool present)> line) {
  presence_line_ = std::move(line);
  if (presence_line_) presence_line_(inserted_);
}

void SdCard::set_inserted(bool inserted) {
  if (inserted != inserted_) power_cycle();
  inserted_ = inserted;
  if (presence_line_) presence_line_(inserted_);
}

void SdCard::power_cycle() {
  reset_framing();
  power_up_clocks_ = 0;
  busy_ = false;
  busy_stuck_ = false;
  powered_ = true;
  commands_.power_up();
}

void SdCard::set_storage(std::unique_ptr<CardStorage> storage) {
  commands_.set_storage(std::move(storage));
  power_cycle();
}

void SdCard::set_faults(const SdFaultPlan& faults) {
  faults_ = faults;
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

void SdCard::reset_framing() {
  phase_ = Phase::kCommand;
  frame_len_ = 0;
  out_.clear();
  reading_ = false;
  write_buf_.clear();
}

SdCard::Status SdCard::status() const {
  Activity activity = Activity::kIdle;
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
  ++counters_.spi_bytes;
  if (!inserted_ || !powered_) return sd::kIdleByte;
  if (!selected_) {
    if (mosi == 0xFF && power_up_clocks_ < kPowerUpBytes) ++power_up_clocks_;
    return sd::kIdleByte;
  }
  if (power_up_clocks_ < kPowerUpBytes) return sd::kIdleByte;  // not yet powered up

  if (phase_ != Phase::kCommand) {
    const uint8_t miso = next_out();
    take_write_byte(mosi);
    return miso;
  }
  if (!out_.empty()) return next_out();
  if (busy_) {
    if (still_busy()) return sd::kBusyByte;
    busy_ = false;
  }
  take_command_byte(mosi);
  return sd::kIdleByte;
}

uint8_t SdCard::next_out() {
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
  if (frame_len_ == 0 && (b & 0xC0) != 0x40)
    return;  // between frames: start bit 0, transmission bit 1
  frame_[frame_len_++] = b;
  if (frame_len_ == frame_.size()) {
    frame_len_ = 0;
    run_command();
  }
}

void SdCard::run_command() {
  const SdFrame frame{
      static_cast<uint8_t>(frame_[0] & 0x3F),
      uint32_t{frame_[1]} << 24 | uint32_t{frame_[2]} << 16 | uint32_t{frame_[3]} << 8 | frame_[4],
      frame_[5] == ((sd::crc7(frame_.data(), 5) << 1) | 1)};
  last_command_ = frame.index;
  trace({TraceEvent::Kind::kCommand, clock_.now(), frame.index, frame.argument, 0, frame.crc_ok});
  const SdReply reply = commands_.execute(frame);
  if (!reply.answered) return;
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
      phase_ = Phase::kWriteToken;
      write_buf_.clear();
      break;
  }
}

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
  if (write_buf_.size() == sd::kBlockSize + 2) finish_write();
}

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
  busy_bytes_left_ = busy_stuck_ ? 0 : timing_.busy_bytes;
  busy_until_ = clock_.now() + (busy_stuck_ ? 0 : timing_.busy_time);
}

bool SdCard::still_busy() {
  if (busy_stuck_) {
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

}  // namespace sim
