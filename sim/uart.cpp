/*
 * Turns register accesses and arriving serial frames into FIFO contents, latched status flags and
 * a single interrupt request level. Bus accesses switch on the offset and then call
 * update_request(), which recomputes the request and calls the VIC line only if it differs from
 * the level last shown. Outgoing bytes queue in tx_, which asks for the frame format through a
 * callback and hands completed frames to transmitted(). Incoming frames enter at receive_frame(),
 * wait in rx_fifo_ and leave through RBR reads. Code that changes a flag, a FIFO or an enable bit
 * must end in update_request(), or the request goes stale.
 */
#include "sim/uart.h"

namespace sim {

namespace {

std::string prefixed(unsigned number, const char* reg) {
  return "U" + std::to_string(number) + reg;
}

// The bit that makes the number of ones even over data and parity together: 0x07 has three ones,
// so the result is 1. Bits of `data` above `bits` are ignored.
bool even_parity_bit(uint8_t data, unsigned bits) {
  unsigned ones = 0;
  for (unsigned i = 0; i < bits; ++i) ones += (static_cast<unsigned>(data) >> i) & 1u;
  return (ones & 1u) != 0;
}

}  // namespace

Uart::Uart(Clock& clock, unsigned number)
    : clock_(clock),
      number_(number),
      name_("UART" + std::to_string(number)),
      tx_(clock, &tx_line_) {
  tx_.set_format([this] { return frame_format(); });
  // The holding register empties as its last byte moves into the shift register.
  tx_.on_frame_start([this] {
    if (tx_.queued() == 0) thre_interrupt_ = true;
    // A frame can start from a clock event with no bus access around it, so the callback has to
    // pass the new flag on itself.
    update_request();
  });
  // Indexed by offset / 4. An empty entry marks a register this UART lacks, which register_name()
  // turns into nullptr.
  read_names_ = {prefixed(number, "RBR"),
                 prefixed(number, "IER"),
                 prefixed(number, "IIR"),
                 prefixed(number, "LCR"),
                 number == 1 ? prefixed(number, "MCR") : "",
                 prefixed(number, "LSR"),
                 number == 1 ? prefixed(number, "MSR") : "",
                 prefixed(number, "SCR")};
  write_names_ = read_names_;
  write_names_[0] = prefixed(number, "THR");
  write_names_[2] = prefixed(number, "FCR");
  dlab_names_ = {prefixed(number, "DLL"), prefixed(number, "DLM")};
  fdr_name_ = prefixed(number, "FDR");
}

// The scheduled callback captures `this`, so it must not outlive the object.
Uart::~Uart() { clock_.cancel(timeout_event_); }

// Reports the current level at once, so the receiver starts in step even if a request is already
// pending. `line` must be callable, since it is called here without a test.
void Uart::connect_request(RequestLine line) {
  request_ = std::move(line);
  request_shown_ = request();
  request_(request_shown_);
}

void Uart::update_request() {
  const bool level = request();
  if (level == request_shown_) return;
  // Stored before the call, so that a callback leading back here compares with the new level.
  request_shown_ = level;
  if (request_) request_(level);
}

void Uart::reset() {
  clock_.cancel(timeout_event_);
  timeout_event_ = 0;
  timed_out_ = false;
  fdr_ = FDR_RESET;
  tx_.clear();
  dll_ = 0x01;
  dlm_ = 0x00;
  ier_ = 0x00;
  fcr_ = 0x00;
  lcr_ = 0x00;
  mcr_ = 0x00;
  scr_ = 0x00;
  lsr_errors_ = 0;
  rbr_ = 0;
  thre_interrupt_ = false;
  rx_fifo_.clear();
  // With IER at 0 nothing can be pending, so this lowers a request that was up. The wiring and the
  // listeners survive a reset.
  update_request();
}

const char* Uart::register_name(uint32_t offset, bool is_write) const {
  if (offset == FDR) return fdr_name_.c_str();
  if (offset % 4 != 0 || offset > SCR) return nullptr;
  if (dlab() && (offset == DLL || offset == DLM)) return dlab_names_[offset / 4].c_str();
  const std::string& n = is_write ? write_names_[offset / 4] : read_names_[offset / 4];
  return n.empty() ? nullptr : n.c_str();
}

bool Uart::read_changes(uint32_t offset) const {
  return (offset == RBR && !dlab()) || offset == IIR;
}

bool Uart::read(uint32_t offset, unsigned size, uint32_t& value) {
  (void)size;
  switch (offset) {
    case RBR:
    case IER:
    case IIR:
    case LCR:
    case LSR:
    case SCR:
      break;
    case MCR:
    case MSR:
      if (number_ != 1) return false;
      break;
    case FDR:
      value = fdr_;
      return true;
    default:
      return false;
  }
  // The read comes first because it may clear the very flag that holds the request up.
  value = read_register(offset);
  update_request();
  return true;
}

uint8_t Uart::read_register(uint32_t offset) {
  switch (offset) {
    case RBR:
      return dlab() ? dll_ : read_rbr();
    case IER:
      return dlab() ? dlm_ : ier_;
    case IIR:
      return read_iir();
    case LCR:
      return lcr_;
    case MCR:
      return mcr_;
    case LSR: {
      // Composed before the latch is cleared, so this read still reports the errors it
      // acknowledges. RXFE can stay set afterwards, as characters in the FIFO keep their own error
      // bits.
      const uint8_t status = line_status();
      lsr_errors_ = 0;
      return status;
    }
    case MSR:
      return 0;
    case SCR:
      return scr_;
    default:
      return 0;
  }
}

bool Uart::write(uint32_t offset, uint32_t value, unsigned size) {
  (void)size;
  if (!write_register(offset, static_cast<uint8_t>(value))) return false;
  update_request();
  return true;
}

bool Uart::write_register(uint32_t offset, uint8_t value) {
  switch (offset) {
    case THR:
      if (dlab())
        dll_ = value;
      else
        write_thr(value);
      return true;
    case IER:
      if (dlab()) {
        dlm_ = value;
      } else {
        // Enabling the THRE interrupt while the holding register is empty raises it.
        if ((value & IER_THRE) && !(ier_ & IER_THRE) && tx_.queued() == 0) thre_interrupt_ = true;
        // Stored after the test above, which needs the old value to recognise a newly set THRE
        // enable.
        ier_ = value & (IER_RBR | IER_THRE | IER_RLS | (number_ == 1 ? IER_MSI : 0));
      }
      return true;
    case FCR:
      write_fcr(value);
      return true;
    case LCR:
      lcr_ = value;
      return true;
    case MCR:
      if (number_ != 1) return false;
      mcr_ = value;
      return true;
    case SCR:
      scr_ = value;
      return true;
    case FDR:
      fdr_ = value;
      return true;
    case LSR:
      return true;  // read-only: the write is ignored (see sim/device.h)
    case MSR:
      return number_ == 1;  // read-only on UART1, absent on UART0
    default:
      return false;
  }
}

void Uart::write_fcr(uint8_t value) {
  if (value & FCR_RX_RESET) {
    rx_fifo_.clear();
    // PE, FE and BI belong to a character that is now gone; an overrun does not, so OE stays until
    // LSR is read.
    lsr_errors_ &= LSR_OE;
    // With the FIFO empty this only cancels the pending time-out.
    restart_timeout();
  }
  if (value & FCR_TX_RESET) tx_.drop_queued();  // a frame already shifting completes
  // The two reset bits act once and are not stored.
  fcr_ = value & (FCR_FIFO_ENABLE | FCR_TRIGGER);
}

void Uart::write_thr(uint8_t value) {
  // Cleared before the send: if the byte goes straight to the shift register, the frame-start
  // callback raises the flag again, and a later clear would lose that interrupt.
  thre_interrupt_ = false;
  // Writing a full transmit FIFO loses the byte, as on the chip.
  if (tx_.queued() >= kFifoDepth) return;
  tx_.send(value);
}

// An empty FIFO returns the last character again and leaves the time-out alone.
uint8_t Uart::read_rbr() {
  if (rx_fifo_.empty()) return rbr_;
  rbr_ = rx_fifo_.front().data;
  rx_fifo_.pop_front();
  latch_top_errors();
  restart_timeout();
  return rbr_;
}

// Errors are OR-ed in, so those of a character already read stay latched beside the new top's
// until LSR is read.
void Uart::latch_top_errors() {
  if (!rx_fifo_.empty()) lsr_errors_ |= rx_fifo_.front().errors;
}

size_t Uart::trigger_level() const {
  static constexpr size_t kLevels[4] = {1, 4, 8, 14};
  // The top two bits are the index: 0x80 gives 2, a level of 8 characters.
  return kLevels[(fcr_ & FCR_TRIGGER) >> 6];
}

// The order of the tests is the priority. A time-out therefore shows only while the FIFO is below
// its trigger level.
uint8_t Uart::pending_interrupt() const {
  if ((ier_ & IER_RLS) && (lsr_errors_ & (LSR_OE | LSR_PE | LSR_FE | LSR_BI))) return IIR_RLS;
  if ((ier_ & IER_RBR) && rx_fifo_.size() >= trigger_level()) return IIR_RDA;
  if ((ier_ & IER_RBR) && timed_out_) return IIR_CTI;
  if ((ier_ & IER_THRE) && thre_interrupt_) return IIR_THRE;
  return IIR_NONE;
}

uint8_t Uart::read_iir() {
  const uint8_t id = pending_interrupt();
  // Cleared only when THRE is the source named; behind a higher source it stays pending for a
  // later read.
  if (id == IIR_THRE) thre_interrupt_ = false;  // reading IIR clears the THRE interrupt
  return static_cast<uint8_t>(id | ((fcr_ & FCR_FIFO_ENABLE) ? IIR_FIFOS_ON : 0));
}

void Uart::restart_timeout() {
  timed_out_ = false;
  clock_.cancel(timeout_event_);
  timeout_event_ = 0;
  if (rx_fifo_.empty()) return;
  const SerialFrame f = frame_format();
  // The 1 is the start bit. With 8 data bits, no parity and 1 stop bit this is 10, so the time-out
  // is 40 bit times, fixed at the rate programmed now.
  const unsigned bits = 1u + f.data_bits + (f.parity ? 1u : 0u) + f.stop_bits;
  timeout_event_ =
      clock_.schedule_in(f.bit_time * bits * kTimeoutCharacters, [this] { time_out(); });
}

void Uart::time_out() {
  // The event has fired, so its id must not be cancelled or saved later.
  timeout_event_ = 0;
  timed_out_ = !rx_fifo_.empty();
  update_request();
}

uint8_t Uart::line_status() const {
  uint8_t status = lsr_errors_;
  if (!rx_fifo_.empty()) status |= LSR_RDR;
  if (tx_.queued() == 0) status |= LSR_THRE;
  if (tx_.idle()) status |= LSR_TEMT;
  for (const RxChar& c : rx_fifo_)
    if (c.errors) {
      status |= LSR_RXFE;
      break;
    }
  return status;
}

// With divisor 1, DIVADDVAL 1 and MULVAL 2 the result is 16 x 3 / 2 = 24 PCLK periods. The product
// needs 128 bits because large divisors with a large multiplier overflow 64.
Picos Uart::bit_time() const {
  const uint64_t d = divisor() ? divisor() : 1u;
  const uint64_t add = fdr_ & FDR_DIVADDVAL, mul = fdr_ >> 4;
  if (add == 0 || mul == 0) return clock_.pclk_periods(16 * d);
  // 16 x d x (mul + add) / mul PCLK periods, divided once so that nothing is lost.
  const unsigned __int128 picos =
      static_cast<unsigned __int128>(16 * d * (mul + add)) * kPicosPerSecond;
  return static_cast<Picos>(picos / (static_cast<unsigned __int128>(clock_.pclk_hz()) * mul));
}

SerialFrame Uart::frame_format() const {
  SerialFrame f;
  f.bit_time = bit_time();
  f.data_bits = static_cast<uint8_t>(5 + (lcr_ & LCR_WORD_LENGTH));
  f.parity = (lcr_ & LCR_PARITY_ENABLE) != 0;
  f.stop_bits = (lcr_ & LCR_STOP_BITS) ? 2 : 1;
  return f;
}

void Uart::transmitted(const SerialFrame& frame) {
  if (output_) output_->receive_frame(frame);
  for (auto& listener : transmit_listeners_) listener(frame.data, clock_.now());
}

uint8_t Uart::sample_mismatched(const SerialFrame& frame) const {
  // Reconstruct the line as the sender drove it and sample it where this receiver,
  // timing from the falling edge of the start bit, expects the middle of each bit.
  const Picos tx = frame.bit_time ? frame.bit_time : 1;
  const SerialFrame own = frame_format();
  auto level_at = [&](Picos t) -> bool {
    // `tx` is at least 1, so a frame with a bit time of 0 cannot divide by zero.
    const Picos index = t / tx;
    if (index == 0) return false;  // start bit
    if (index <= frame.data_bits) return (frame.data >> (index - 1)) & 1u;
    if (frame.parity && index == frame.data_bits + 1u)
      return even_parity_bit(frame.data, frame.data_bits);
    return true;  // stop bits, then the idle line
  };
  uint8_t data = 0;
  for (unsigned k = 0; k < own.data_bits; ++k) {
    // Bit k is sampled 1.5 + k own bit times after the start edge. With an own bit time of 100 and
    // a sender's of 200, bit 0 is taken at 150, still in the start bit, and bit 1 at 250, in the
    // sender's data bit 0.
    const Picos at = own.bit_time + own.bit_time / 2 + k * own.bit_time;
    if (level_at(at)) data |= static_cast<uint8_t>(1u << k);
  }
  return data;
}

void Uart::receive_frame(const SerialFrame& frame) {
  const SerialFrame own = frame_format();
  // Keeps only the bits this receiver is set for: 0xFF at 5 data bits becomes 0x1F.
  RxChar c{static_cast<uint8_t>(frame.data & ((1u << own.data_bits) - 1)), 0};
  if (!rates_match(frame.bit_time, own.bit_time)) {
    c.data = sample_mismatched(frame);
    c.errors |= LSR_FE;
  }
  if (frame.parity != own.parity) c.errors |= LSR_PE;
  if (rx_fifo_.size() >= kFifoDepth) {
    lsr_errors_ |= LSR_OE;  // the new character is lost; the FIFO keeps its contents
    update_request();
    return;
  }
  rx_fifo_.push_back(c);
  // Only a character that lands on top latches its errors now; others do so when read_rbr() brings
  // them up.
  if (rx_fifo_.size() == 1) latch_top_errors();
  restart_timeout();
  update_request();
}

void Uart::visit_state(StateVisitor& v) {
  StateSection s(v, name_, 2);
  v.field("dll", dll_);
  v.field("dlm", dlm_);
  v.field("ier", ier_);
  v.field("fcr", fcr_);
  v.field("lcr", lcr_);
  v.field("mcr", mcr_);
  v.field("scr", scr_);
  v.field("lsr_errors", lsr_errors_);
  v.field("rbr", rbr_);
  v.field("thre_interrupt", thre_interrupt_);
  v.field("fdr", fdr_, 2);
  v.field("timed_out", timed_out_, 2);
  // The level shown is restored with the flags, so loading does not call the request line.
  v.field("request", request_shown_, 2);
  if (s.version() >= 2) clock_.visit_event(v, "timeout", timeout_event_, [this] { time_out(); });
  std::vector<uint8_t> rx;  // data and errors of each character
  for (const RxChar& c : rx_fifo_) {
    rx.push_back(c.data);
    rx.push_back(c.errors);
  }
  v.blob("rx_fifo", rx);
  tx_.visit_state(v);  // the transmit FIFO, and the frame in the shift register
  if (!v.loading() || !v.ok()) return;
  // Each character takes two bytes, so an odd length or more than 32 bytes is refused before
  // rx_fifo_ is replaced.
  if (rx.size() % 2 != 0 || rx.size() / 2 > kFifoDepth) {
    v.fail("FIFO contents damaged");
    return;
  }
  rx_fifo_.clear();
  for (size_t i = 0; i < rx.size(); i += 2) rx_fifo_.push_back({rx[i], rx[i + 1]});
}

}  // namespace sim
