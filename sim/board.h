// The emulated board: the peripherals of the LPC214x that the firmware uses, mapped on
// one bus, and the devices wired to their pins, as the board's schematic connects them:
//
//   P0.18, P0.19, P0.20  status LEDs 0, 1, 2 (lit when low)
//   P0.21                GPS receiver power (on when high)
//   P0.13                cell module power pulse
//   P1.22, P0.16         serial multiplexer select bits 0 and 1 (routes UART1)
//   P1.17                accelerometer range (low 1.5 g, high 6 g)
//   AD0.1, AD0.2, AD0.3  accelerometer z, y, x
//   P0.7                 SD card select (output) and presence (input, high = card)
//   SPI0                 SD card in SPI mode
//
// Interrupt requests go to the VIC as the chip wires them (sim/vic.h lists the sources):
// the watchdog, Timer0 and Timer1, UART0 and UART1, EINT0..3. The pins of the timers'
// match outputs and capture inputs and of EINT0..3 follow the pin connect block (the
// table in sim/board.cpp).
//
// Plain C++: no CPU inside. The ARM core (emu/) or the host register seam drive it.
#pragma once

#include "sim/accelerometer.h"
#include "sim/adc.h"
#include "sim/bus.h"
#include "sim/cell_module.h"
#include "sim/clock.h"
#include "sim/external_interrupts.h"
#include "sim/gpio.h"
#include "sim/gps_receiver.h"
#include "sim/input_log.h"
#include "sim/pin_connect.h"
#include "sim/scb.h"
#include "sim/sd_card.h"
#include "sim/serial_mux.h"
#include "sim/serial_port.h"
#include "sim/spi0.h"
#include "sim/state.h"
#include "sim/timer.h"
#include "sim/uart.h"
#include "sim/vic.h"
#include "sim/watchdog.h"

namespace sim {

// Base addresses of the peripheral blocks on the bus.
inline constexpr uint32_t kWatchdogBase = 0xE0000000;
inline constexpr uint32_t kTimer0Base = 0xE0004000;
inline constexpr uint32_t kTimer1Base = 0xE0008000;
inline constexpr uint32_t kUart0Base = 0xE000C000;
inline constexpr uint32_t kUart1Base = 0xE0010000;
inline constexpr uint32_t kSpi0Base = 0xE0020000;
inline constexpr uint32_t kGpioBase = 0xE0028000;
inline constexpr uint32_t kPinConnectBase = 0xE002C000;
inline constexpr uint32_t kAdc0Base = 0xE0034000;
inline constexpr uint32_t kScbBase = 0xE01FC000;
inline constexpr uint32_t kVicBase = 0xFFFFF000;
inline constexpr uint32_t kBlockSize = 0x4000;  // each APB peripheral block is 16 KiB
inline constexpr uint32_t kVicSize = 0x1000;

// The SD card's chip select and presence line.
inline constexpr unsigned kCardSelectPort = 0;
inline constexpr unsigned kCardSelectLine = 7;  // P0.7

class Board {
 public:
  Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Every model back to its reset state (time keeps running).
  void reset();

  // Saves or loads the state of the whole board: the clock first (a load drops its
  // events), then every model, which puts its own events back. Between CPU runs only.
  // What the front end attached (listeners, sinks, the card's image file) stays.
  void visit_state(StateVisitor& v);

  Clock clock;
  Bus bus;
  Scb scb{clock};  // PLL, MAM, VPB divider
  PinConnect pins;
  Uart uart0{clock, 0};  // console on P0.0/P0.1
  Uart uart1{clock, 1};  // through the serial multiplexer on P0.8/P0.9
  Gpio gpio{clock};
  Spi0 spi0{clock};
  SdCard card{clock};  // on SPI0, select and presence on P0.7
  Vic vic;
  Watchdog watchdog{clock};
  Timer timer0{clock, 0};
  Timer timer1{clock, 1};
  ExternalInterrupts eint;  // in the system control block's range
  Adc adc0{clock};
  Accelerometer accel{gpio, adc0};  // z, y, x on AD0.1 to AD0.3, range on P1.17
  SerialMux mux{gpio};              // UART1 to one of the four below (P1.22, P0.16)
  GpsReceiver gps{clock, gpio};     // channel 0, power on P0.21
  CellModule cell{clock, gpio};     // channel 1, power pulse on P0.13
  SerialPort bt{clock, "bt"};       // channel 2, Bluetooth port
  SerialPort aux{clock, "aux"};     // channel 3, auxiliary port
  InputLog inputs{clock};           // what the outside world sent, and when

 private:
  void wire_card();
  void wire_serial_mux();
  void wire_interrupts();
  // Connects the pins of the timers' and EINT's functions as PINSEL selects them.
  void route_pins();
  bool routing_ = false;
};

}  // namespace sim
