#include "sim/board.h"

namespace sim {

Board::Board() {
  bus.map(kGpioBase, kBlockSize, gpio);
  bus.map(kSpi0Base, kBlockSize, spi0);
  spi0.attach(&card);
}

void Board::reset() {
  gpio.reset();
  spi0.reset();
}

}  // namespace sim
