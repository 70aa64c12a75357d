/*
 * Carries out the emulated chip's serial programming protocol with a host, and decides at reset
 * whether to enter it. ChipBoot::after_reset() either leaves the code in flash to run or parks the
 * processor and starts IspPort, whose timed event on the board's clock moves characters between
 * UART0 and IspHandler. The handler gathers characters into lines and gives each one to the
 * hand-shake, to the command switch, or to the W or R transfer in progress. A G command works back
 * the other way: it leaves a jump with the port, which makes it after the queued answer has been
 * written out.
 */
#include "emu/isp.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "emu/core.h"

namespace emu {

namespace {

constexpr uint32_t kUnlockCode = 23130;
constexpr unsigned kLinesPerChecksum = 20;
constexpr size_t kBytesPerLine = 45;

char uu_char(uint32_t six_bits) {
  six_bits &= 0x3F;
  return six_bits == 0 ? '`' : static_cast<char>(six_bits + 32);
}

// Space and '`' both give 0: 32 - 32 is 0, and 96 - 32 is 64, which the mask cuts to 0.
uint32_t uu_value(char c) { return static_cast<uint32_t>(c - 32) & 0x3F; }

// The words of a command line; false when one of the arguments is not a decimal number.
bool parse(const std::string& text, char& letter, std::vector<uint32_t>& args,
           std::vector<std::string>& words) {
  std::istringstream in(text);
  std::string word;
  while (in >> word) words.push_back(word);
  // `words` is filled before anything can fail, because command() looks at it afterwards to choose
  // between an invalid command and a parameter error.
  if (words.empty() || words[0].size() != 1) return false;
  letter = words[0][0];
  for (size_t i = 1; i < words.size(); ++i) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(words[i].c_str(), &end, 10);
    if (*end != '\0' || v > 0xFFFFFFFFul) {
      // The letter stays out of `args`, so for G only a[0] exists; command() takes the mode from
      // `words`.
      if (letter == 'G' && i == 2) continue;  // G's mode letter
      return false;
    }
    args.push_back(static_cast<uint32_t>(v));
  }
  return true;
}

bool readable(uint32_t address, uint32_t bytes) {
  return BootBlock::in_ram(address, bytes) || BootBlock::in_flash(address, bytes);
}

}  // namespace

// The bytes 1, 2, 3 make the group 0x010203, whose six-bit parts are 0, 16, 8 and 3: with the
// length character the line is "#`0(#". A last group of one or two bytes is filled up with zeros,
// and the length character tells the reader how many bytes count.
std::string uuencode_line(const uint8_t* data, size_t length) {
  std::string line(1, static_cast<char>(32 + length));
  for (size_t i = 0; i < length; i += 3) {
    const uint32_t b0 = data[i], b1 = i + 1 < length ? data[i + 1] : 0,
                   b2 = i + 2 < length ? data[i + 2] : 0;
    const uint32_t group = b0 << 16 | b1 << 8 | b2;
    for (int shift = 18; shift >= 0; shift -= 6) line += uu_char(group >> shift);
  }
  return line;
}

bool uudecode_line(const std::string& line, std::vector<uint8_t>& out) {
  if (line.empty()) return false;
  const size_t length = uu_value(line[0]);
  const size_t groups = (length + 2) / 3;
  // Checked before anything is appended, so a refused line leaves `out` as it was. A full line of
  // 45 bytes has 15 groups and needs 61 characters; characters past the last group are ignored.
  if (line.size() < 1 + 4 * groups || length > kBytesPerLine) return false;
  for (size_t g = 0; g < groups; ++g) {
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) group = group << 6 | uu_value(line[1 + 4 * g + k]);
    for (size_t k = 0; k < 3 && 3 * g + k < length; ++k)
      out.push_back(static_cast<uint8_t>(group >> (16 - 8 * k)));
  }
  return true;
}

IspHandler::IspHandler(Core& core, BootBlock& flash, Go go)
    : core_(core), flash_(flash), go_(std::move(go)) {}

void IspHandler::reset() {
  stage_ = Stage::kAwaitQuestion;
  echo_ = true;
  unlocked_ = false;
  pending_.clear();
  // The address, count and sum of a transfer can stay stale here, since W and R set them all
  // before use.
  data_ = Data::kNone;
  data_block_.clear();
}

std::string IspHandler::code(IapStatus status) const {
  return std::to_string(static_cast<uint32_t>(status)) + "\r\n";
}

std::string IspHandler::receive(char byte) {
  if (stage_ == Stage::kAwaitQuestion) {
    if (byte != '?') return "";
    stage_ = Stage::kAwaitSynchronized;
    return "Synchronized\r\n";
  }
  // Lines end in CR LF; a line is taken at its LF, once both were echoed.
  std::string out = echo_ ? std::string(1, byte) : std::string();
  if (byte == '\r') return out;
  if (byte != '\n') {
    pending_ += byte;
    return out;
  }
  // A CR LF sent after "?" ends here as an empty line. Passed on, it would fail the comparison
  // with "Synchronized" and throw the hand-shake back to its start.
  if (pending_.empty()) return out;
  const std::string text = pending_;
  pending_.clear();
  // The echo was chosen before the line is carried out, so the line "A 0" is itself still echoed
  // to its end.
  return out + line(text);
}

std::string IspHandler::line(const std::string& text) {
  switch (stage_) {
    case Stage::kAwaitQuestion:
      return "";
    case Stage::kAwaitSynchronized:
      if (text != "Synchronized") {
        stage_ = Stage::kAwaitQuestion;
        return "";
      }
      stage_ = Stage::kAwaitFrequency;
      return "OK\r\n";
    case Stage::kAwaitFrequency:
      // The frequency is checked for digits but not kept. Any other line gets no answer and the
      // stage stays, so the host can send it again.
      if (text.find_first_not_of("0123456789") != std::string::npos) return "";
      stage_ = Stage::kCommands;
      return "OK\r\n";
    case Stage::kCommands:
      break;
  }
  // A transfer takes every line until its count is used up; a command sent in the middle is read
  // as data or as a reply.
  if (data_ == Data::kWrite) return write_line(text);
  if (data_ == Data::kRead) return read_reply(text);
  return command(text);
}

std::string IspHandler::command(const std::string& text) {
  char letter = 0;
  std::vector<uint32_t> a;
  std::vector<std::string> words;
  if (!parse(text, letter, a, words))
    return code(words.empty() || words[0].size() != 1 ? IapStatus::kInvalidCommand
                                                      : IapStatus::kParamError);
  const auto want = [&](size_t n) { return words.size() == n + 1; };
  const bool locking = letter == 'E' || letter == 'C' || letter == 'G';
  // Tested before the number of arguments, so a locked "E" with none answers CMD_LOCKED, not
  // PARAM_ERROR.
  if (locking && !unlocked_) return code(IapStatus::kCmdLocked);
  switch (letter) {
    case 'U':
      if (!want(1)) return code(IapStatus::kParamError);
      if (a[0] != kUnlockCode) return code(IapStatus::kInvalidCode);
      unlocked_ = true;
      return code(IapStatus::kSuccess);
    case 'A':
      if (!want(1) || a[0] > 1) return code(IapStatus::kParamError);
      echo_ = a[0] == 1;
      return code(IapStatus::kSuccess);
    case 'J':
      return code(IapStatus::kSuccess) + std::to_string(BootBlock::kPartId) + "\r\n";
    case 'K':
      return code(IapStatus::kSuccess) + std::to_string(BootBlock::kBootCodeVersion & 0xFF) +
             "\r\n" + std::to_string(BootBlock::kBootCodeVersion >> 8 & 0xFF) + "\r\n";
    case 'P':
      return want(2) ? code(flash_.prepare(a[0], a[1])) : code(IapStatus::kParamError);
    case 'E':
      return want(2) ? code(flash_.erase(a[0], a[1])) : code(IapStatus::kParamError);
    case 'C':
      return want(3) ? code(flash_.copy(a[0], a[1], a[2])) : code(IapStatus::kParamError);
    case 'I': {
      if (!want(2)) return code(IapStatus::kParamError);
      uint32_t offset = 0, value = 0;
      const IapStatus s = flash_.blank_check(a[0], a[1], offset, value);
      if (s != IapStatus::kSectorNotBlank) return code(s);
      return code(s) + std::to_string(offset) + "\r\n" + std::to_string(value) + "\r\n";
    }
    case 'M': {
      if (!want(3)) return code(IapStatus::kParamError);
      uint32_t offset = 0;
      const IapStatus s = flash_.compare(a[0], a[1], a[2], offset);
      return s == IapStatus::kCompareError ? code(s) + std::to_string(offset) + "\r\n" : code(s);
    }
    case 'W':
    case 'R': {
      if (!want(2)) return code(IapStatus::kParamError);
      if (a[0] % 4 != 0) return code(IapStatus::kAddrError);
      if (a[1] % 4 != 0) return code(IapStatus::kCountError);
      const bool mapped = letter == 'W' ? BootBlock::in_ram(a[0], a[1]) : readable(a[0], a[1]);
      if (!mapped) return code(IapStatus::kAddrNotMapped);
      // A count of 0 succeeds without opening a transfer, so the next line is a command again.
      data_ = a[1] == 0 ? Data::kNone : letter == 'W' ? Data::kWrite : Data::kRead;
      data_address_ = block_address_ = a[0];
      data_left_ = a[1];
      data_lines_ = 0;
      data_sum_ = 0;
      data_block_.clear();
      return code(IapStatus::kSuccess) + (data_ == Data::kRead ? send_read_block() : "");
    }
    case 'G': {
      if (words.size() != 3 || (words[2] != "T" && words[2] != "A"))
        return code(IapStatus::kParamError);
      const bool thumb = words[2] == "T";
      if (a[0] % (thumb ? 2 : 4) != 0) return code(IapStatus::kAddrError);
      if (!readable(a[0], thumb ? 2 : 4)) return code(IapStatus::kAddrNotMapped);
      // Called before the answer is returned, so `go_` must not start the code at once; ChipBoot's
      // only stores the jump in the port.
      if (go_) go_(a[0], thumb);
      return code(IapStatus::kSuccess);
    }
    default:
      return code(IapStatus::kInvalidCommand);
  }
}

// W: uuencoded lines, and after every 20 of them and at the end the host's sum of their
// bytes; a matching sum puts them into RAM.
std::string IspHandler::write_line(const std::string& text) {
  // Decides whether this line is a sum or data. For W with 1000 bytes, 20 lines bring 900 and the
  // next line is a sum; then 3 lines bring the last 100, which equals data_left_, and the line
  // after them is a sum too.
  if (data_lines_ == kLinesPerChecksum || data_block_.size() == data_left_) {
    char* end = nullptr;
    const unsigned long sum = std::strtoul(text.c_str(), &end, 10);
    const bool match = *end == '\0' && sum == data_sum_;
    // Address and count advance only on a match. After RESEND the same block is collected again
    // from an empty buffer, and RAM has not been touched.
    if (match) {
      core_.write_memory(data_address_, data_block_.data(), data_block_.size());
      data_address_ += static_cast<uint32_t>(data_block_.size());
      data_left_ -= static_cast<uint32_t>(data_block_.size());
      if (data_left_ == 0) data_ = Data::kNone;
    }
    data_block_.clear();
    data_lines_ = 0;
    data_sum_ = 0;
    return match ? "OK\r\n" : "RESEND\r\n";
  }
  std::vector<uint8_t> bytes;
  if (!uudecode_line(text, bytes)) bytes.clear();
  for (uint8_t b : bytes) {
    // Bytes beyond the announced count are dropped and left out of the sum.
    if (data_block_.size() == data_left_) break;
    data_block_.push_back(b);
    data_sum_ += b;
  }
  // A line that does not decode adds no bytes but still counts, so the sum of a full block is
  // expected after 20 lines all the same.
  ++data_lines_;
  return "";
}

// R: the next block of up to 20 lines and its sum.
std::string IspHandler::send_read_block() {
  // At most 20 * 45 = 900 bytes. The position moves only in read_reply() on "OK", so RESEND reads
  // the same range from memory again.
  const uint32_t bytes = std::min<uint32_t>(data_left_, kLinesPerChecksum * kBytesPerLine);
  data_block_.assign(bytes, 0);
  core_.read_memory(data_address_, data_block_.data(), bytes);
  std::string out;
  uint32_t sum = 0;
  for (size_t at = 0; at < bytes; at += kBytesPerLine) {
    const size_t n = std::min<size_t>(kBytesPerLine, bytes - at);
    out += uuencode_line(data_block_.data() + at, n) + "\r\n";
  }
  for (uint8_t b : data_block_) sum += b;
  return out + std::to_string(sum) + "\r\n";
}

std::string IspHandler::read_reply(const std::string& text) {
  if (text == "RESEND") return send_read_block();
  if (text != "OK") return "";
  data_address_ += static_cast<uint32_t>(data_block_.size());
  data_left_ -= static_cast<uint32_t>(data_block_.size());
  if (data_left_ == 0) {
    data_ = Data::kNone;
    return "";
  }
  return send_read_block();
}

IspPort::IspPort(sim::Board& board, IspHandler& handler) : board_(board), handler_(handler) {}

IspPort::~IspPort() { stop(); }

void IspPort::start() {
  constexpr uint32_t kLcr = sim::kUart0Base + 0x0C, kDll = sim::kUart0Base,
                     kDlm = sim::kUart0Base + 4;
  constexpr uint32_t kFcr = sim::kUart0Base + 0x08;
  constexpr uint32_t kTargetBaud = 115200;
  const uint64_t pclk = board_.clock.pclk_hz();
  // Adding half the denominator rounds to the nearest divisor: 60 MHz / 1843200 is 32.55 and gives
  // 33. A very slow clock would give 0, hence the lower bound of 1.
  const uint32_t divisor =
      std::max<uint32_t>(1, static_cast<uint32_t>((pclk + 8 * kTargetBaud) / (16 * kTargetBaud)));
  constexpr uint32_t kLcr8N1 = 0x03, kLcrDivisorLatch = 0x80;
  constexpr uint32_t kFcrFifosOnAndReset = 0x07;
  // While the divisor latch bit is set, offsets 0 and 4 reach the divisor bytes. It must be
  // cleared again before poll() uses offset 0 for data.
  board_.bus.write(kLcr, kLcr8N1 | kLcrDivisorLatch, 1);
  board_.bus.write(kDll, divisor & 0xFF, 1);
  board_.bus.write(kDlm, divisor >> 8, 1);
  board_.bus.write(kLcr, kLcr8N1, 1);
  board_.bus.write(kFcr, kFcrFifosOnAndReset, 1);
  out_.clear();
  active_ = true;
  poll();
}

void IspPort::stop() {
  // The event holds a bare `this`, so it must be cancelled before the port goes away; 0 means none
  // is pending.
  if (event_) board_.clock.cancel(event_);
  event_ = 0;
  active_ = false;
}

void IspPort::finish(std::function<void()> then) { then_ = std::move(then); }

void IspPort::poll() {
  constexpr uint32_t kRbr = sim::kUart0Base, kThr = sim::kUart0Base, kLsr = sim::kUart0Base + 0x14;
  constexpr uint32_t kLsrDataReady = 0x01, kLsrThrEmpty = 0x20;
  constexpr unsigned kFifoDepth = 16;
  event_ = 0;
  // receive() may itself set `then_` by way of G. The loop then stops, and later bytes stay in the
  // UART for the code about to run.
  while (!then_ && (board_.bus.read(kLsr, 1) & kLsrDataReady))
    out_ += handler_.receive(static_cast<char>(board_.bus.read(kRbr, 1)));
  if (!out_.empty() && (board_.bus.read(kLsr, 1) & kLsrThrEmpty)) {
    // An empty transmitter has room for its whole FIFO, so up to 16 characters go at once; the
    // rest wait in `out_` for later polls.
    const size_t n = std::min<size_t>(kFifoDepth, out_.size());
    for (size_t i = 0; i < n; ++i) board_.bus.write(kThr, static_cast<uint8_t>(out_[i]), 1);
    out_.erase(0, n);
  }
  if (then_ && out_.empty()) {
    active_ = false;
    // Moved out and cleared first, so the port is already idle when the callback runs and the
    // callback may set a new one.
    auto then = std::move(then_);
    then_ = nullptr;
    then();
    return;
  }
  // With 8N1 a character is 10 bits: start, eight data, stop.
  event_ = board_.clock.schedule_in(10 * board_.uart0.bit_time(), [this] { poll(); });
}

ChipBoot::ChipBoot(Core& core, sim::Board& board, BootBlock& flash)
    : core_(core),
      handler_(
          core, flash,
          [this](uint32_t address, bool thumb) {
            // Runs only on a G command, long after construction, so using `port_` here is fine
            // although it is built after `handler_`.
            port_.finish([this, address, thumb] { core_.jump_at_next_boundary(address, thumb); });
          }),
      port_(board, handler_) {}

bool ChipBoot::valid_user_code(Core& core) {
  uint32_t words[8] = {};
  if (!core.read_memory(0, words, sizeof words)) return false;
  // The sum wraps at 32 bits. Eight words of 0xFFFFFFFF, as in erased flash, give 0xFFFFFFF8 and
  // do not count as user code.
  uint32_t sum = 0;
  for (uint32_t w : words) sum += w;
  return sum == 0;
}

void ChipBoot::after_reset(bool isp_pin_low) {
  // Ends any earlier session first, so that start() does not leave two polling events running side
  // by side.
  port_.stop();
  handler_.reset();
  if (!isp_pin_low && valid_user_code(core_)) return;
  // With IRQ and FIQ masked, no interrupt takes the processor away from the idle address before a
  // G command.
  core_.set_cpsr(static_cast<uint32_t>(Mode::kSupervisor) | kIrqMask | kFiqMask);
  core_.set_pc(Core::kBootBlockIdle);
  port_.start();
}

}  // namespace emu
