// Pin connect block of the LPC214x: the function of each pin.
//
// Modelled: PINSEL0 (0x00, P0.0 to P0.15), PINSEL1 (0x04, P0.16 to P0.31), two bits
// per pin, all 32 bits stored; PINSEL2 (0x14, port 1), of which only bit 2 (debug port
// on P1.26 to P1.31) and bit 3 (trace port on P1.16 to P1.25) are stored. All reset to
// 0 (GPIO); PINSEL2's boot-time bits are taken as 0 (no debug, no trace).
// Listeners hear every write (the board then routes the pins of peripheral functions).
// Not modelled: the effect of a pin function on the lines (GPIO keeps seeing every
// line), the reserved codes of each pin.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "sim/device.h"
#include "sim/state.h"

namespace sim {

class PinConnect : public Device {
 public:
  static constexpr uint32_t PINSEL0 = 0x00;
  static constexpr uint32_t PINSEL1 = 0x04;
  static constexpr uint32_t PINSEL2 = 0x14;
  static constexpr uint32_t PINSEL2_DEBUG = 0x04;
  static constexpr uint32_t PINSEL2_TRACE = 0x08;

  const char* name() const override { return "PINSEL"; }
  bool read(uint32_t offset, unsigned size, uint32_t& value) override;
  bool write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;
  // Saves or loads the model's state (sim/state.h), its pending event included.
  void visit_state(StateVisitor& v);
  const char* register_name(uint32_t offset, bool is_write) const override;

  uint32_t pinsel0() const { return pinsel0_; }
  uint32_t pinsel1() const { return pinsel1_; }
  uint32_t pinsel2() const { return pinsel2_; }
  // Function code (0 GPIO, 1 to 3 the pin's alternatives) of P0.`line`.
  unsigned port0_function(unsigned line) const;

  void add_listener(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }

 private:
  uint32_t pinsel0_ = 0;
  uint32_t pinsel1_ = 0;
  uint32_t pinsel2_ = 0;
  std::vector<std::function<void()>> listeners_;
};

}  // namespace sim
