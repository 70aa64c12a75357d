// The peripheral bus: decodes an address to the model that owns it.
//
// Accesses of 1, 2 and 4 bytes. An access that no model claims (no block at the
// address, or an offset the block does not implement) is a fault: it is counted and
// handed to the fault handler (stderr by default; tests turn it into a failure), and
// reads as 0. Observers see every access after it is carried out, for traces; one that
// has nothing to do for a while (a log that is paused) says so through a flag, and the
// bus then leaves it out. A block may refuse user-mode accesses (the VIC under
// VICProtection): such an access is not carried out, reads as 0 and is a fault too.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/device.h"

namespace sim {

struct BusAccess {
  uint32_t address;
  uint32_t value;
  unsigned size;
  bool is_write;
  const Device* device;  // nullptr when unclaimed
};

class Bus {
 public:
  using FaultHandler = std::function<void(const BusAccess&, const std::string& why)>;
  using Observer = std::function<void(const BusAccess&)>;

  Bus();

  // Map `device` at [base, base + size), its offsets starting at `first_offset` (a block
  // that sits inside another one's address range). Regions must not overlap.
  void map(uint32_t base, uint32_t size, Device& device, uint32_t first_offset = 0);

  uint32_t read(uint32_t address, unsigned size);
  void write(uint32_t address, uint32_t value, unsigned size);

  // Accesses made by a debugger rather than the firmware: carried out on the model like
  // any other (a read of a receive buffer still takes the byte), but never reported as
  // faults and not shown to the observers. Inside a mapped block, an offset the model
  // does not implement (a write-only register, a gap) reads as 0 and ignores writes, as a
  // probe on the chip would see it; only an address where no block is mapped fails.
  std::optional<uint32_t> debug_read(uint32_t address, unsigned size);
  bool debug_write(uint32_t address, uint32_t value, unsigned size);

  // The manual's name of the register at `address`, or "" when none is known; the
  // string is never freed, so a trace may keep the pointer.
  const char* register_name(uint32_t address, bool is_write) const;

  void set_fault_handler(FaultHandler handler) { fault_handler_ = std::move(handler); }
  // Tells whether the access being made comes from user mode (the CPU's mode bits); asked
  // only for a block that refuses user-mode accesses. None set: every access is privileged.
  void set_user_mode_probe(std::function<bool()> probe) { user_mode_probe_ = std::move(probe); }
  // `observer` sees every access while `*active` holds (always when `active` is null).
  // The flag belongs to the observer and must outlive the bus or the registration.
  void add_observer(Observer observer, const bool* active = nullptr) {
    observers_.push_back({std::move(observer), active});
  }

  uint64_t fault_count() const { return fault_count_; }
  // Whether the register at `address` changes with time alone (Device::changes_with_time).
  bool changes_with_time(uint32_t address) const;
  bool claims(uint32_t address) const;
  // Whether a read at `address` changes the model that owns it (Device::read_changes);
  // false where no model is mapped.
  bool read_changes(uint32_t address) const;

 private:
  struct Region {
    uint32_t base;
    uint32_t size;
    Device* device;
    uint32_t first_offset;
    uint32_t offset(uint32_t address) const { return address - base + first_offset; }
  };
  struct Watch {
    Observer observer;
    const bool* active;
    bool on() const { return active == nullptr || *active; }
  };
  const Region* find(uint32_t address) const;
  // The rare paths, out of line, so that an access the model serves and nobody watches
  // builds no BusAccess, no message and no observer call.
  uint32_t fail_read(uint32_t address, unsigned size, const Region* r, bool refused = false);
  void fail_write(uint32_t address, uint32_t value, unsigned size, const Region* r,
                  bool refused = false);
  void fault(const BusAccess& access, const std::string& why);
  bool watched() const;
  void notify(const BusAccess& access);
  void report(uint32_t address, uint32_t value, unsigned size, bool is_write, const Device* device);

  std::vector<Region> regions_;
  // Where the last access went: the next one likely goes there too.
  mutable const Region* last_region_ = nullptr;
  bool refused(const Region& r) const {
    return r.device->refuses_user_access() && user_mode_probe_ && user_mode_probe_();
  }
  FaultHandler fault_handler_;
  std::function<bool()> user_mode_probe_;
  std::vector<Watch> observers_;
  uint64_t fault_count_ = 0;
};

}  // namespace sim
