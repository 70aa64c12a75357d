#include "seam/board_seam.h"

namespace tools {

BoardSeam::BoardSeam(sim::Board& board) : board_(board), previous_(platform::attached_host_bus()) {
  platform::attach_host_bus(this);
}

BoardSeam::~BoardSeam() { platform::attach_host_bus(previous_); }

uint32_t BoardSeam::load(uint32_t address, unsigned size) {
  ++accesses_;
  board_.clock.advance_cycles(kCyclesPerAccess);
  return board_.bus.read(address, size);
}

void BoardSeam::store(uint32_t address, uint32_t value, unsigned size) {
  ++accesses_;
  board_.clock.advance_cycles(kCyclesPerAccess);
  board_.bus.write(address, value, size);
}

}  // namespace tools
