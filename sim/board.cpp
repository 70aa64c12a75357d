#include "sim/board.h"

namespace sim {

Board::Board() {
  bus.map(kGpioBase, kBlockSize, gpio);
  bus.map(kSpi0Base, kBlockSize, spi0);
  spi0.attach(&card);
  bus.map(kVicBase, kVicSize, vic);
}

void Board::reset() {
  gpio.reset();
  spi0.reset();
  vic.reset();
}

}  // namespace sim
