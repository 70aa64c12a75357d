// Board bring-up: clock plan, memory accelerator, pin functions, GPIO directions and
// start-up levels; and the three status LEDs.
#include <cstdint>

#include "board/board.h"
#include "platform/lpc214x.h"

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

constexpr uint32_t kLed0 = 0x00040000;  // P0.18
constexpr uint32_t kLed1 = 0x00080000;  // P0.19
constexpr uint32_t kLed2 = 0x00100000;  // P0.20
constexpr uint32_t kLeds = kLed0 | kLed1 | kLed2;

constexpr uint32_t kP0MuxBit1AndCardSelect = 0x00010080;  // P0.16, P0.7
constexpr uint32_t kP0Line15 = 0x00008000;
constexpr uint32_t kP0GpsPower = 0x00200000;   // P0.21
constexpr uint32_t kP0CellPulse = 0x00002000;  // P0.13
constexpr uint32_t kP0Line25 = 0x02000000;
constexpr uint32_t kP0Line17 = 0x00020000;
constexpr uint32_t kP0MuxBit1 = 0x00010000;  // P0.16

constexpr uint32_t kP1Sensitivity = 0x00020000;  // P1.17
constexpr uint32_t kP1MuxBit0 = 0x00400000;      // P1.22
constexpr uint32_t kP1Line21 = 0x00200000;
constexpr uint32_t kP1Line20 = 0x00100000;

}  // namespace

void feed() {
  PLLFEED = 0xAA;
  PLLFEED = 0x55;
}

void Initialize() {
  // 1-4: configure and enable the PLL, wait for lock, then connect it.
  PLLCFG = kPllConfig;
  feed();
  PLLCON = kPllEnable;
  feed();
  while (!(PLLSTAT & kPllLocked)) {
  }
  PLLCON = kPllEnableConnect;
  feed();

  // 5-6: memory accelerator and peripheral clock.
  MAMCR = kMamFullyEnabled;
  MAMTIM = kMamFetchCycles;
  VPBDIV = kVpbSameAsCpu;

  // 7-8: pin functions.
  PINSEL0 = kPinsel0Uarts;
  PINSEL0 |= kPinsel0Spi0;
  PINSEL1 = kPinsel1Adc;

  // 9-10: directions. IO0DIR is assigned first, so every other port 0 line is an input.
  IO0DIR = kLeds;
  IO0DIR |= kP0MuxBit1AndCardSelect;
  IO0DIR |= kP0Line15;
  IO0DIR |= kP0GpsPower;
  IO0DIR |= kP0CellPulse;
  IO0DIR |= kP0Line25;
  IO1DIR |= kP1Sensitivity;
  IO1DIR |= kP1MuxBit0;
  IO1DIR |= kP1Line21;

  // 11-13: start-up levels: LEDs dark, GPS receiver off, multiplexer on channel 0.
  IO0SET = kLeds;
  IO0SET = kP0Line25;
  IO0CLR = kP0Line17;
  IO0CLR = kP0MuxBit1;
  IO0CLR = kP0Line15;
  IO0CLR = kP0GpsPower;
  IO1CLR = kP1MuxBit0;
  IO1CLR = kP1Line21;
  IO1CLR = kP1Line20;
}

// The LEDs are lit when their line is low. Each operation is one write to a set or
// clear register, so no other line changes.
void stat0_on() { IO0CLR = kLed0; }
void stat0_off() { IO0SET = kLed0; }
void stat1_on() { IO0CLR = kLed1; }
void stat1_off() { IO0SET = kLed1; }
void stat2_on() { IO0CLR = kLed2; }
void stat2_off() { IO0SET = kLed2; }

}  // namespace board
