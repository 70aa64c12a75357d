#include "sim/sd_card.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {

// ---- Storage ----------------------------------------------------------------------------

MemoryCardStorage::MemoryCardStorage(uint64_t size_bytes)
    : size_(size_bytes / kBlockSize * kBlockSize) {}

void MemoryCardStorage::read_block(uint64_t block, uint8_t* out) {
  auto it = blocks_.find(block);
  if (it == blocks_.end()) {
    std::memset(out, 0, kBlockSize);
  } else {
    std::memcpy(out, it->second.data(), kBlockSize);
  }
}

void MemoryCardStorage::write_block(uint64_t block, const uint8_t* in) {
  std::memcpy(blocks_[block].data(), in, kBlockSize);
}

FileCardStorage::FileCardStorage(const std::string& path, uint64_t create_size) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0 && errno == ENOENT) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ >= 0) {
      created_ = true;
      if (::ftruncate(fd_, static_cast<off_t>(create_size)) != 0) {
        error_ = path + ": " + std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
        ::unlink(path.c_str());
        return;
      }
    }
  }
  if (fd_ < 0) {
    error_ = path + ": " + std::strerror(errno);
    return;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    error_ = path + ": not a regular file";
    ::close(fd_);
    fd_ = -1;
    return;
  }
  size_ = static_cast<uint64_t>(st.st_size) / kBlockSize * kBlockSize;
}

FileCardStorage::~FileCardStorage() {
  if (fd_ >= 0) ::close(fd_);
}

void FileCardStorage::read_block(uint64_t block, uint8_t* out) {
  std::memset(out, 0, kBlockSize);
  if (fd_ < 0) return;
  size_t done = 0;
  while (done < kBlockSize) {
    const ssize_t n =
        ::pread(fd_, out + done, kBlockSize - done, static_cast<off_t>(block * kBlockSize + done));
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;  // past the end of a file that shrank: zeros
    }
    done += static_cast<size_t>(n);
  }
}

void FileCardStorage::write_block(uint64_t block, const uint8_t* in) {
  if (fd_ < 0) return;
  size_t done = 0;
  while (done < kBlockSize) {
    const ssize_t n =
        ::pwrite(fd_, in + done, kBlockSize - done, static_cast<off_t>(block * kBlockSize + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = std::string("write: ") + std::strerror(errno);
      return;
    }
    done += static_cast<size_t>(n);
  }
}

// ---- CRCs and registers -----------------------------------------------------------------

uint8_t SdCard::crc7(const uint8_t* data, size_t n) {
  uint8_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool in = ((data[i] >> bit) & 1) ^ ((crc >> 6) & 1);
      crc = static_cast<uint8_t>((crc << 1) & 0x7F);
      if (in) crc ^= 0x09;
    }
  }
  return crc;
}

uint16_t SdCard::crc16(const uint8_t* data, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

namespace {

// Stores `value` in bits [lsb, lsb + width) of a 128-bit register sent most significant
// byte first.
void set_field(SdCard::Register& reg, unsigned lsb, unsigned width, uint32_t value) {
  for (unsigned i = 0; i < width; ++i) {
    const unsigned bit = lsb + i;
    const unsigned byte = (127 - bit) / 8;
    const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
    if ((value >> i) & 1) {
      reg[byte] |= mask;
    } else {
      reg[byte] &= static_cast<uint8_t>(~mask);
    }
  }
}

void seal(SdCard::Register& reg) {
  reg[15] = static_cast<uint8_t>((SdCard::crc7(reg.data(), 15) << 1) | 1);
}

}  // namespace

SdCard::Register SdCard::default_cid() {
  Register cid{};
  set_field(cid, 120, 8, 0x02);  // MID
  cid[1] = 'V';                  // OID
  cid[2] = 'B';
  std::memcpy(&cid[3], "SIM1G", 5);    // PNM
  set_field(cid, 56, 8, 0x10);         // PRV 1.0
  set_field(cid, 24, 32, 0x20261222);  // PSN
  set_field(cid, 12, 8, 26);           // MDT year: 2026
  set_field(cid, 8, 4, 12);            // MDT month: December
  seal(cid);
  return cid;
}

SdCard::Register SdCard::csd_for_capacity(uint64_t bytes) {
  // capacity = (C_SIZE + 1) << e with e = C_SIZE_MULT + 2 + READ_BL_LEN, C_SIZE < 4096,
  // C_SIZE_MULT <= 7, READ_BL_LEN 9 to 11. The smallest unit that expresses the size
  // gives the closest capacity not above it.
  unsigned e = 11;
  while (e < 20 && (bytes >> e) > 4096) ++e;
  uint64_t units = bytes >> e;
  if (units > 4096) units = 4096;
  if (units == 0) units = 1;
  const unsigned read_bl_len = e <= 18 ? 9 : e - 9;
  const unsigned c_size_mult = e - 2 - read_bl_len;

  Register csd{};
  set_field(csd, 126, 2, 0);      // CSD_STRUCTURE 1.0
  set_field(csd, 112, 8, 0x26);   // TAAC 1.5 ms
  set_field(csd, 104, 8, 0x00);   // NSAC
  set_field(csd, 96, 8, 0x32);    // TRAN_SPEED 25 MHz
  set_field(csd, 84, 12, 0x5F5);  // CCC
  set_field(csd, 80, 4, read_bl_len);
  set_field(csd, 79, 1, 1);                                  // READ_BL_PARTIAL
  set_field(csd, 62, 12, static_cast<uint32_t>(units - 1));  // C_SIZE
  set_field(csd, 50, 12, 0xFFF);                             // VDD currents
  set_field(csd, 47, 3, c_size_mult);
  set_field(csd, 46, 1, 1);            // ERASE_BLK_EN
  set_field(csd, 39, 7, 0x7F);         // SECTOR_SIZE
  set_field(csd, 26, 3, 2);            // R2W_FACTOR
  set_field(csd, 22, 4, read_bl_len);  // WRITE_BL_LEN
  seal(csd);
  return csd;
}

// ---- The card ---------------------------------------------------------------------------

SdCard::SdCard(Gpio& gpio) : SdCard(gpio, std::make_unique<MemoryCardStorage>(kDefaultSize)) {}

SdCard::SdCard(Gpio& gpio, std::unique_ptr<CardStorage> storage) : gpio_(gpio) {
  cid_ = default_cid();
  gpio_.add_listener([this](const LineChange& c) { on_line_change(c); });
  set_storage(std::move(storage));
  gpio_.drive_input(kSelectPort, kSelectLine, inserted_);
}

void SdCard::set_storage(std::unique_ptr<CardStorage> storage) {
  storage_ = std::move(storage);
  if (csd_default_) csd_ = csd_for_capacity(storage_->size_bytes());
  power_cycle();
}

void SdCard::reset_spi_state() {
  frame_len_ = 0;
  out_.clear();
  phase_ = Phase::kCommand;
  write_buf_.clear();
}

void SdCard::power_cycle() {
  reset_spi_state();
  idle_clock_bytes_ = 0;
  spi_mode_ = false;
  idle_ = true;
  op_cond_left_ = op_cond_tries_;
  block_len_ = 512;
  busy_left_ = 0;
  busy_endless_ = false;
  powered_ = true;
}

void SdCard::set_inserted(bool inserted) {
  if (inserted != inserted_) power_cycle();
  inserted_ = inserted;
  gpio_.drive_input(kSelectPort, kSelectLine, inserted_);
}

bool SdCard::selected() const {
  return gpio_.is_output(kSelectPort, kSelectLine) && !gpio_.level(kSelectPort, kSelectLine);
}

void SdCard::on_line_change(const LineChange& change) {
  if (change.port == kSelectPort && change.line == kSelectLine) update_select();
}

void SdCard::update_select() {
  const bool now = selected();
  if (is_selected_ && !now) deselected();
  is_selected_ = now;
}

void SdCard::deselected() {
  // The card stops driving MISO and forgets a half-received frame or block; a write
  // that is being programmed goes on (its busy bytes are kept).
  reset_spi_state();
}

void SdCard::set_cid(const Register& cid) {
  cid_ = cid;
  seal(cid_);
}

void SdCard::set_csd(const Register& csd) {
  csd_ = csd;
  seal(csd_);
  csd_default_ = false;
}

void SdCard::set_ncr(unsigned bytes) { ncr_ = std::clamp(bytes, 1u, 8u); }
void SdCard::set_read_latency(unsigned bytes) { read_latency_ = bytes; }
void SdCard::set_busy_bytes(unsigned bytes) { busy_bytes_ = bytes; }
void SdCard::set_op_cond_tries(uint32_t tries) {
  op_cond_tries_ = tries;
  op_cond_left_ = tries;
}

void SdCard::set_silent(bool silent) { silent_ = silent; }
void SdCard::set_stays_idle(bool idle) { stays_idle_ = idle; }
void SdCard::set_cmd0_response(int r1) { cmd0_response_ = r1; }
void SdCard::set_refuse_blocklen(bool refuse) { refuse_blocklen_ = refuse; }
void SdCard::set_refuse_command(uint8_t index, bool refuse) {
  const uint64_t bit = uint64_t(1) << (index & 0x3F);
  refused_commands_ = refuse ? (refused_commands_ | bit) : (refused_commands_ & ~bit);
}
void SdCard::set_read_fault(uint32_t address, ReadFault fault) {
  read_faults_[address == kAnyBlock ? kAnyBlock : address & ~(CardStorage::kBlockSize - 1)] = fault;
}
void SdCard::set_register_fault(ReadFault fault) {
  register_fault_on_ = true;
  register_fault_ = fault;
}
void SdCard::set_write_fault(uint32_t address, WriteFault fault) {
  write_faults_[address == kAnyBlock ? kAnyBlock : address & ~(CardStorage::kBlockSize - 1)] =
      fault;
}
void SdCard::set_power_loss_after_writes(uint64_t blocks) {
  power_loss_after_ = blocks;
  if (counters_.blocks_written >= power_loss_after_) powered_ = false;
}

void SdCard::clear_faults() {
  silent_ = false;
  stays_idle_ = false;
  cmd0_response_ = -1;
  refuse_blocklen_ = false;
  refused_commands_ = 0;
  read_faults_.clear();
  write_faults_.clear();
  register_fault_on_ = false;
  power_loss_after_ = UINT64_MAX;
  busy_endless_ = false;
}

// ---- SPI traffic --------------------------------------------------------------------------

uint8_t SdCard::exchange(uint8_t mosi) {
  ++counters_.spi_bytes;
  update_select();
  if (!inserted_ || !powered_) return 0xFF;
  if (!is_selected_) {
    if (mosi == 0xFF && idle_clock_bytes_ < kPowerUpBytes) ++idle_clock_bytes_;
    return 0xFF;
  }
  if (idle_clock_bytes_ < kPowerUpBytes) return 0xFF;  // not yet powered up

  if (phase_ != Phase::kCommand) {
    uint8_t miso = 0xFF;
    if (!out_.empty()) {
      miso = out_.front();
      out_.pop_front();
    }
    take_write_byte(mosi);
    return miso;
  }
  if (!out_.empty()) {
    const uint8_t miso = out_.front();
    out_.pop_front();
    return miso;
  }
  if (busy_endless_) return 0x00;
  if (busy_left_ > 0) {
    --busy_left_;
    return 0x00;
  }
  take_command_byte(mosi);
  return 0xFF;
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

void SdCard::respond(uint8_t r1) {
  out_.insert(out_.end(), ncr_, 0xFF);
  out_.push_back(r1);
}

void SdCard::run_command() {
  const uint8_t index = frame_[0] & 0x3F;
  const uint32_t arg =
      uint32_t(frame_[1]) << 24 | uint32_t(frame_[2]) << 16 | uint32_t(frame_[3]) << 8 | frame_[4];
  const bool crc_ok = frame_[5] == ((crc7(frame_.data(), 5) << 1) | 1);
  ++counters_.commands[index];
  if (silent_) return;

  if (index == 0) {
    // Only CMD0 with a valid CRC enters SPI mode; in SD mode a bad frame gets no answer.
    if (!crc_ok) {
      if (spi_mode_) respond(r1_base() | R1_COM_CRC_ERROR);
      return;
    }
    spi_mode_ = true;
    idle_ = true;
    op_cond_left_ = op_cond_tries_;
    block_len_ = 512;
    respond(cmd0_response_ >= 0 ? static_cast<uint8_t>(cmd0_response_) : R1_IDLE);
    return;
  }
  if (!spi_mode_) return;
  if ((refused_commands_ >> index) & 1) {
    respond(r1_base() | R1_ILLEGAL_COMMAND);
    return;
  }
  if (idle_ && index != 1) {
    respond(R1_IDLE | R1_ILLEGAL_COMMAND);
    return;
  }

  switch (index) {
    case 1:
      if (idle_ && !stays_idle_) {
        if (op_cond_left_ > 0) {
          --op_cond_left_;
        } else {
          idle_ = false;
        }
      }
      respond(r1_base());
      break;
    case 9:
      respond(0);
      queue_register(csd_);
      break;
    case 10:
      respond(0);
      queue_register(cid_);
      break;
    case 16:
      if (refuse_blocklen_ || arg == 0 || arg > CardStorage::kBlockSize) {
        respond(R1_PARAMETER_ERROR);
      } else {
        block_len_ = arg;
        respond(0);
      }
      break;
    case 17:
      command_read_block(arg);
      break;
    case 24:
      command_write_block(arg);
      break;
    default:
      respond(r1_base() | R1_ILLEGAL_COMMAND);
      break;
  }
}

bool SdCard::matches(const std::map<uint32_t, ReadFault>& faults, uint32_t address,
                     ReadFault& out) const {
  auto it = faults.find(address & ~(CardStorage::kBlockSize - 1));
  if (it == faults.end()) it = faults.find(kAnyBlock);
  if (it == faults.end()) return false;
  out = it->second;
  return true;
}

void SdCard::queue_data(const uint8_t* data, size_t n, unsigned latency) {
  out_.insert(out_.end(), latency, 0xFF);
  out_.push_back(kStartBlock);
  out_.insert(out_.end(), data, data + n);
  const uint16_t crc = crc16(data, n);
  out_.push_back(static_cast<uint8_t>(crc >> 8));
  out_.push_back(static_cast<uint8_t>(crc));
}

void SdCard::queue_register(const Register& reg) {
  if (register_fault_on_) {
    if (register_fault_ == ReadFault::kErrorToken) {
      out_.insert(out_.end(), read_latency_, 0xFF);
      out_.push_back(kErrorTokenError);
    }
    return;  // kNoToken: nothing follows R1
  }
  queue_data(reg.data(), reg.size(), read_latency_);
}

void SdCard::command_read_block(uint32_t address) {
  const uint32_t in_block = address % CardStorage::kBlockSize;
  if (uint64_t(address) + block_len_ > capacity()) {
    respond(R1_PARAMETER_ERROR);
    return;
  }
  if (in_block + block_len_ > CardStorage::kBlockSize) {
    respond(R1_ADDRESS_ERROR);  // a read may not cross a physical block
    return;
  }
  respond(0);
  ReadFault fault;
  if (matches(read_faults_, address, fault)) {
    if (fault == ReadFault::kErrorToken) {
      out_.insert(out_.end(), read_latency_, 0xFF);
      out_.push_back(kErrorTokenError);
    }
    return;
  }
  uint8_t block[CardStorage::kBlockSize];
  storage_->read_block(address / CardStorage::kBlockSize, block);
  queue_data(block + in_block, block_len_, read_latency_);
  ++counters_.blocks_read;
  if (block_log_on_) block_log_.push_back({false, address - in_block});
}

void SdCard::command_write_block(uint32_t address) {
  if (block_len_ != CardStorage::kBlockSize ||
      uint64_t(address) + CardStorage::kBlockSize > capacity()) {
    respond(R1_PARAMETER_ERROR);
    return;
  }
  if (address % CardStorage::kBlockSize) {
    respond(R1_ADDRESS_ERROR);
    return;
  }
  respond(0);
  phase_ = Phase::kWriteToken;
  write_address_ = address;
  write_buf_.clear();
}

void SdCard::take_write_byte(uint8_t b) {
  if (phase_ == Phase::kWriteToken) {
    if (b == kStartBlock) phase_ = Phase::kWriteData;
    return;
  }
  write_buf_.push_back(b);
  if (write_buf_.size() == CardStorage::kBlockSize + 2) finish_write();
}

void SdCard::finish_write() {
  phase_ = Phase::kCommand;
  auto it = write_faults_.find(write_address_);
  if (it == write_faults_.end()) it = write_faults_.find(kAnyBlock);
  if (it != write_faults_.end()) {
    if (it->second == WriteFault::kReject) {
      out_.push_back(kDataWriteError);
      busy_left_ = busy_bytes_;
    } else {
      out_.push_back(kDataAccepted);
      busy_endless_ = true;  // programming never ends; nothing reaches the image
    }
    return;
  }
  storage_->write_block(write_address_ / CardStorage::kBlockSize, write_buf_.data());
  ++counters_.blocks_written;
  if (block_log_on_) block_log_.push_back({true, write_address_});
  if (counters_.blocks_written >= power_loss_after_) {
    powered_ = false;  // the block is in the image; the card answers nothing more
    return;
  }
  out_.push_back(kDataAccepted);
  busy_left_ = busy_bytes_;
}

}  // namespace sim
