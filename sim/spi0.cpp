/*
 * Models an SPI master whose transfers take clock time. Writing SPDR in master mode exchanges the
 * byte with the device at once, but the answer waits in incoming_ until a clock event ends the
 * transfer and sets SPIF. Status flags clear in two steps: a read of SPSR that shows one, then an
 * access to SPDR. The interrupt flag is separate and is cleared through SPINT.
 */
#include "sim/spi0.h"

namespace sim {

namespace {
uint8_t reverse_bits(uint8_t b) {
  uint8_t r = 0;
  // Bits leave the low end of b and enter the low end of r, so 0x01 becomes 0x80.
  for (int i = 0; i < 8; ++i, b >>= 1) r = static_cast<uint8_t>((r << 1) | (b & 1));
  return r;
}
}  // namespace

Spi0::Spi0(Clock& clock) : clock_(clock) {}

Spi0::~Spi0() {
  if (in_flight_) clock_.cancel(event_);
}

void Spi0::reset() {
  if (in_flight_) clock_.cancel(event_);
  in_flight_ = false;
  control_ = 0;
  status_ = 0;
  data_ = 0;
  counter_ = 0;
  interrupt_ = 0;
  status_read_with_flags_ = false;
}

Picos Spi0::transfer_time() const {
  // Raises a smaller divider, such as the 0 left by reset, to the minimum.
  const unsigned counter = counter_ < kMinClockCounter ? kMinClockCounter : counter_;
  return clock_.pclk_periods(uint64_t(counter) * kBitsPerTransfer);
}

bool Spi0::read(uint32_t offset, unsigned size, uint32_t& value) {
  (void)size;
  switch (offset) {
    case SPCR:
      value = control_;
      return true;
    case SPSR:
      value = status_;
      // A read that shows neither flag disarms the clearing again.
      status_read_with_flags_ = status_ & (SPSR_SPIF | SPSR_WCOL);
      return true;
    case SPDR:
      value = data_;
      data_register_accessed();
      return true;
    case SPCCR:
      value = counter_;
      return true;
    case SPINT:
      value = interrupt_;
      return true;
    default:
      return false;
  }
}

bool Spi0::write(uint32_t offset, uint32_t value, unsigned size) {
  (void)size;
  switch (offset) {
    case SPCR:
      control_ = value & SPCR_WRITABLE;
      return true;
    case SPSR:
      return true;  // read-only: the write is ignored (see sim/device.h)
    case SPDR:
      // Runs before the collision test, so it clears older flags but not a WCOL raised by this
      // same write.
      data_register_accessed();
      if (in_flight_) {
        status_ |= SPSR_WCOL;  // the byte is lost; the transfer goes on
      } else {
        data_ = static_cast<uint8_t>(value);
        if (control_ & SPCR_MSTR) start_transfer(data_);
      }
      return true;
    case SPCCR:
      counter_ = static_cast<uint8_t>(value);
      return true;
    case SPINT:
      // Writing a one clears the flag; a write without that bit changes nothing.
      if (value & SPINT_FLAG) interrupt_ = 0;
      return true;
    default:
      return false;
  }
}

void Spi0::data_register_accessed() {
  if (!status_read_with_flags_) return;
  status_read_with_flags_ = false;
  status_ &= static_cast<uint8_t>(~(SPSR_SPIF | SPSR_WCOL));
}

void Spi0::start_transfer(uint8_t mosi) {
  const bool lsb_first = control_ & SPCR_LSBF;
  uint8_t miso = 0xFF;  // nothing on the bus: the line floats high
  if (device_) {
    // The device sees the byte most significant bit first in either mode, hence the reversal both
    // ways.
    miso = device_->exchange(lsb_first ? reverse_bits(mosi) : mosi);
    if (lsb_first) miso = reverse_bits(miso);
  }
  incoming_ = miso;
  in_flight_ = true;
  ++transfers_;
  event_ = clock_.schedule_in(transfer_time(), [this] { finish_transfer(); });
}

void Spi0::finish_transfer() {
  in_flight_ = false;
  data_ = incoming_;
  status_ |= SPSR_SPIF;
  // SPIE is tested as the transfer ends; setting it afterwards raises no interrupt for this byte.
  if (control_ & SPCR_SPIE) interrupt_ |= SPINT_FLAG;
}

const char* Spi0::register_name(uint32_t offset, bool) const {
  switch (offset) {
    case SPCR:
      return "S0SPCR";
    case SPSR:
      return "S0SPSR";
    case SPDR:
      return "S0SPDR";
    case SPCCR:
      return "S0SPCCR";
    case SPINT:
      return "S0SPINT";
    default:
      return nullptr;
  }
}

void Spi0::visit_state(StateVisitor& v) {
  StateSection s(v, "spi0", 1);
  v.field("control", control_);
  v.field("status", status_);
  v.field("data", data_);
  v.field("counter", counter_);
  v.field("interrupt", interrupt_);
  v.field("status_read_with_flags", status_read_with_flags_);
  v.field("in_flight", in_flight_);
  v.field("incoming", incoming_);
  v.field("transfers", transfers_);
  clock_.visit_event(v, "event", event_, [this] { finish_transfer(); });
  // reset and the destructor cancel event_ on the strength of in_flight_ alone, so a loaded state
  // must have both or neither.
  if (v.loading() && v.ok() && in_flight_ != (event_ != 0)) v.fail("transfer without its event");
}

}  // namespace sim
