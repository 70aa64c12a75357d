#include "sim/board.h"

namespace sim {

Board::Board() {
  bus.map(kGpioBase, kBlockSize, gpio);
}

void Board::reset() {
  gpio.reset();
}

}  // namespace sim
