// Accelerometer readout through ADC0, its range select line and the serial multiplexer.
#include "board/sensors.h"

#include "board/menu.h"
#include "platform/lpc214x.h"
#include "platform/pins.h"

namespace board {

int x_sense = 0;
int y_sense = 0;
int z_sense = 0;

namespace {

// SEL = one input, CLKDIV = 0xFF (PCLK / 256), BURST = 0, CLKS = 0 (11 clocks,
// 10 bits), PDN = 1 (powered), START = 0.
constexpr unsigned kAdcAxisZ = 0x0020FF02;  // AD0.1
constexpr unsigned kAdcAxisY = 0x0020FF04;  // AD0.2
constexpr unsigned kAdcAxisX = 0x0020FF08;  // AD0.3
constexpr unsigned kAdcStartNow = 0x01000000;
constexpr unsigned kAdcDone = 0x80000000;
constexpr unsigned kAdcResult = 0x0000FFC0;

// One software-started conversion of the input that `control` selects; the converter
// is powered down again afterwards. Writing AD0CR clears DONE, so the poll waits for
// this conversion's own result.
int convert(unsigned control) {
  AD0CR = control;
  AD0CR |= kAdcStartNow;
  int temp;
  do {
    temp = static_cast<int>(AD0GDR.read());
  } while (!(static_cast<unsigned>(temp) & kAdcDone));
  temp = temp & static_cast<int>(kAdcResult);
  const int reading = temp / 64;
  AD0CR = 0;
  return reading;
}

}  // namespace

void get_adc() {
  z_sense = convert(kAdcAxisZ);
  y_sense = convert(kAdcAxisY);
  x_sense = convert(kAdcAxisX);
}

void set_sense() {
  if (sense == 0) {
    IO1CLR = pins::p1::kAccelRange;
  } else if (sense == 1) {
    IO1SET = pins::p1::kAccelRange;
  }
}

void set_mux() {
  if (channel > 3) return;  // not a channel: both select lines keep their levels
  if (channel & 1) {
    IO1SET = pins::p1::kMuxSelectBit0;
  } else {
    IO1CLR = pins::p1::kMuxSelectBit0;
  }
  if (channel & 2) {
    IO0SET = pins::p0::kMuxSelectBit1;
  } else {
    IO0CLR = pins::p0::kMuxSelectBit1;
  }
}

}  // namespace board
