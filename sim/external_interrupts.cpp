/*
 * Keeps a latched flag for each interrupt input and passes flag changes to a request callback.
 * Input changes and the register writes that can affect flags save the old flags, update the state
 * and end in show(), which calls the callback only for bits that differ. A flag falls only through
 * an EXTINT write or a reset.
 */
#include "sim/external_interrupts.h"

namespace sim {

// inputs_ keeps its value across a reset. A pin held low therefore has its flag set again, and if
// it was already set, show() sees no change and the request stays high.
void ExternalInterrupts::reset() {
  const uint32_t before = flags_;
  flags_ = 0;
  wake_ = 0;
  mode_ = 0;
  polarity_ = 0;
  raise_active_levels();  // level, active low: a low pin requests at once
  show(before);
}

void ExternalInterrupts::connect_requests(RequestLine line) {
  request_ = std::move(line);
  for (unsigned n = 0; n < kInputs; ++n) request_(n, (flags_ >> n) & 1u);
}

bool ExternalInterrupts::active(unsigned input) const {
  return ((inputs_ >> input) & 1u) == ((polarity_ >> input) & 1u);
}

void ExternalInterrupts::raise_active_levels() {
  for (unsigned n = 0; n < kInputs; ++n)
    if (!((mode_ >> n) & 1u) && active(n)) flags_ |= 1u << n;
}

void ExternalInterrupts::show(uint32_t before) {
  const uint32_t changed = before ^ flags_;
  if (!request_) return;
  for (unsigned n = 0; n < kInputs; ++n)
    if ((changed >> n) & 1u) request_(n, (flags_ >> n) & 1u);
}

void ExternalInterrupts::set_input(unsigned input, bool level) {
  // A repeated level stops here, so in edge mode a pin that stays active cannot set its flag
  // twice.
  if (input >= kInputs || ((inputs_ >> input) & 1u) == level) return;
  const uint32_t before = flags_;
  inputs_ = level ? inputs_ | (1u << input) : inputs_ & ~(1u << input);
  // An edge sets the flag when it reaches the active level; so does a level.
  if (active(input)) flags_ |= 1u << input;
  show(before);
}

bool ExternalInterrupts::read(uint32_t offset, unsigned size, uint32_t& value) {
  (void)size;
  switch (offset) {
    case EXTINT:
      value = flags_;
      return true;
    case INTWAKE:
      value = wake_;
      return true;
    case EXTMODE:
      value = mode_;
      return true;
    case EXTPOLAR:
      value = polarity_;
      return true;
    default:
      return false;
  }
}

bool ExternalInterrupts::write(uint32_t offset, uint32_t value, unsigned size) {
  (void)size;
  const uint32_t before = flags_;
  switch (offset) {
    case EXTINT:
      // With input 0 low, level mode and polarity 0, writing 1 clears bit 0 here and
      // raise_active_levels() sets it again before show() compares, so the request line does not
      // move.
      flags_ &= ~(value & kFlagMask);
      break;
    case INTWAKE:
      wake_ = value & INTWAKE_MASK;
      return true;
    case EXTMODE:
      mode_ = value & kFlagMask;
      break;
    case EXTPOLAR:
      polarity_ = value & kFlagMask;
      break;
    default:
      return false;
  }
  raise_active_levels();  // a level still active cannot be cleared
  show(before);
  return true;
}

const char* ExternalInterrupts::register_name(uint32_t offset, bool) const {
  switch (offset) {
    case EXTINT:
      return "EXTINT";
    case INTWAKE:
      return "INTWAKE";
    case EXTMODE:
      return "EXTMODE";
    case EXTPOLAR:
      return "EXTPOLAR";
    default:
      return nullptr;
  }
}

void ExternalInterrupts::visit_state(StateVisitor& v) {
  StateSection s(v, "eint", 1);
  v.field("flags", flags_);
  v.field("wake", wake_);
  v.field("mode", mode_);
  v.field("polarity", polarity_);
  v.field("inputs", inputs_);
}

}  // namespace sim
