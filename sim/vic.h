// Vectored interrupt controller (ARM PL190 as on the LPC214x, at 0xFFFFF000).
//
// Modelled: 32 request inputs (device lines and VICSoftInt), VICIntSelect (IRQ or FIQ),
// VICIntEnable / VICIntEnClr, VICSoftInt / VICSoftIntClear, VICRawIntr, VICIRQStatus,
// VICFIQStatus, 16 vectored slots (VICVectAddr0-15 with VICVectCntl0-15, slot 0 the
// highest priority), VICDefVectAddr for non-vectored IRQs, VICProtection: while set, the
// block refuses user-mode accesses (the bus reports them and reads 0). Reading VICVectAddr
// returns the handler of the highest-priority pending IRQ and marks that priority in
// service; writing VICVectAddr (any value) acknowledges the highest priority in service.
// While a priority is in service, only requests of a higher priority raise the IRQ output:
// that is what lets handlers nest; FIQ is never held back. Requests are level-sensitive:
// a device's line stays up until the device clears its own flag. The core reports each
// interrupt entry (count_entry), which is counted by source for statistics.
// Not modelled: the bus timing of the real block, the test registers (VICITCR...).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/device.h"
#include "sim/state.h"

namespace sim {

class Vic : public Device {
 public:
  static constexpr uint32_t VICIRQStatus = 0x000;
  static constexpr uint32_t VICFIQStatus = 0x004;
  static constexpr uint32_t VICRawIntr = 0x008;
  static constexpr uint32_t VICIntSelect = 0x00C;
  static constexpr uint32_t VICIntEnable = 0x010;
  static constexpr uint32_t VICIntEnClr = 0x014;
  static constexpr uint32_t VICSoftInt = 0x018;
  static constexpr uint32_t VICSoftIntClear = 0x01C;
  static constexpr uint32_t VICProtection = 0x020;
  static constexpr uint32_t VICVectAddr = 0x030;
  static constexpr uint32_t VICDefVectAddr = 0x034;
  static constexpr uint32_t VICVectAddr0 = 0x100;  // ... VICVectAddr15 at 0x13C
  static constexpr uint32_t VICVectCntl0 = 0x200;  // ... VICVectCntl15 at 0x23C

  static constexpr unsigned kSlots = 16;
  static constexpr uint32_t kCntlSourceMask = 0x1F;
  static constexpr uint32_t kCntlEnable = 1u << 5;

  // Well-known request numbers of the LPC214x.
  static constexpr unsigned kSourceWdt = 0;
  static constexpr unsigned kSourceTimer0 = 4;
  static constexpr unsigned kSourceTimer1 = 5;
  static constexpr unsigned kSourceUart0 = 6;
  static constexpr unsigned kSourceUart1 = 7;
  static constexpr unsigned kSourceSpi0 = 10;
  static constexpr unsigned kSourceEint0 = 14;  // ... EINT3 is 17
  static constexpr unsigned kSourceAdc0 = 18;

  // Called whenever the IRQ or FIQ output may have changed.
  using Listener = std::function<void()>;

  Vic();

  const char* name() const override { return "VIC"; }
  bool read(uint32_t offset, unsigned size, uint32_t& value) override;
  bool write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;
  // Saves or loads the model's state (sim/state.h), its pending event included.
  void visit_state(StateVisitor& v);
  const char* register_name(uint32_t offset, bool is_write) const override;
  // A read of VICVectAddr takes the pending interrupt into service.
  bool read_changes(uint32_t offset) const override { return offset == VICVectAddr; }

  // A device drives its request line (level-sensitive, as on the chip).
  void set_source(unsigned source, bool level);

  bool refuses_user_access() const override { return (protection_ & 1u) != 0; }

  // Outputs to the core.
  bool irq_asserted() const;
  bool fiq_asserted() const;

  uint32_t raw() const { return lines_ | soft_; }
  uint32_t irq_status() const { return raw() & enable_ & ~select_; }
  uint32_t fiq_status() const { return raw() & enable_ & select_; }
  // Priority levels in service (slot numbers, kSlots for non-vectored), innermost last.
  const std::vector<unsigned>& in_service() const { return in_service_; }

  void add_listener(Listener listener) { listeners_.push_back(std::move(listener)); }

  // The core enters the FIQ or IRQ exception: counts it for the source that caused it
  // (the lowest FIQ source, or the IRQ source VICVectAddr would give).
  void count_entry(bool fiq);
  // The manual's name of a request source ("TIMER0", "EINT2"; "source 1" for a reserved one).
  static std::string source_name(unsigned source);
  // Entries counted for `source` (statistics, not part of the state).
  uint64_t entries(unsigned source) const { return source < 32 ? entries_[source] : 0; }

 private:
  static constexpr unsigned kNonVectored = kSlots;
  // Priority of the most urgent pending IRQ (slot number, kNonVectored, or none).
  bool pending_priority(unsigned& priority, uint32_t& handler) const;
  // Source behind the most urgent pending IRQ (32 when none).
  unsigned pending_irq_source() const;
  unsigned current_priority() const;
  uint32_t read_vect_addr();
  void changed();

  uint32_t lines_ = 0;
  uint32_t soft_ = 0;
  uint32_t enable_ = 0;
  uint32_t select_ = 0;
  uint32_t protection_ = 0;
  uint32_t def_vect_addr_ = 0;
  uint32_t vect_addr_[kSlots] = {};
  uint32_t vect_cntl_[kSlots] = {};
  uint32_t last_vect_addr_ = 0;
  std::vector<unsigned> in_service_;
  std::vector<Listener> listeners_;
  uint64_t entries_[32] = {};
};

}  // namespace sim
