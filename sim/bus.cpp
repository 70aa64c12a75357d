/*
 * Turns an absolute address into a device and an offset and hands the access on. read() and
 * write() pass through find(), the user-mode check and the device in that order; a served access
 * goes to the observers, and one that fails at any step goes through fail_read() or fail_write(),
 * which call the fault handler first and the observers second. debug_read() and debug_write()
 * share only the lookup with them. Even const lookups update last_region_, which points into
 * regions_.
 */
#include "sim/bus.h"

#include <cstdio>
#include <stdexcept>

namespace sim {

Bus::Bus() {
  fault_handler_ = [](const BusAccess& a, const std::string& why) {
    std::fprintf(stderr, "bus: %s %u-byte %s at 0x%08X (value 0x%08X)\n", why.c_str(), a.size,
                 a.is_write ? "write" : "read", static_cast<unsigned>(a.address),
                 static_cast<unsigned>(a.value));
  };
}

void Bus::map(uint32_t base, uint32_t size, Device& device, uint32_t first_offset) {
  for (const Region& r : regions_) {
    // The ends need 64 bits: a region of 0x1000 bytes at 0xFFFFF000 ends at 0x100000000, which
    // would wrap to 0 in 32 bits and hide an overlap.
    const uint64_t end = uint64_t(base) + size, r_end = uint64_t(r.base) + r.size;
    if (base < r_end && r.base < end) throw std::logic_error("bus: overlapping regions");
  }
  // With base 0x1800 and first_offset 0x800, address 0x1804 reaches the device as offset 0x804.
  regions_.push_back({base, size, &device, first_offset});
  last_region_ = nullptr;  // the vector may have moved
}

[[gnu::always_inline]] inline const Bus::Region* Bus::find(uint32_t address) const {
  const Region* last = last_region_;
  // Comparing the distance from the base avoids base + size, which overflows for a region that
  // ends at the top of the address space.
  if (last && address >= last->base && address - last->base < last->size) return last;
  for (const Region& r : regions_) {
    if (address >= r.base && address - r.base < r.size) {
      last_region_ = &r;
      return &r;
    }
  }
  return nullptr;
}

// True only says that a region is mapped here; an access may still fault on an offset the device
// does not implement.
bool Bus::claims(uint32_t address) const { return find(address) != nullptr; }

bool Bus::read_changes(uint32_t address) const {
  const Region* r = find(address);
  return r != nullptr && r->device->read_changes(r->offset(address));
}

bool Bus::changes_with_time(uint32_t address) const {
  const Region* r = find(address);
  return r && r->device->changes_with_time(r->offset(address));
}

void Bus::fault(const BusAccess& access, const std::string& why) {
  // Counted before the handler runs, so a handler that throws still leaves the fault counted.
  ++fault_count_;
  if (fault_handler_) fault_handler_(access, why);
}

[[gnu::always_inline]] inline bool Bus::watched() const {
  const Watch* w = observers_.data();
  for (size_t i = 0, n = observers_.size(); i < n; ++i)
    if (w[i].on()) return true;
  return false;
}

void Bus::notify(const BusAccess& access) {
  for (const Watch& w : observers_)
    if (w.on()) w.observer(access);
}

[[gnu::noinline]] void Bus::report(uint32_t address, uint32_t value, unsigned size, bool is_write,
                                   const Device* device) {
  notify(BusAccess{address, value, size, is_write, device});
}

uint32_t Bus::read(uint32_t address, unsigned size) {
  const Region* r = find(address);
  uint32_t value = 0;
  // Refusal is decided before the device is called, so a refused read cannot change the model.
  if (r && refused(*r)) return fail_read(address, size, r, true);
  if (!r || !r->device->read(r->offset(address), size, value)) return fail_read(address, size, r);
  if (watched()) report(address, value, size, false, r->device);
  return value;
}

void Bus::write(uint32_t address, uint32_t value, unsigned size) {
  const Region* r = find(address);
  if (r && refused(*r)) return fail_write(address, value, size, r, true);
  if (!r || !r->device->write(r->offset(address), value, size))
    return fail_write(address, value, size, r);
  if (watched()) report(address, value, size, true, r->device);
}

namespace {
std::string failure(const Device* device, bool refused) {
  // For a device named T the default handler prints "bus: unimplemented T register: 4-byte read
  // at", then the address.
  if (!device) return "unclaimed";
  return std::string(refused ? "user-mode access refused by " : "unimplemented ") + device->name() +
         " register:";
}
}  // namespace

// An access nobody claims reads as 0, whatever the model may have left in the value.
[[gnu::noinline]] uint32_t Bus::fail_read(uint32_t address, unsigned size, const Region* r,
                                          bool refused) {
  const BusAccess access{address, 0, size, false, r ? r->device : nullptr};
  fault(access, failure(access.device, refused));
  notify(access);
  return 0;
}

[[gnu::noinline]] void Bus::fail_write(uint32_t address, uint32_t value, unsigned size,
                                       const Region* r, bool refused) {
  const BusAccess access{address, value, size, true, r ? r->device : nullptr};
  fault(access, failure(access.device, refused));
  notify(access);
}

std::optional<uint32_t> Bus::debug_read(uint32_t address, unsigned size) {
  const Region* r = find(address);
  if (!r) return std::nullopt;
  uint32_t value = 0;
  if (!r->device->read(r->offset(address), size, value)) value = 0;
  return value;
}

bool Bus::debug_write(uint32_t address, uint32_t value, unsigned size) {
  const Region* r = find(address);
  if (!r) return false;
  // The device's answer is dropped on purpose: true means that a block is mapped here, not that
  // the write took effect.
  r->device->write(r->offset(address), value, size);
  return true;
}

const char* Bus::register_name(uint32_t address, bool is_write) const {
  const Region* r = find(address);
  if (!r) return "";
  const char* n = r->device->register_name(r->offset(address), is_write);
  return n ? n : "";
}

}  // namespace sim
