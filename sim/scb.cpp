/*
 * Keeps the system control registers and drives the clock's CCLK and VPB divider from them. PLL
 * settings wait in pllcon_ and pllcfg_ until write_feed() sees a complete feed and apply_feed()
 * copies them to the active pair; a lock event may follow, and update_cclk() then picks the
 * frequency. feed_ and armed_by_last_access_ track the feed, and update_watch() must run after
 * either changes so that the bus knows whether to report accesses.
 */
#include "sim/scb.h"

namespace sim {

Scb::Scb(Clock& clock) : clock_(clock) {}

Scb::~Scb() {
  if (lock_event_) clock_.cancel(lock_event_);
}

void Scb::reset() {
  // A lock event left from before the reset would otherwise set locked_ later on.
  if (lock_event_) clock_.cancel(lock_event_);
  lock_event_ = 0;
  mamcr_ = 0;
  mamtim_ = 0x07;
  memmap_ = 0;
  pllcon_ = pllcon_active_ = 0;
  pllcfg_ = pllcfg_active_ = 0;
  vpbdiv_ = 0;
  locked_ = false;
  feed_ = Feed::kIdle;
  armed_by_last_access_ = false;
  update_watch();
  clock_.set_cclk_hz(Clock::kCrystalHz);
  // Matches vpbdiv_ 0, which stands for CCLK / 4.
  clock_.set_vpb_divider(4);
}

const char* Scb::register_name(uint32_t offset, bool is_write) const {
  (void)is_write;
  switch (offset) {
    case MAMCR:
      return "MAMCR";
    case MAMTIM:
      return "MAMTIM";
    case MEMMAP:
      return "MEMMAP";
    case PLLCON:
      return "PLLCON";
    case PLLCFG:
      return "PLLCFG";
    case PLLSTAT:
      return "PLLSTAT";
    case PLLFEED:
      return "PLLFEED";
    case VPBDIV:
      return "VPBDIV";
    default:
      return nullptr;
  }
}

bool Scb::connected() const {
  return (pllcon_active_ & PLLCON_PLLE) && (pllcon_active_ & PLLCON_PLLC) && locked_;
}

uint16_t Scb::pllstat() const {
  // Built from the active pair, so a PLLCON or PLLCFG write shows here only after a feed.
  uint16_t status = pllcfg_active_ & (PLLCFG_MSEL | PLLCFG_PSEL);
  if (pllcon_active_ & PLLCON_PLLE) status |= PLLSTAT_PLLE;
  if (pllcon_active_ & PLLCON_PLLC) status |= PLLSTAT_PLLC;
  if (locked_) status |= PLLSTAT_PLOCK;
  return status;
}

bool Scb::read(uint32_t offset, unsigned size, uint32_t& value) {
  (void)size;
  if (offset != PLLFEED) spoil_feed();
  switch (offset) {
    case MAMCR:
      value = mamcr_;
      return true;
    case MAMTIM:
      value = mamtim_;
      return true;
    case MEMMAP:
      value = memmap_;
      return true;
    case PLLCON:
      value = pllcon_;
      return true;
    case PLLCFG:
      value = pllcfg_;
      return true;
    case PLLSTAT:
      value = pllstat();
      return true;
    case VPBDIV:
      value = vpbdiv_;
      return true;
    default:
      return false;  // PLLFEED is write-only
  }
}

bool Scb::write(uint32_t offset, uint32_t value, unsigned size) {
  (void)size;
  const uint8_t byte = static_cast<uint8_t>(value);
  // Handled before spoil_feed(), which would otherwise disarm the feed just as its second write
  // arrives.
  if (offset == PLLFEED) {
    write_feed(byte);
    return true;
  }
  spoil_feed();
  switch (offset) {
    case MAMCR:
      mamcr_ = byte & 0x03;
      return true;
    case MAMTIM:
      mamtim_ = byte & 0x07;
      return true;
    case MEMMAP:
      memmap_ = byte & 0x03;
      return true;
    case PLLCON:
      pllcon_ = byte & (PLLCON_PLLE | PLLCON_PLLC);
      return true;
    case PLLCFG:
      pllcfg_ = byte & (PLLCFG_MSEL | PLLCFG_PSEL);
      return true;
    case VPBDIV: {
      static constexpr unsigned kDividers[4] = {4, 1, 2, 0};
      vpbdiv_ = byte & 0x03;
      // Code 3 has divider 0 and skips the call: the register reads back 3 while the clock keeps
      // its division.
      if (kDividers[vpbdiv_]) clock_.set_vpb_divider(kDividers[vpbdiv_]);
      return true;
    }
    case PLLSTAT:
      return true;  // read-only: the write is ignored (see sim/device.h)
    default:
      return false;
  }
}

void Scb::observe_bus_access(const BusAccess& access) {
  (void)access;
  // The bus reports the first feed write after it was carried out, so that report only clears the
  // flag and leaves the feed armed. The next access reported while armed spoils it.
  if (armed_by_last_access_) {
    armed_by_last_access_ = false;
    update_watch();
    return;
  }
  spoil_feed();
}

void Scb::write_feed(uint8_t value) {
  // A repeated first value arms again, so 0xAA, 0xAA, 0x55 still completes.
  if (value == kFeedFirst) {
    feed_ = Feed::kArmed;
    armed_by_last_access_ = true;
    update_watch();
    return;
  }
  // Worked out before feed_ is cleared. Any other value, or 0x55 with no feed armed, just ends the
  // sequence.
  const bool complete = value == kFeedSecond && feed_ == Feed::kArmed;
  feed_ = Feed::kIdle;
  armed_by_last_access_ = false;
  update_watch();
  if (complete) apply_feed();
}

void Scb::apply_feed() {
  ++feeds_;
  // The old enable bit and configuration are taken before the copy, as they decide whether the PLL
  // must lock again.
  const bool was_enabled = pllcon_active_ & PLLCON_PLLE;
  const uint8_t old_cfg = pllcfg_active_;
  pllcon_active_ = pllcon_;
  pllcfg_active_ = pllcfg_;
  const bool enabled = pllcon_active_ & PLLCON_PLLE;
  if (!enabled) {
    if (lock_event_) clock_.cancel(lock_event_);
    lock_event_ = 0;
    locked_ = false;
  } else if (!was_enabled || old_cfg != pllcfg_active_) {
    // Setting only PLLC later does not come here, so the lock is kept. With MSEL 4 and the PLL
    // locked, that feed raises CCLK at once to 12 MHz x 5 = 60 MHz.
    start_lock();
  }
  update_cclk();
}

void Scb::start_lock() {
  locked_ = false;
  // A feed that reconfigures during locking starts the wait afresh, so PLOCK is timed from the
  // latest one.
  if (lock_event_) clock_.cancel(lock_event_);
  lock_event_ = clock_.schedule_in(kLockTime, [this] {
    // The event has fired, so its id is dropped before anything could try to cancel it.
    lock_event_ = 0;
    locked_ = true;
    update_cclk();
  });
}

void Scb::update_cclk() {
  // Runs after start_lock() has cleared locked_, so a reconfigured PLL falls back to the crystal
  // until it locks.
  clock_.set_cclk_hz(connected() ? Clock::kCrystalHz * multiplier() : Clock::kCrystalHz);
}

void Scb::visit_state(StateVisitor& v) {
  // The clock, loaded before, already runs at the CCLK these settings give.
  StateSection s(v, "scb", 1);
  v.field("mamcr", mamcr_);
  v.field("mamtim", mamtim_);
  v.field("memmap", memmap_);
  v.field("pllcon", pllcon_);
  v.field("pllcon_active", pllcon_active_);
  v.field("pllcfg", pllcfg_);
  v.field("pllcfg_active", pllcfg_active_);
  v.field("vpbdiv", vpbdiv_);
  v.field("locked", locked_);
  v.field("feed", feed_);
  v.field("armed_by_last_access", armed_by_last_access_);
  v.field("feeds", feeds_);
  // watching_bus_ is not saved but derived, so it is worked out again from the loaded feed state.
  if (v.loading()) update_watch();
  // Must do the same as the callback in start_lock(), so that a lock pending in a snapshot ends in
  // the same way.
  clock_.visit_event(v, "lock_event", lock_event_, [this] {
    lock_event_ = 0;
    locked_ = true;
    update_cclk();
  });
}

}  // namespace sim
