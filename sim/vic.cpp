/*
 * Works out the IRQ and FIQ outputs from request lines, software requests and the enable and
 * select masks, and serves the registers that hold them. The outputs are not stored: they are
 * derived whenever the core asks, and changed() tells the listeners to ask again. A read of
 * VICVectAddr pushes the chosen priority on in_service_ and a write pops it, so each handler needs
 * one of each, in that order.
 */
#include "sim/vic.h"

namespace sim {

Vic::Vic() { reset(); }

// Listeners and entry counts survive a reset. Device lines do not: a request still held up is
// forgotten until the device calls set_source() again.
void Vic::reset() {
  lines_ = 0;
  soft_ = 0;
  enable_ = 0;
  select_ = 0;
  protection_ = 0;
  def_vect_addr_ = 0;
  for (unsigned i = 0; i < kSlots; ++i) {
    vect_addr_[i] = 0;
    vect_cntl_[i] = 0;
  }
  last_vect_addr_ = 0;
  in_service_.clear();
  changed();
}

// Runs the listeners synchronously, so callers update the registers first. A listener must not add
// another from here, because growing the vector would invalidate this loop.
void Vic::changed() {
  for (auto& listener : listeners_) listener();
}

void Vic::set_source(unsigned source, bool level) {
  // Shifting a 32-bit value by 32 or more is undefined, so such sources are dropped.
  if (source >= 32) return;
  const uint32_t before = lines_;
  if (level)
    lines_ |= 1u << source;
  else
    lines_ &= ~(1u << source);
  // Repeating the present level notifies nobody.
  if (lines_ != before) changed();
}

// With slot 3 in service this gives 3, so slots 0 to 2 pass the callers' strict comparison; with
// an empty stack it gives 17, which lets even the non-vectored 16 through.
unsigned Vic::current_priority() const {
  // Requests at or below the innermost priority in service are held back; with nothing
  // in service every request counts (kNonVectored + 1 is "below everything").
  return in_service_.empty() ? kNonVectored + 1 : in_service_.back();
}

// Ignores what is in service, which callers compare themselves. On false, both outputs are left
// unset.
bool Vic::pending_priority(unsigned& priority, uint32_t& handler) const {
  const uint32_t pending = irq_status();
  if (pending == 0) return false;
  // The first match wins, so if two slots name one source the lower slot serves it. A control
  // value of 0x24 is enabled for source 4 and matches when bit 4 is pending.
  for (unsigned slot = 0; slot < kSlots; ++slot) {
    const uint32_t cntl = vect_cntl_[slot];
    if ((cntl & kCntlEnable) && (pending & (1u << (cntl & kCntlSourceMask)))) {
      priority = slot;
      handler = vect_addr_[slot];
      return true;
    }
  }
  priority = kNonVectored;
  handler = def_vect_addr_;
  return true;
}

// The non-vectored case is reached only when no enabled slot matches a pending source, so the
// lowest pending bit is one without a slot. The status is non-zero there, as __builtin_ctz
// requires.
unsigned Vic::pending_irq_source() const {
  unsigned priority;
  uint32_t handler;
  if (!pending_priority(priority, handler)) return 32;
  if (priority < kSlots) return vect_cntl_[priority] & kCntlSourceMask;
  return static_cast<unsigned>(__builtin_ctz(irq_status()));
}

std::string Vic::source_name(unsigned source) {
  static const char* const kNames[32] = {
      "WDT",   "",      "ARM core", "ARM core", "TIMER0", "TIMER1", "UART0", "UART1",
      "PWM0",  "I2C0",  "SPI0",     "SPI1",     "PLL",    "RTC",    "EINT0", "EINT1",
      "EINT2", "EINT3", "AD0",      "I2C1",     "BOD",    "AD1",    "USB"};
  // Entries 23 to 31 are null and reserved source 1 is empty; both fall back to the number.
  const char* name = source < 32 ? kNames[source] : nullptr;
  return name && *name ? name : "source " + std::to_string(source);
}

// Looks at the requests as they stand now, so it must run before the handler clears its device. If
// nothing is pending any more, the source is 32 and the entry is not counted.
void Vic::count_entry(bool fiq) {
  const uint32_t fiqs = fiq_status();
  const unsigned source =
      fiq ? (fiqs ? static_cast<unsigned>(__builtin_ctz(fiqs)) : 32u) : pending_irq_source();
  if (source < 32) ++entries_[source];
}

// The comparison is strict, so a request whose line stays up does not interrupt its own handler.
bool Vic::irq_asserted() const {
  unsigned priority;
  uint32_t handler;
  return pending_priority(priority, handler) && priority < current_priority();
}

bool Vic::fiq_asserted() const { return fiq_status() != 0; }

uint32_t Vic::read_vect_addr() {
  unsigned priority;
  uint32_t handler;
  if (pending_priority(priority, handler) && priority < current_priority()) {
    in_service_.push_back(priority);
    last_vect_addr_ = handler;
    // The priority just taken now equals the current one, so the IRQ output falls and the
    // listeners must hear of it.
    changed();
  }
  // With nothing new to take, the register keeps showing the handler in service.
  return last_vect_addr_;
}

bool Vic::read(uint32_t offset, unsigned size, uint32_t& value) {
  if (size != 4) return false;
  // Offset 0x108 gives slot 2. Unaligned offsets match neither this range nor the switch, and are
  // refused.
  if (offset >= VICVectAddr0 && offset < VICVectAddr0 + 4 * kSlots && offset % 4 == 0) {
    value = vect_addr_[(offset - VICVectAddr0) / 4];
    return true;
  }
  if (offset >= VICVectCntl0 && offset < VICVectCntl0 + 4 * kSlots && offset % 4 == 0) {
    value = vect_cntl_[(offset - VICVectCntl0) / 4];
    return true;
  }
  switch (offset) {
    case VICIRQStatus:
      value = irq_status();
      return true;
    case VICFIQStatus:
      value = fiq_status();
      return true;
    case VICRawIntr:
      value = raw();
      return true;
    case VICIntSelect:
      value = select_;
      return true;
    case VICIntEnable:
      value = enable_;
      return true;
    case VICSoftInt:
      value = soft_;
      return true;
    case VICProtection:
      value = protection_;
      return true;
    case VICVectAddr:
      value = read_vect_addr();
      return true;
    case VICDefVectAddr:
      value = def_vect_addr_;
      return true;
    // The write-only VICIntEnClr and VICSoftIntClear end here too.
    default:
      return false;
  }
}

bool Vic::write(uint32_t offset, uint32_t value, unsigned size) {
  if (size != 4) return false;
  // No notification is needed, since handler addresses do not affect the outputs. A handler
  // already taken stays in last_vect_addr_.
  if (offset >= VICVectAddr0 && offset < VICVectAddr0 + 4 * kSlots && offset % 4 == 0) {
    vect_addr_[(offset - VICVectAddr0) / 4] = value;
    return true;
  }
  if (offset >= VICVectCntl0 && offset < VICVectCntl0 + 4 * kSlots && offset % 4 == 0) {
    // Only the enable bit and source number are kept: 0x1E4 is stored as 0x24.
    vect_cntl_[(offset - VICVectCntl0) / 4] = value & (kCntlEnable | kCntlSourceMask);
    changed();
    return true;
  }
  switch (offset) {
    case VICIntSelect:
      select_ = value;
      break;
    case VICIntEnable:
      enable_ |= value;
      break;
    case VICIntEnClr:
      enable_ &= ~value;
      break;
    case VICSoftInt:
      soft_ |= value;
      break;
    case VICSoftIntClear:
      soft_ &= ~value;
      break;
    case VICProtection:
      protection_ = value & 1u;
      return true;
    // The value written is ignored, and an empty stack stays empty. If the request is still up,
    // the notification below lets it raise the IRQ again.
    case VICVectAddr:
      // Acknowledge: the innermost priority leaves service.
      if (!in_service_.empty()) in_service_.pop_back();
      break;
    case VICDefVectAddr:
      def_vect_addr_ = value;
      return true;
    case VICIRQStatus:
    case VICFIQStatus:
    case VICRawIntr:
      return true;  // read-only: the write is ignored (see sim/device.h)
    default:
      return false;
  }
  changed();
  return true;
}

const char* Vic::register_name(uint32_t offset, bool) const {
  static const char* const kVectAddr[kSlots] = {
      "VICVectAddr0",  "VICVectAddr1",  "VICVectAddr2",  "VICVectAddr3",
      "VICVectAddr4",  "VICVectAddr5",  "VICVectAddr6",  "VICVectAddr7",
      "VICVectAddr8",  "VICVectAddr9",  "VICVectAddr10", "VICVectAddr11",
      "VICVectAddr12", "VICVectAddr13", "VICVectAddr14", "VICVectAddr15"};
  static const char* const kVectCntl[kSlots] = {
      "VICVectCntl0",  "VICVectCntl1",  "VICVectCntl2",  "VICVectCntl3",
      "VICVectCntl4",  "VICVectCntl5",  "VICVectCntl6",  "VICVectCntl7",
      "VICVectCntl8",  "VICVectCntl9",  "VICVectCntl10", "VICVectCntl11",
      "VICVectCntl12", "VICVectCntl13", "VICVectCntl14", "VICVectCntl15"};
  // The division rounds down to the word, so 0x106 is named VICVectAddr1.
  if (offset >= VICVectAddr0 && offset < VICVectAddr0 + 4 * kSlots)
    return kVectAddr[(offset - VICVectAddr0) / 4];
  if (offset >= VICVectCntl0 && offset < VICVectCntl0 + 4 * kSlots)
    return kVectCntl[(offset - VICVectCntl0) / 4];
  switch (offset) {
    case VICIRQStatus:
      return "VICIRQStatus";
    case VICFIQStatus:
      return "VICFIQStatus";
    case VICRawIntr:
      return "VICRawIntr";
    case VICIntSelect:
      return "VICIntSelect";
    case VICIntEnable:
      return "VICIntEnable";
    case VICIntEnClr:
      return "VICIntEnClr";
    case VICSoftInt:
      return "VICSoftInt";
    case VICSoftIntClear:
      return "VICSoftIntClear";
    case VICProtection:
      return "VICProtection";
    case VICVectAddr:
      return "VICVectAddr";
    case VICDefVectAddr:
      return "VICDefVectAddr";
    default:
      return nullptr;
  }
}

void Vic::visit_state(StateVisitor& v) {
  StateSection s(v, "vic", 1);
  v.field("lines", lines_);
  v.field("soft", soft_);
  v.field("enable", enable_);
  v.field("select", select_);
  v.field("protection", protection_);
  v.field("def_vect_addr", def_vect_addr_);
  v.bytes("vect_addr", vect_addr_, sizeof vect_addr_);
  v.bytes("vect_cntl", vect_cntl_, sizeof vect_cntl_);
  v.field("last_vect_addr", last_vect_addr_);
  // The stack travels as bytes, which is enough because no priority exceeds 16.
  std::vector<uint8_t> nested(in_service_.begin(), in_service_.end());
  v.blob("in_service", nested);
  // When saving, or after a failed load, the stack stays as it was and nobody is notified.
  if (!v.loading() || !v.ok()) return;
  in_service_.assign(nested.begin(), nested.end());
  changed();
}

}  // namespace sim
