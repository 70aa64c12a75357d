/*
 * Stores three pin selection registers and tells the listeners after each accepted write and each
 * reset. Listeners get no arguments, so they have to read the selection back, for instance through
 * port0_function(); the register is therefore stored before they are called.
 */
#include "sim/pin_connect.h"

namespace sim {

void PinConnect::reset() {
  pinsel0_ = 0;
  pinsel1_ = 0;
  pinsel2_ = 0;
  for (auto& listener : listeners_) listener();
}

const char* PinConnect::register_name(uint32_t offset, bool is_write) const {
  (void)is_write;
  switch (offset) {
    case PINSEL0:
      return "PINSEL0";
    case PINSEL1:
      return "PINSEL1";
    case PINSEL2:
      return "PINSEL2";
    default:
      return nullptr;
  }
}

bool PinConnect::read(uint32_t offset, unsigned size, uint32_t& value) {
  (void)size;
  switch (offset) {
    case PINSEL0:
      value = pinsel0_;
      return true;
    case PINSEL1:
      value = pinsel1_;
      return true;
    case PINSEL2:
      value = pinsel2_;
      return true;
    default:
      return false;
  }
}

bool PinConnect::write(uint32_t offset, uint32_t value, unsigned size) {
  (void)size;
  switch (offset) {
    case PINSEL0:
      pinsel0_ = value;
      break;
    case PINSEL1:
      pinsel1_ = value;
      break;
    case PINSEL2:
      pinsel2_ = value & (PINSEL2_DEBUG | PINSEL2_TRACE);
      break;
    default:
      return false;
  }
  // Runs even when the same value is written again, so listeners must accept repeated calls.
  for (auto& listener : listeners_) listener();
  return true;
}

unsigned PinConnect::port0_function(unsigned line) const {
  const uint32_t reg = line < 16 ? pinsel0_ : pinsel1_;
  return (reg >> ((line % 16) * 2)) & 0x3u;
}

void PinConnect::visit_state(StateVisitor& v) {
  StateSection s(v, "pins", 1);
  v.field("pinsel0", pinsel0_);
  v.field("pinsel1", pinsel1_);
  v.field("pinsel2", pinsel2_);
}

}  // namespace sim
