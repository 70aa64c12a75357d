/*
 * Emulates a converter whose conversions take emulated time. Writing ADCR drops a running
 * conversion and may schedule a new one on the clock; when that event fires, the input's source is
 * sampled and the code goes into both the global register and the input's own. The two copies
 * carry separate DONE and OVERRUN flags, cleared by reading the register they sit in. pending_
 * holds the clock event and is 0 when nothing is converting.
 */
#include "sim/adc.h"

#include <cmath>

namespace sim {

Adc::Adc(Clock& clock) : clock_(clock) {}

// The scheduled event captures a pointer to this object, so it must not outlive it.
Adc::~Adc() { cancel_conversion(); }

void Adc::reset() {
  cancel_conversion();
  cr_ = kCrReset;
  gdr_ = 0;
  inten_ = 0x100;  // ADGINTEN set: the global DONE flag would interrupt
  dr_.fill(0);
}

bool Adc::read(uint32_t offset, unsigned size, uint32_t& value) {
  (void)size;
  switch (offset) {
    case ADCR:
      value = cr_;
      return true;
    case ADGDR:
      value = gdr_;
      gdr_ &= ~(DR_DONE | DR_OVERRUN);
      return true;
    case ADINTEN:
      value = inten_;
      return true;
    // Computed from the ADDRn flags on each read: taking a result through ADDRn clears its bits
    // here, taking it through ADGDR does not.
    case ADSTAT: {
      uint32_t stat = 0;
      for (unsigned n = 0; n < kInputs; ++n) {
        if (dr_[n] & DR_DONE) stat |= 1u << n;
        if (dr_[n] & DR_OVERRUN) stat |= 1u << (8 + n);
      }
      if (stat & 0xFF) stat |= 1u << 16;  // ADINT
      value = stat;
      return true;
    }
    default:
      if (offset >= ADDR0 && offset < ADDR0 + 4 * kInputs && offset % 4 == 0) {
        uint32_t& dr = dr_[(offset - ADDR0) / 4];
        value = dr;
        dr &= ~(DR_DONE | DR_OVERRUN);
        return true;
      }
      return false;
  }
}

bool Adc::write(uint32_t offset, uint32_t value, unsigned size) {
  (void)size;
  switch (offset) {
    case ADCR:
      // The old event must be cancelled before start_conversion overwrites pending_, or it would
      // still fire with no id left to cancel it by. cr_ is stored before the start because the
      // start reads its fields.
      cancel_conversion();
      cr_ = value & CR_WRITABLE;
      gdr_ &= ~DR_DONE;
      start_conversion();
      return true;
    case ADINTEN:
      inten_ = value & 0x1FF;
      return true;
    case ADGDR:
    case ADSTAT:
      return true;  // results and status: the write is ignored (see sim/device.h)
    default:
      // The per-input results are read-only as well.
      return offset >= ADDR0 && offset < ADDR0 + 4 * kInputs && offset % 4 == 0;
  }
}

const char* Adc::register_name(uint32_t offset, bool) const {
  static const char* const data[kInputs] = {"AD0DR0", "AD0DR1", "AD0DR2", "AD0DR3",
                                            "AD0DR4", "AD0DR5", "AD0DR6", "AD0DR7"};
  switch (offset) {
    case ADCR:
      return "AD0CR";
    case ADGDR:
      return "AD0GDR";
    case ADINTEN:
      return "AD0INTEN";
    case ADSTAT:
      return "AD0STAT";
    default:
      if (offset >= ADDR0 && offset < ADDR0 + 4 * kInputs && offset % 4 == 0)
        return data[(offset - ADDR0) / 4];
      return nullptr;
  }
}

void Adc::connect(unsigned input, Source source) {
  if (input < kInputs) sources_[input] = std::move(source);
}

double Adc::input_volts(unsigned input) const {
  if (input >= kInputs || !sources_[input]) return 0.0;
  return sources_[input]();
}

Picos Adc::conversion_time() const {
  // CLKDIV 3 and CLKS 0 take 4 * 11 = 44 PCLK periods; CLKS 7 shortens that to 4 * 4 = 16.
  const uint32_t divider = ((cr_ & CR_CLKDIV_MASK) >> CR_CLKDIV_SHIFT) + 1;
  const uint32_t clks = (cr_ & CR_CLKS_MASK) >> CR_CLKS_SHIFT;
  return clock_.pclk_periods(uint64_t{divider} * (11 - clks));
}

void Adc::start_conversion() {
  const uint32_t start = (cr_ & CR_START_MASK) >> CR_START_SHIFT;
  if (start != CR_START_NOW || !(cr_ & CR_PDN) || (cr_ & CR_BURST)) return;
  const uint32_t sel = cr_ & CR_SEL_MASK;
  if (sel == 0) return;  // no input selected: nothing to convert
  unsigned input = 0;
  while (!(sel & (1u << input))) ++input;
  // Kept beside the event so that visit_state can supply an equivalent callback after a load, when
  // the captured input is gone.
  pending_input_ = input;
  pending_ = clock_.schedule_in(conversion_time(), [this, input] { finish_conversion(input); });
}

void Adc::finish_conversion(unsigned input) {
  pending_ = 0;
  ++conversions_;
  // With CLKS 2 a result has 8 bits: 3.3 V gives code 255, shifted left by 2 to 1020 and then by 6
  // to 0xFF00.
  const unsigned bits = 10 - ((cr_ & CR_CLKS_MASK) >> CR_CLKS_SHIFT);
  const uint32_t full_scale = (1u << bits) - 1;
  const double fraction = input_volts(input) / kVref;
  long code = std::lround(fraction * full_scale);
  if (code < 0) code = 0;
  if (code > static_cast<long>(full_scale)) code = full_scale;
  const uint32_t result = (static_cast<uint32_t>(code) << (10 - bits)) << DR_RESULT_SHIFT;

  uint32_t& dr = dr_[input];
  // Set when the same input is converted again before its ADDRn was read; an ADCR write does not
  // clear this DONE.
  const uint32_t overrun = (dr & DR_DONE) ? DR_OVERRUN : 0;
  dr = DR_DONE | overrun | result;
  const uint32_t gdr_overrun = (gdr_ & DR_DONE) ? DR_OVERRUN : 0;
  gdr_ = DR_DONE | gdr_overrun | (input << GDR_CHN_SHIFT) | result;
  // START stays as written: in software mode the manual leaves it set, and no second
  // conversion starts until AD0CR is written again.
}

void Adc::cancel_conversion() {
  if (pending_ != 0) clock_.cancel(pending_);
  pending_ = 0;
}

void Adc::visit_state(StateVisitor& v) {
  StateSection s(v, "adc0", 1);
  v.field("cr", cr_);
  v.field("gdr", gdr_);
  v.field("inten", inten_);
  v.bytes("dr", dr_.data(), sizeof dr_);
  v.field("conversions", conversions_);
  v.field("pending_input", pending_input_);
  clock_.visit_event(v, "pending", pending_, [this] { finish_conversion(pending_input_); });
  // finish_conversion uses the loaded number as an index into dr_, so a value of kInputs or more
  // fails the load.
  if (v.loading() && v.ok() && pending_input_ >= kInputs) v.fail("input out of range");
}

}  // namespace sim
