/*
 * Forwards each host register access to the one bus held in a shared pointer, so a bus must be
 * attached before firmware code touches a register.
 */
#include "platform/host_seam.h"

#include <cstdio>
#include <cstdlib>

#include "platform/mmio.h"

namespace platform {
namespace {
// Borrowed: nothing here deletes it, so detach before the bus is destroyed.
HostBus* g_bus = nullptr;

[[noreturn]] void no_bus(const char* what, uint32_t address) {
  std::fprintf(stderr, "register %s at 0x%08X with no board attached to the seam\n", what,
               static_cast<unsigned>(address));
  std::abort();
}
}  // namespace

void attach_host_bus(HostBus* bus) { g_bus = bus; }
HostBus* attached_host_bus() { return g_bus; }

uint32_t host_load(uint32_t address, unsigned size) {
  if (!g_bus) no_bus("read", address);
  return g_bus->load(address, size);
}

void host_store(uint32_t address, uint32_t value, unsigned size) {
  if (!g_bus) no_bus("write", address);
  g_bus->store(address, value, size);
}

}  // namespace platform
