// System control block of the LPC214x: memory accelerator (MAM), memory mapping,
// the main PLL (PLL0) and the VPB divider.
//
// Modelled:
//   - MAMCR (0x000, 2 bits), MAMTIM (0x004, 3 bits), MEMMAP (0x040, 2 bits): stored.
//   - PLLCON (0x080), PLLCFG (0x084): writes go to holding registers and take effect
//     only at a correct feed: 0xAA then 0x55 written to PLLFEED (0x08C) with no other
//     bus access in between (the board reports every bus access through
//     observe_bus_access; the block's own accesses count as well). Reading PLLCON and
//     PLLCFG returns what was written.
//   - PLLSTAT (0x088): MSEL, PSEL, PLLE and PLLC in effect, and PLOCK, which rises
//     kLockTime after the PLL is enabled (or reconfigured while enabled) and falls when
//     it is disabled.
//   - The processor clock: the 12 MHz crystal, or 12 MHz x (MSEL + 1) once the PLL is
//     enabled, connected and locked (connecting before lock takes effect at lock).
//   - VPBDIV (0x100): 0 = PCLK is CCLK / 4, 1 = CCLK, 2 = CCLK / 2; 3 is reserved and
//     keeps the previous division.
//   - Reset values: MAMCR 0, MAMTIM 0x07, MEMMAP 0, PLL registers 0, VPBDIV 0.
// Not modelled: the current-controlled oscillator range check (Fcco must be 156 to
// 320 MHz), the flash timing that MAM settings give, the effect of MEMMAP on the
// vectors, power control (PCON, PCONP), the USB PLL, SCS and the
// reset source register: those offsets are unimplemented and the bus reports them. The
// external interrupt registers (0x140..0x14C) are a model of their own mapped inside
// this block (sim/external_interrupts.h).
#pragma once

#include <cstdint>

#include "sim/bus.h"
#include "sim/clock.h"
#include "sim/device.h"
#include "sim/state.h"

namespace sim {

class Scb : public Device {
 public:
  // Register offsets.
  static constexpr uint32_t MAMCR = 0x000;
  static constexpr uint32_t MAMTIM = 0x004;
  static constexpr uint32_t MEMMAP = 0x040;
  static constexpr uint32_t PLLCON = 0x080;
  static constexpr uint32_t PLLCFG = 0x084;
  static constexpr uint32_t PLLSTAT = 0x088;
  static constexpr uint32_t PLLFEED = 0x08C;
  static constexpr uint32_t VPBDIV = 0x100;

  // PLLCON bits.
  static constexpr uint8_t PLLCON_PLLE = 0x01;
  static constexpr uint8_t PLLCON_PLLC = 0x02;
  // PLLCFG fields.
  static constexpr uint8_t PLLCFG_MSEL = 0x1F;
  static constexpr uint8_t PLLCFG_PSEL = 0x60;
  // PLLSTAT bits.
  static constexpr uint16_t PLLSTAT_PLLE = 0x0100;
  static constexpr uint16_t PLLSTAT_PLLC = 0x0200;
  static constexpr uint16_t PLLSTAT_PLOCK = 0x0400;

  static constexpr uint8_t kFeedFirst = 0xAA;
  static constexpr uint8_t kFeedSecond = 0x55;
  // Time from enabling the PLL to PLOCK (a model choice; the chip needs some 100 us).
  static constexpr Picos kLockTime = 100 * kPicosPerMicro;

  explicit Scb(Clock& clock);
  ~Scb() override;
  Scb(const Scb&) = delete;
  Scb& operator=(const Scb&) = delete;

  const char* name() const override { return "SCB"; }
  bool read(uint32_t offset, unsigned size, uint32_t& value) override;
  bool write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;
  // Saves or loads the model's state (sim/state.h), its pending event included.
  void visit_state(StateVisitor& v);
  const char* register_name(uint32_t offset, bool is_write) const override;

  // Every access on the bus, after it was carried out: any access between the two
  // feed writes spoils the feed.
  void observe_bus_access(const BusAccess& access);
  // Holds while observe_bus_access has something to do (a feed is under way): the
  // board's bus calls it only then.
  const bool* watching_bus() const { return &watching_bus_; }

  // State in effect, for tests and traces.
  uint8_t pllcon_active() const { return pllcon_active_; }
  uint8_t pllcfg_active() const { return pllcfg_active_; }
  bool locked() const { return locked_; }
  bool connected() const;
  unsigned multiplier() const { return (pllcfg_active_ & PLLCFG_MSEL) + 1u; }
  uint8_t mamcr() const { return mamcr_; }
  uint8_t mamtim() const { return mamtim_; }
  uint8_t memmap() const { return memmap_; }
  uint8_t vpbdiv() const { return vpbdiv_; }
  uint64_t feeds() const { return feeds_; }

 private:
  enum class Feed { kIdle, kArmed };

  void write_feed(uint8_t value);
  void apply_feed();
  void start_lock();
  void update_cclk();
  void spoil_feed() {
    feed_ = Feed::kIdle;
    update_watch();
  }
  void update_watch() { watching_bus_ = feed_ != Feed::kIdle || armed_by_last_access_; }
  uint16_t pllstat() const;

  Clock& clock_;
  uint8_t mamcr_ = 0;
  uint8_t mamtim_ = 0x07;
  uint8_t memmap_ = 0;
  uint8_t pllcon_ = 0, pllcon_active_ = 0;
  uint8_t pllcfg_ = 0, pllcfg_active_ = 0;
  uint8_t vpbdiv_ = 0;
  bool locked_ = false;
  Clock::EventId lock_event_ = 0;
  Feed feed_ = Feed::kIdle;
  bool armed_by_last_access_ = false;  // the 0xAA write itself is not a spoiling access
  bool watching_bus_ = false;          // follows feed_ and armed_by_last_access_
  uint64_t feeds_ = 0;
};

}  // namespace sim
