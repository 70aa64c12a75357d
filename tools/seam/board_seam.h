// Runs the firmware's host build against a board model: every register access of the
// firmware becomes an access on the board's bus. No CPU runs on the host, so each
// access first advances the board's clock by a fixed number of processor cycles; a
// polling loop therefore ends as it would on the chip (a UART frame, an ADC
// conversion, a PLL lock take their emulated time).
#pragma once

#include <cstdint>

#include "platform/host_seam.h"
#include "sim/board.h"

namespace tools {

class BoardSeam : public platform::HostBus {
 public:
  static constexpr uint64_t kCyclesPerAccess = 4;

  // Attaches itself to the seam; detaches in the destructor.
  explicit BoardSeam(sim::Board& board);
  ~BoardSeam() override;
  BoardSeam(const BoardSeam&) = delete;
  BoardSeam& operator=(const BoardSeam&) = delete;

  uint32_t load(uint32_t address, unsigned size) override;
  void store(uint32_t address, uint32_t value, unsigned size) override;

  uint64_t accesses() const { return accesses_; }

 private:
  sim::Board& board_;
  platform::HostBus* previous_;
  uint64_t accesses_ = 0;
};

}  // namespace tools
