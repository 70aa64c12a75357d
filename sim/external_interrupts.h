// External interrupt inputs EINT0..3 of the LPC214x (registers in the system control
// block at 0xE01FC140).
//
// Modelled: EXTINT (0x00 here, 0x140 in the block; flags 0..3, write 1 to clear),
// INTWAKE (0x04; stored only: the bench has no power-down to wake from), EXTMODE (0x08;
// 1 = edge, 0 = level), EXTPOLAR (0x0C; 1 = high or rising, 0 = low or falling). In level
// mode a flag is set while its input is at the active level and a write of 1 clears it
// only when the input has left that level; in edge mode the active edge sets it. Each
// flag is the request line of VIC source 14 + n. The inputs are the board's pins that
// the pin connect block gives the EINT functions (the wiring in sim/board.cpp).
// Not modelled: the spurious flag the chip may set when EXTMODE or EXTPOLAR changes
// (here a change in level mode only takes the input's present level into account).
#pragma once

#include <cstdint>
#include <functional>

#include "sim/device.h"
#include "sim/state.h"

namespace sim {

class ExternalInterrupts : public Device {
 public:
  static constexpr uint32_t EXTINT = 0x00;
  static constexpr uint32_t INTWAKE = 0x04;
  static constexpr uint32_t EXTMODE = 0x08;
  static constexpr uint32_t EXTPOLAR = 0x0C;
  // Where the registers sit in the system control block.
  static constexpr uint32_t kScbOffset = 0x140;
  static constexpr uint32_t kSize = 0x10;

  static constexpr unsigned kInputs = 4;
  static constexpr uint32_t kFlagMask = 0x0F;
  static constexpr uint32_t INTWAKE_MASK = 0xC02F;  // EXTWAKE0..3, USBWAKE, BODWAKE, RTCWAKE

  using RequestLine = std::function<void(unsigned input, bool level)>;

  ExternalInterrupts() { reset(); }

  const char* name() const override { return "EINT"; }
  bool read(uint32_t offset, unsigned size, uint32_t& value) override;
  bool write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;
  void visit_state(StateVisitor& v);
  const char* register_name(uint32_t offset, bool is_write) const override;

  void connect_requests(RequestLine line);
  // The level on input EINTn (the pin when the EINT function is selected; high otherwise,
  // as the inputs read with no pin attached).
  void set_input(unsigned input, bool level);
  uint32_t flags() const { return flags_; }

 private:
  bool active(unsigned input) const;
  void raise_active_levels();
  void show(uint32_t before);

  RequestLine request_;
  uint32_t flags_ = 0;
  uint32_t wake_ = 0;
  uint32_t mode_ = 0;
  uint32_t polarity_ = 0;
  uint32_t inputs_ = kFlagMask;
};

}  // namespace sim
