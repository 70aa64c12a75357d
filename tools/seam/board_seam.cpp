#include "seam/board_seam.h"

namespace tools {

BoardSeam::BoardSeam(sim::Board& board) : board_(board), previous_(platform::attached_host_bus()) {
  platform::attach_host_bus(this);
}

BoardSeam::~BoardSeam() { platform::attach_host_bus(previous_); }

// The board is taken once: every use of a member of this (polymorphic) object costs a
// dynamic type check in the sanitized build, and the clock's events could, for all the
// compiler knows, have changed the member in between.
uint32_t BoardSeam::load(uint32_t address, unsigned size) {
  ++accesses_;
  sim::Board& board = board_;
  board.clock.advance_cycles(kCyclesPerAccess);
  return board.bus.read(address, size);
}

void BoardSeam::store(uint32_t address, uint32_t value, unsigned size) {
  ++accesses_;
  sim::Board& board = board_;
  board.clock.advance_cycles(kCyclesPerAccess);
  board.bus.write(address, value, size);
}

}  // namespace tools
