#include "sim/board.h"

namespace sim {

namespace {

// Which peripheral function a code of PINSEL0/1 gives a pin of port 0.
enum class PinRole : uint8_t { kEint, kCapture, kMatch };
struct PinFunction {
  uint8_t line;  // P0.line
  uint8_t code;  // PINSEL code selecting the function
  PinRole role;
  uint8_t unit;     // timer 0 or 1 (EINT: 0)
  uint8_t channel;  // EINTn, CAPunit.n, MATunit.n
};

constexpr PinFunction kPinFunctions[] = {
    // EINT0..3
    {1, 3, PinRole::kEint, 0, 0},
    {16, 1, PinRole::kEint, 0, 0},
    {3, 3, PinRole::kEint, 0, 1},
    {14, 2, PinRole::kEint, 0, 1},
    {7, 3, PinRole::kEint, 0, 2},
    {15, 2, PinRole::kEint, 0, 2},
    {9, 3, PinRole::kEint, 0, 3},
    {20, 3, PinRole::kEint, 0, 3},
    {30, 2, PinRole::kEint, 0, 3},
    // Timer0
    {2, 2, PinRole::kCapture, 0, 0},
    {22, 2, PinRole::kCapture, 0, 0},
    {30, 3, PinRole::kCapture, 0, 0},
    {4, 2, PinRole::kCapture, 0, 1},
    {27, 2, PinRole::kCapture, 0, 1},
    {6, 2, PinRole::kCapture, 0, 2},
    {16, 3, PinRole::kCapture, 0, 2},
    {28, 2, PinRole::kCapture, 0, 2},
    {29, 2, PinRole::kCapture, 0, 3},
    {3, 2, PinRole::kMatch, 0, 0},
    {22, 3, PinRole::kMatch, 0, 0},
    {5, 2, PinRole::kMatch, 0, 1},
    {27, 3, PinRole::kMatch, 0, 1},
    {16, 2, PinRole::kMatch, 0, 2},
    {28, 3, PinRole::kMatch, 0, 2},
    {29, 3, PinRole::kMatch, 0, 3},
    // Timer1
    {10, 2, PinRole::kCapture, 1, 0},
    {11, 2, PinRole::kCapture, 1, 1},
    {17, 1, PinRole::kCapture, 1, 2},
    {19, 3, PinRole::kCapture, 1, 2},
    {18, 1, PinRole::kCapture, 1, 3},
    {21, 3, PinRole::kCapture, 1, 3},
    {12, 2, PinRole::kMatch, 1, 0},
    {13, 2, PinRole::kMatch, 1, 1},
    {17, 3, PinRole::kMatch, 1, 2},
    {19, 1, PinRole::kMatch, 1, 2},
    {18, 3, PinRole::kMatch, 1, 3},
    {20, 1, PinRole::kMatch, 1, 3},
};

}  // namespace

Board::Board() {
  // The external interrupt registers sit inside the system control block's range.
  constexpr uint32_t kEintAt = ExternalInterrupts::kScbOffset;
  constexpr uint32_t kAfterEint = kEintAt + ExternalInterrupts::kSize;
  bus.map(kScbBase, kEintAt, scb);
  bus.map(kScbBase + kEintAt, ExternalInterrupts::kSize, eint);
  bus.map(kScbBase + kAfterEint, kBlockSize - kAfterEint, scb, kAfterEint);
  bus.map(kWatchdogBase, kBlockSize, watchdog);
  bus.map(kTimer0Base, kBlockSize, timer0);
  bus.map(kTimer1Base, kBlockSize, timer1);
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
  wire_interrupts();
}

void Board::wire_interrupts() {
  watchdog.connect_request([this](bool level) { vic.set_source(Vic::kSourceWdt, level); });
  timer0.connect_request([this](bool level) { vic.set_source(Vic::kSourceTimer0, level); });
  timer1.connect_request([this](bool level) { vic.set_source(Vic::kSourceTimer1, level); });
  uart0.connect_request([this](bool level) { vic.set_source(Vic::kSourceUart0, level); });
  uart1.connect_request([this](bool level) { vic.set_source(Vic::kSourceUart1, level); });
  eint.connect_requests(
      [this](unsigned n, bool level) { vic.set_source(Vic::kSourceEint0 + n, level); });
  timer0.connect_match_outputs([this](unsigned, bool) { route_pins(); });
  timer1.connect_match_outputs([this](unsigned, bool) { route_pins(); });
  pins.add_listener([this] { route_pins(); });
  gpio.add_listener([this](const LineChange& change) {
    if (change.port == 0) route_pins();
  });
}

// Inputs without a selected pin rest at their idle level: EINT high (inactive at reset),
// capture low. A match output drives its pin while its function is selected.
void Board::route_pins() {
  if (routing_) return;  // a match output just driven reports its own line change
  routing_ = true;
  uint8_t eint_seen = 0, capture_seen[2] = {0, 0};
  bool eint_level[ExternalInterrupts::kInputs] = {true, true, true, true};
  bool capture_level[2][Timer::kChannels] = {};
  uint32_t match_lines = 0, driven = 0, levels = 0;
  Timer* timers[2] = {&timer0, &timer1};
  for (const PinFunction& f : kPinFunctions) {
    const uint32_t bit = 1u << f.line;
    const bool selected = pins.port0_function(f.line) == f.code;
    const uint8_t channel_bit = static_cast<uint8_t>(1u << f.channel);
    if (f.role == PinRole::kMatch) {
      match_lines |= bit;
      if (!selected) continue;
      driven |= bit;
      if (timers[f.unit]->match_output(f.channel)) levels |= bit;
    } else if (selected && f.role == PinRole::kEint && !(eint_seen & channel_bit)) {
      eint_seen |= channel_bit;
      eint_level[f.channel] = gpio.level(0, f.line);
    } else if (selected && f.role == PinRole::kCapture && !(capture_seen[f.unit] & channel_bit)) {
      capture_seen[f.unit] |= channel_bit;
      capture_level[f.unit][f.channel] = gpio.level(0, f.line);
    }
  }
  for (unsigned line = 0; line < 32; ++line)
    if ((match_lines >> line) & 1u)
      gpio.drive_function(0, line, (driven >> line) & 1u, (levels >> line) & 1u);
  for (unsigned n = 0; n < ExternalInterrupts::kInputs; ++n) eint.set_input(n, eint_level[n]);
  for (unsigned unit = 0; unit < 2; ++unit)
    for (unsigned n = 0; n < Timer::kChannels; ++n)
      timers[unit]->set_capture_input(n, capture_level[unit][n]);
  routing_ = false;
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
  watchdog.reset();
  timer0.reset();
  timer1.reset();
  eint.reset();
  adc0.reset();
  gps.reset();
  cell.reset();
  route_pins();
}

void Board::visit_state(StateVisitor& v) {
  StateSection s(v, "board", 2);
  clock.visit_state(v);
  scb.visit_state(v);
  pins.visit_state(v);
  gpio.visit_state(v);
  uart0.visit_state(v);
  uart1.visit_state(v);
  spi0.visit_state(v);
  card.visit_state(v);
  vic.visit_state(v);
  if (s.version() >= 2) {
    watchdog.visit_state(v);
    timer0.visit_state(v);
    timer1.visit_state(v);
    eint.visit_state(v);
  }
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
