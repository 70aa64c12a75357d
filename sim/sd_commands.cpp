/*
 * Decides what the card does with a complete command frame and stores the blocks written to it.
 * execute() filters the frame by fault plan, SPI mode and idle state, then calls the handler found
 * in kCommands; the SdReply it returns tells the caller which R1 and data to send. A write takes
 * two steps: write_block() checks and remembers the address, and store_block() uses it once the
 * data has arrived. Timing, faults and counters are references to the caller's objects, so changes
 * there take effect without a call here.
 */
#include "sim/sd_commands.h"

namespace sim {

namespace {

SdReply r1_only(uint8_t r1) { return SdReply{true, r1}; }

}  // namespace

// The flag says whether the command is accepted in the idle state. The array size is part of the
// type, so it must grow with each command added.
const std::array<SdCommands::Command, 7> SdCommands::kCommands = {{
    {sd::kGoIdleState, "GO_IDLE_STATE", true, &SdCommands::go_idle_state},
    {sd::kSendOpCond, "SEND_OP_COND", true, &SdCommands::send_op_cond},
    {sd::kSendCsd, "SEND_CSD", false, &SdCommands::send_csd},
    {sd::kSendCid, "SEND_CID", false, &SdCommands::send_cid},
    {sd::kSetBlocklen, "SET_BLOCKLEN", false, &SdCommands::set_blocklen},
    {sd::kReadSingleBlock, "READ_SINGLE_BLOCK", false, &SdCommands::read_single_block},
    {sd::kWriteBlock, "WRITE_BLOCK", false, &SdCommands::write_block},
}};

const SdCommands::Command* SdCommands::find(uint8_t index) {
  for (const Command& command : kCommands)
    if (command.index == index) return &command;
  return nullptr;
}

SdCommands::SdCommands(const SdTiming& timing, SdFaultPlan& faults, SdCounters& counters,
                       std::unique_ptr<CardStorage> storage)
    : timing_(timing), faults_(faults), counters_(counters) {
  set_storage(std::move(storage));
}

// Registers that the user has not set are rebuilt from the new size; those given through set_cid()
// or set_csd() stay.
void SdCommands::set_storage(std::unique_ptr<CardStorage> storage) {
  storage_ = std::move(storage);
  if (cid_default_) cid_ = sd::default_cid(storage_->size_bytes());
  if (csd_default_) csd_ = sd::csd_for_capacity(storage_->size_bytes());
}

void SdCommands::set_cid(const sd::Register& cid) {
  cid_ = cid;
  // Works on the stored copy, so the caller's register is unchanged.
  sd::seal(cid_);
  cid_default_ = false;
}

void SdCommands::set_csd(const sd::Register& csd) {
  csd_ = csd;
  sd::seal(csd_);
  csd_default_ = false;
}

// Brings the card back to its state before SPI mode. The registers and the image are kept.
void SdCommands::power_up() {
  spi_mode_ = false;
  idle_ = true;
  op_cond_left_ = timing_.op_cond_tries;
  block_len_ = sd::kBlockSize;
}

SdReply SdCommands::execute(const SdFrame& frame) {
  // Counted before any filter, so unanswered and refused commands count too. The index was masked
  // to 6 bits by the caller and lies in 0 to 63.
  ++counters_.commands[frame.index];
  if (faults_.silent) return {};
  // Before SPI mode the card hears nothing but the command that enters it.
  if (!spi_mode_ && frame.index != sd::kGoIdleState) return {};
  // GO_IDLE_STATE is never refused: the faults for it are its answer (cmd0_response).
  if (frame.index != sd::kGoIdleState && faults_.refused_commands.test(frame.index))
    return r1_only(r1_base() | sd::R1_ILLEGAL_COMMAND);
  const Command* command = find(frame.index);
  if (command == nullptr) return r1_only(r1_base() | sd::R1_ILLEGAL_COMMAND);
  // A known command that comes too early is answered like an illegal one, with the idle bit
  // showing why.
  if (idle_ && !command->in_idle) return r1_only(sd::R1_IDLE | sd::R1_ILLEGAL_COMMAND);
  return (this->*command->handler)(frame);
}

// The one handler that looks at crc_ok, as CRC checking is off by default in SPI mode. It also
// restarts initialisation on a running card: idle again, full block length, all op-cond tries
// ahead.
SdReply SdCommands::go_idle_state(const SdFrame& frame) {
  // Only a valid CRC enters SPI mode; before it a bad frame gets no answer.
  if (!frame.crc_ok) return spi_mode_ ? r1_only(r1_base() | sd::R1_COM_CRC_ERROR) : SdReply{};
  spi_mode_ = true;
  idle_ = true;
  op_cond_left_ = timing_.op_cond_tries;
  block_len_ = sd::kBlockSize;
  // A response set by the fault plan replaces R1 alone; the card has still entered SPI mode and
  // the idle state.
  return r1_only(faults_.cmd0_response.value_or(sd::R1_IDLE));
}

SdReply SdCommands::send_op_cond(const SdFrame&) {
  // With 2 tries the first two calls count down and still answer idle; the third clears idle_
  // before R1 is formed and so answers ready. The stays_idle fault also freezes the count.
  if (idle_ && !faults_.stays_idle) {
    if (op_cond_left_ > 0) {
      --op_cond_left_;
    } else {
      idle_ = false;
    }
  }
  return r1_only(r1_base());
}

// Without a fault the register is sent as a data block, pointed to and not copied. The error-token
// fault sends that token instead, and any other fault leaves R1 alone, so the host waits for a
// token in vain.
SdReply SdCommands::send_register(const sd::Register& reg) const {
  SdReply reply = r1_only(0);
  if (faults_.register_fault == SdReadFault::kErrorToken) {
    reply.data = SdReply::Data::kErrorToken;
  } else if (!faults_.register_fault) {
    reply.data = SdReply::Data::kBlock;
    reply.bytes = reg.data();
    reply.length = reg.size();
  }
  return reply;
}

SdReply SdCommands::send_csd(const SdFrame&) { return send_register(csd_); }
SdReply SdCommands::send_cid(const SdFrame&) { return send_register(cid_); }

SdReply SdCommands::set_blocklen(const SdFrame& frame) {
  // Lengths from 1 to a full block are taken; a refused one leaves the former length in force.
  if (faults_.refuse_blocklen || frame.argument == 0 || frame.argument > sd::kBlockSize)
    return r1_only(sd::R1_PARAMETER_ERROR);
  block_len_ = frame.argument;
  return r1_only(0);
}

// The argument is a byte address. With a block length of 16, address 1040 lies 16 bytes into block
// 2 and is read; with a length of 512 the same address would end at 528 in that block and gets an
// address error.
SdReply SdCommands::read_single_block(const SdFrame& frame) {
  const uint32_t address = frame.argument;
  const uint32_t in_block = address % sd::kBlockSize;
  // Added in 64 bits, because 0xFFFFFE00 + 512 would wrap to 0 in 32 bits and pass the check.
  if (uint64_t{address} + block_len_ > capacity()) return r1_only(sd::R1_PARAMETER_ERROR);
  // A read may not cross a physical block.
  if (in_block + block_len_ > sd::kBlockSize) return r1_only(sd::R1_ADDRESS_ERROR);
  SdReply reply = r1_only(0);
  if (const auto fault = faults_.read_fault_at(address)) {
    if (*fault == SdReadFault::kErrorToken) reply.data = SdReply::Data::kErrorToken;
    return reply;
  }
  // The whole block is read into the member block_, since the reply points into it after this
  // method returns.
  if (!storage_->read_block(address / sd::kBlockSize, block_.data())) {
    reply.data = SdReply::Data::kErrorToken;
    return reply;
  }
  reply.data = SdReply::Data::kBlock;
  reply.bytes = block_.data() + in_block;
  reply.length = block_len_;
  ++counters_.blocks_read;
  log_block(false, address - in_block);
  return reply;
}

SdReply SdCommands::write_block(const SdFrame& frame) {
  const uint32_t address = frame.argument;
  if (block_len_ != sd::kBlockSize || uint64_t{address} + sd::kBlockSize > capacity())
    return r1_only(sd::R1_PARAMETER_ERROR);
  if (address % sd::kBlockSize) return r1_only(sd::R1_ADDRESS_ERROR);
  // Kept for store_block(). Write faults are not consulted yet: they show once the host has sent
  // the data.
  write_address_ = address;
  SdReply reply = r1_only(0);
  reply.data = SdReply::Data::kReceiveBlock;
  return reply;
}

SdWriteOutcome SdCommands::store_block(const uint8_t* data) {
  // A faulty address is dealt with first, so nothing is stored, counted or logged and the block
  // does not count towards a power cut.
  if (const auto fault = faults_.write_fault_at(write_address_))
    return *fault == SdWriteFault::kReject ? SdWriteOutcome::kRejected
                                           : SdWriteOutcome::kEndlessBusy;
  if (!storage_->write_block(write_address_ / sd::kBlockSize, data))
    return SdWriteOutcome::kRejected;
  ++counters_.blocks_written;
  log_block(true, write_address_);
  auto& writes_left = faults_.power_cut_after_writes;
  // Runs after the block is stored, so the last write before the cut is in the image. With 2
  // writes left, the first block lowers the count to 1 and the second cuts the power. Testing for
  // 1 or less first keeps a count of 0 from wrapping around.
  if (writes_left && (*writes_left <= 1 || --*writes_left == 0)) {
    writes_left.reset();  // the cut happens once
    return SdWriteOutcome::kPowerCut;
  }
  return SdWriteOutcome::kAccepted;
}

void SdCommands::log_block(bool write, uint32_t address) {
  if (block_log_on_) block_log_.push_back({write, address});
}

// Covers the command layer's own state; SdCard visits the shared timing, faults and counters and
// the image.
void SdCommands::visit_state(StateVisitor& v) {
  StateSection s(v, "commands", 1);
  v.field("spi_mode", spi_mode_);
  v.field("idle", idle_);
  v.field("op_cond_left", op_cond_left_);
  v.field("block_len", block_len_);
  v.field("write_address", write_address_);
  v.bytes("block", block_.data(), block_.size());
  v.bytes("cid", cid_.data(), cid_.size());
  v.bytes("csd", csd_.data(), csd_.size());
  v.field("csd_default", csd_default_);
}

}  // namespace sim
