// GPIO ports 0 and 1 (the legacy port registers at 0xE0028000).
//
// Modelled: IOxPIN, IOxSET, IOxDIR, IOxCLR for port 0 (P0.0 to P0.31) and port 1
// (P1.16 to P1.31; the low half of port 1 does not exist on the chip and its bits read
// as 0). A line that is an output shows its latch; an input shows the level a device
// drives on it (low when nothing drives it). A write to IOxPIN stores the whole value in
// the latch, as IOxSET and IOxCLR together would: outputs take it at once, inputs when
// they become outputs. Every change of a line's level is recorded with its time and
// passed to the listeners (devices, traces), those of a reset included; a reset leaves
// the levels that devices drive as they are.
// A peripheral whose output function the pin connect block gives a pin (a timer's match
// output) drives the line through drive_function, whatever IODIR says, until it lets go.
// Not modelled: the fast GPIO registers (FIOx at 0x3FFFC000) and SCS, other pin
// functions (the pin connect block does not disconnect a line from GPIO here).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/clock.h"
#include "sim/device.h"
#include "sim/state.h"

namespace sim {

struct LineChange {
  Picos time;
  uint8_t port;
  uint8_t line;
  bool level;
};

class Gpio : public Device {
 public:
  // Register offsets (port 1 is port 0 + 0x10).
  static constexpr uint32_t IOPIN = 0x00;
  static constexpr uint32_t IOSET = 0x04;
  static constexpr uint32_t IODIR = 0x08;
  static constexpr uint32_t IOCLR = 0x0C;
  static constexpr uint32_t kPortStride = 0x10;
  static constexpr uint32_t kPort1Lines = 0xFFFF0000;  // P1.16 to P1.31

  using Listener = std::function<void(const LineChange&)>;

  explicit Gpio(Clock& clock);

  const char* name() const override { return "GPIO"; }
  bool read(uint32_t offset, unsigned size, uint32_t& value) override;
  bool write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;
  // Saves or loads the model's state (sim/state.h), its pending event included.
  void visit_state(StateVisitor& v);
  const char* register_name(uint32_t offset, bool is_write) const override;

  // Level of a line as the board sees it.
  bool level(unsigned port, unsigned line) const;
  uint32_t levels(unsigned port) const;
  bool is_output(unsigned port, unsigned line) const;
  uint32_t direction(unsigned port) const { return ports_[port].dir; }
  uint32_t latch(unsigned port) const { return ports_[port].latch; }

  // A device drives an input level on a line (seen only while the line is an input).
  void drive_input(unsigned port, unsigned line, bool level);
  // A peripheral's output function drives the line (`on`), or lets go of it.
  void drive_function(unsigned port, unsigned line, bool on, bool level);

  void add_listener(Listener listener) { listeners_.push_back(std::move(listener)); }
  // The change log grows with every change; long runs switch it off.
  void set_recording(bool on) { recording_ = on; }
  const std::vector<LineChange>& changes() const { return changes_; }
  void clear_changes() { changes_.clear(); }

 private:
  struct Port {
    uint32_t dir = 0;
    uint32_t latch = 0;
    uint32_t input = 0;
    uint32_t lines = 0xFFFFFFFF;  // which bits exist
    uint32_t shown = 0;           // levels last reported
    uint32_t function = 0;        // lines a peripheral output drives
    uint32_t function_level = 0;
  };
  uint32_t compute_levels(const Port& p) const {
    const uint32_t gpio = (p.dir & p.latch) | (~p.dir & p.input);
    return ((p.function & p.function_level) | (~p.function & gpio)) & p.lines;
  }
  void update(unsigned port);

  Clock& clock_;
  std::array<Port, 2> ports_;
  std::vector<Listener> listeners_;
  std::vector<LineChange> changes_;
  bool recording_ = true;
};

}  // namespace sim
