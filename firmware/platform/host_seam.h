// Host side of the register seam: a test or tool attaches the bus that serves the
// firmware's register accesses. Nothing in board, console or storage code includes this.
#pragma once

#include <cstdint>

namespace platform {

class HostBus {
 public:
  virtual ~HostBus() = default;
  virtual uint32_t load(uint32_t address, unsigned size) = 0;
  virtual void store(uint32_t address, uint32_t value, unsigned size) = 0;
};

// Attach `bus` (or detach with nullptr). A register access with no bus attached is a
// programming error of the test or tool and aborts with a message.
void attach_host_bus(HostBus* bus);
HostBus* attached_host_bus();

}  // namespace platform
