#include "sim/board.h"

namespace sim {

Board::Board() {
  bus.map(kScbBase, kBlockSize, scb);
  bus.add_observer([this](const BusAccess& access) { scb.observe_bus_access(access); },
                   scb.watching_bus());
  bus.map(kPinConnectBase, kBlockSize, pins);
  bus.map(kUart0Base, kBlockSize, uart0);
  bus.map(kUart1Base, kBlockSize, uart1);
  bus.map(kGpioBase, kBlockSize, gpio);
  bus.map(kSpi0Base, kBlockSize, spi0);
  wire_card();
  bus.map(kVicBase, kVicSize, vic);
  bus.map(kAdc0Base, kBlockSize, adc0);
  wire_serial_mux();
}

// The card sits on SPI0. P0.7 is both its chip select and its presence sense: the
// inserted card pulls the line high (its pull-up on CS), which the firmware reads with
// the line an input; driven low as an output, the line selects the card. So the card
// listens whenever the line is low.
void Board::wire_card() {
  spi0.attach(&card);
  gpio.add_listener([this](const LineChange& change) {
    if (change.port == kCardSelectPort && change.line == kCardSelectLine)
      card.set_chip_select(!change.level);
  });
  card.connect_presence(
      [this](bool present) { gpio.drive_input(kCardSelectPort, kCardSelectLine, present); });
  card.set_chip_select(!gpio.level(kCardSelectPort, kCardSelectLine));
}

// UART1's TXD goes into the multiplexer, which hands each frame to the selected device;
// each device transmits into its own multiplexer input, and only the selected one
// reaches UART1's RXD.
void Board::wire_serial_mux() {
  uart1.set_output(&mux);
  mux.set_uart_receiver(&uart1);
  mux.connect_device(0, &gps);
  mux.connect_device(1, &cell);
  mux.connect_device(2, &bt);
  mux.connect_device(3, &aux);
  gps.set_line(&mux.device_line(0));
  cell.set_line(&mux.device_line(1));
  bt.set_line(&mux.device_line(2));
  aux.set_line(&mux.device_line(3));
}

void Board::reset() {
  scb.reset();
  pins.reset();
  uart0.reset();
  uart1.reset();
  gpio.reset();
  spi0.reset();
  vic.reset();
  adc0.reset();
  gps.reset();
  cell.reset();
}

void Board::visit_state(StateVisitor& v) {
  StateSection s(v, "board", 1);
  clock.visit_state(v);
  scb.visit_state(v);
  pins.visit_state(v);
  gpio.visit_state(v);
  uart0.visit_state(v);
  uart1.visit_state(v);
  spi0.visit_state(v);
  card.visit_state(v);
  vic.visit_state(v);
  adc0.visit_state(v);
  accel.visit_state(v);
  mux.visit_state(v);
  gps.visit_state(v);
  cell.visit_state(v);
  bt.visit_state(v);
  aux.visit_state(v);
  inputs.visit_state(v);
}

}  // namespace sim
