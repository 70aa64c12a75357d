// Board bring-up: clock plan, memory accelerator, pin functions, GPIO directions and
// start-up levels; and the three status LEDs.
#include <cstdint>

#include "board/board.h"
#include "platform/lpc214x.h"
#include "platform/pins.h"

namespace board {

namespace {

// PLL: MSEL = 3 (M = 4), PSEL = 1 (P = 2): 12 MHz x 4 = 48 MHz, CCO at 192 MHz.
constexpr uint8_t kPllConfig = 0x23;
constexpr uint8_t kPllEnable = 0x01;
constexpr uint8_t kPllEnableConnect = 0x03;
constexpr uint16_t kPllLocked = 0x0400;  // PLLSTAT.PLOCK
constexpr uint8_t kMamFullyEnabled = 0x02;
constexpr uint8_t kMamFetchCycles = 0x04;
constexpr uint8_t kVpbSameAsCpu = 0x01;

// TXD0/RXD0 on P0.0/P0.1, TXD1/RXD1 on P0.8/P0.9, then SCK0/MISO0/MOSI0 on P0.4-P0.6.
constexpr uint32_t kPinsel0Uarts = 0x00050005;
constexpr uint32_t kPinsel0Spi0 = 0x00001500;
// AD0.1 to AD0.3 on P0.28 to P0.30.
constexpr uint32_t kPinsel1Adc = 0x15000000;

}  // namespace

void feed() {
  PLLFEED = 0xAA;
  PLLFEED = 0x55;
}

// The PLL is configured and enabled, and connected only once it has locked; each
// change takes effect through the feed sequence.
void start_pll() {
  PLLCFG = kPllConfig;
  feed();
  PLLCON = kPllEnable;
  feed();
  while (!(PLLSTAT & kPllLocked)) {
  }
  PLLCON = kPllEnableConnect;
  feed();
}

void Initialize() {
  start_pll();

  // Memory accelerator fully on, and the peripheral clock equal to the processor clock.
  MAMCR = kMamFullyEnabled;
  MAMTIM = kMamFetchCycles;
  VPBDIV = kVpbSameAsCpu;

  // Pin functions: both UARTs and SPI0 on port 0, the accelerometer inputs on the ADC.
  PINSEL0 = kPinsel0Uarts;
  PINSEL0 |= kPinsel0Spi0;
  PINSEL1 = kPinsel1Adc;

  // Directions. IO0DIR is assigned first, so every other port 0 line is an input.
  IO0DIR = pins::p0::kStatusLeds;
  IO0DIR |= (pins::p0::kMuxSelectBit1 | pins::p0::kCardSelect);
  IO0DIR |= pins::p0::kSpareOutputLow;
  IO0DIR |= pins::p0::kGpsPower;
  IO0DIR |= pins::p0::kCellPowerPulse;
  IO0DIR |= pins::p0::kSpareOutputHigh;
  IO1DIR |= pins::p1::kAccelRange;
  IO1DIR |= pins::p1::kMuxSelectBit0;
  IO1DIR |= pins::p1::kSpareOutputLow;

  // Start-up levels: LEDs dark, GPS receiver off, multiplexer on channel 0.
  IO0SET = pins::p0::kStatusLeds;
  IO0SET = pins::p0::kSpareOutputHigh;
  IO0CLR = pins::p0::kSpareLatch;
  IO0CLR = pins::p0::kMuxSelectBit1;
  IO0CLR = pins::p0::kSpareOutputLow;
  IO0CLR = pins::p0::kGpsPower;
  IO1CLR = pins::p1::kMuxSelectBit0;
  IO1CLR = pins::p1::kSpareOutputLow;
  IO1CLR = pins::p1::kSpareLatch;
}

// The LEDs are lit when their line is low. Each operation is one write to a set or
// clear register, so no other line changes.
void stat0_on() { IO0CLR = pins::p0::kStatusLed0; }
void stat0_off() { IO0SET = pins::p0::kStatusLed0; }
void stat1_on() { IO0CLR = pins::p0::kStatusLed1; }
void stat1_off() { IO0SET = pins::p0::kStatusLed1; }
void stat2_on() { IO0CLR = pins::p0::kStatusLed2; }
void stat2_off() { IO0SET = pins::p0::kStatusLed2; }

}  // namespace board
