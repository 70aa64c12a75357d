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

void Bus::map(uint32_t base, uint32_t size, Device& device) {
  for (const Region& r : regions_) {
    const uint64_t end = uint64_t(base) + size, r_end = uint64_t(r.base) + r.size;
    if (base < r_end && r.base < end) throw std::logic_error("bus: overlapping regions");
  }
  regions_.push_back({base, size, &device});
}

const Bus::Region* Bus::find(uint32_t address) const {
  for (const Region& r : regions_)
    if (address >= r.base && address - r.base < r.size) return &r;
  return nullptr;
}

void Bus::fault(const BusAccess& access, const std::string& why) {
  ++fault_count_;
  if (fault_handler_) fault_handler_(access, why);
}

void Bus::notify(const BusAccess& access) {
  for (auto& o : observers_) o(access);
}

uint32_t Bus::read(uint32_t address, unsigned size) {
  BusAccess access{address, 0, size, false, nullptr};
  const Region* r = find(address);
  if (!r) {
    fault(access, "unclaimed");
  } else {
    access.device = r->device;
    uint32_t value = 0;
    if (r->device->read(address - r->base, size, value)) {
      access.value = value;
    } else {
      fault(access, std::string("unimplemented ") + r->device->name() + " register:");
    }
  }
  notify(access);
  return access.value;
}

void Bus::write(uint32_t address, uint32_t value, unsigned size) {
  BusAccess access{address, value, size, true, nullptr};
  const Region* r = find(address);
  if (!r) {
    fault(access, "unclaimed");
  } else {
    access.device = r->device;
    if (!r->device->write(address - r->base, value, size))
      fault(access, std::string("unimplemented ") + r->device->name() + " register:");
  }
  notify(access);
}

std::optional<uint32_t> Bus::debug_read(uint32_t address, unsigned size) {
  const Region* r = find(address);
  if (!r) return std::nullopt;
  uint32_t value = 0;
  if (!r->device->read(address - r->base, size, value)) value = 0;
  return value;
}

bool Bus::debug_write(uint32_t address, uint32_t value, unsigned size) {
  const Region* r = find(address);
  if (!r) return false;
  r->device->write(address - r->base, value, size);
  return true;
}

std::string Bus::register_name(uint32_t address, bool is_write) const {
  const Region* r = find(address);
  if (!r) return "";
  const char* n = r->device->register_name(address - r->base, is_write);
  return n ? n : "";
}

}  // namespace sim
