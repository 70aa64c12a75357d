/*
 * Turns register writes and outside drives into line levels and reports the levels that change.
 * Each such call edits a port's masks and then runs update(), which compares compute_levels() with
 * the levels last shown and calls the listeners for lines that differ. The level and drive calls
 * do not check their arguments, so ports must be below 2 and lines below 32.
 */
#include "sim/gpio.h"

namespace sim {

Gpio::Gpio(Clock& clock) : clock_(clock) {
  ports_[1].lines = kPort1Lines;
  for (Port& p : ports_) p.shown = compute_levels(p);
}

// Every line becomes an input with its latch cleared. What the devices drive on the
// lines is theirs, not the chip's, and stays; the levels that change are reported.
void Gpio::reset() {
  for (unsigned port = 0; port < ports_.size(); ++port) {
    ports_[port].dir = 0;
    ports_[port].latch = 0;
    // Runs after both fields are cleared, so a high output whose input is also driven high goes
    // straight to that input level and reports nothing.
    update(port);
  }
}

bool Gpio::read(uint32_t offset, unsigned size, uint32_t& value) {
  (void)size;
  const unsigned port = offset / kPortStride;
  if (port > 1) return false;
  const Port& p = ports_[port];
  switch (offset % kPortStride) {
    case IOPIN:
      value = compute_levels(p);
      return true;
    case IOSET:
      value = p.latch & p.lines;
      return true;
    case IODIR:
      value = p.dir & p.lines;
      return true;
    default:
      return false;  // IOCLR is write-only
  }
}

bool Gpio::write(uint32_t offset, uint32_t value, unsigned size) {
  (void)size;
  const unsigned port = offset / kPortStride;
  if (port > 1) return false;
  Port& p = ports_[port];
  switch (offset % kPortStride) {
    case IOPIN:
      p.latch = value;
      break;
    case IOSET:
      p.latch |= value;
      break;
    case IODIR:
      p.dir = value;
      break;
    case IOCLR:
      p.latch &= ~value;
      break;
    default:
      return false;
  }
  update(port);
  return true;
}

const char* Gpio::register_name(uint32_t offset, bool) const {
  static const char* const names[2][4] = {{"IO0PIN", "IO0SET", "IO0DIR", "IO0CLR"},
                                          {"IO1PIN", "IO1SET", "IO1DIR", "IO1CLR"}};
  const unsigned port = offset / kPortStride;
  if (port > 1 || offset % 4) return nullptr;
  return names[port][(offset % kPortStride) / 4];
}

bool Gpio::level(unsigned port, unsigned line) const {
  return (compute_levels(ports_[port]) >> line) & 1;
}
uint32_t Gpio::levels(unsigned port) const { return compute_levels(ports_[port]); }
bool Gpio::is_output(unsigned port, unsigned line) const { return (ports_[port].dir >> line) & 1; }

void Gpio::drive_input(unsigned port, unsigned line, bool level) {
  Port& p = ports_[port];
  const uint32_t bit = 1u << line;
  p.input = level ? (p.input | bit) : (p.input & ~bit);
  update(port);
}

// The level is stored even when `on` is false, but compute_levels() masks it with `function`, so a
// released line falls back at once to its latch or input.
void Gpio::drive_function(unsigned port, unsigned line, bool on, bool level) {
  Port& p = ports_[port];
  const uint32_t bit = 1u << line;
  p.function = on ? (p.function | bit) : (p.function & ~bit);
  p.function_level = level ? (p.function_level | bit) : (p.function_level & ~bit);
  update(port);
}

void Gpio::update(unsigned port) {
  Port& p = ports_[port];
  const uint32_t now_levels = compute_levels(p);
  uint32_t changed = now_levels ^ p.shown;
  p.shown = now_levels;
  for (unsigned line = 0; changed; ++line, changed >>= 1) {
    if (!(changed & 1)) continue;
    const LineChange c{clock_.now(), static_cast<uint8_t>(port), static_cast<uint8_t>(line),
                       static_cast<bool>((now_levels >> line) & 1)};
    if (recording_) changes_.push_back(c);
    for (auto& l : listeners_) l(c);
  }
}

void Gpio::visit_state(StateVisitor& v) {
  // The change log is for tests; the VCD writer keeps its own history.
  StateSection s(v, "gpio", 2);
  // `shown` is restored with the rest, so a load calls no listener and the next update() reports
  // only differences from the restored levels.
  for (size_t n = 0; n < ports_.size(); ++n) {
    Port& p = ports_[n];
    const std::string port = "p" + std::to_string(n) + "_";
    v.field(port + "dir", p.dir);
    v.field(port + "latch", p.latch);
    v.field(port + "input", p.input);
    v.field(port + "shown", p.shown);
    v.field(port + "function", p.function, 2);
    v.field(port + "function_level", p.function_level, 2);
  }
}

}  // namespace sim
