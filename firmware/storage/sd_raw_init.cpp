// SD card driver, start-up: presence, power-down, and the sequence that brings a card
// from power-up to block transfers.
#include "console/rprintf.h"
#include "platform/lpc214x.h"
#include "platform/pins.h"
#include "storage/sd_raw_internal.h"

using namespace sd_raw;

namespace {

constexpr uint32_t kPinselMosi = 0x1000;  // P0.6 = MOSI0
constexpr uint32_t kPinselMiso = 0x400;   // P0.5 = MISO0
constexpr uint32_t kPinselSck = 0x100;    // P0.4 = SCK0
constexpr uint32_t kPinselSpiOff = 0xFFFFEAFF;
constexpr uint32_t kP1DirBit7 = 0x80;  // IO1DIR bit 7, cleared by SDoff

constexpr uint8_t kSpiClockSlow = 0x96;                // PCLK / 150 during start-up
constexpr uint8_t kSpiClockFast = SD_RAW_SPI_DIVIDER;  // PCLK / 60 for block traffic
constexpr uint16_t kSpiMaster = 0x38;                  // CPHA = 1, CPOL = 1, master, MSB first

}  // namespace

uint8_t sd_raw_available() {
  IO0DIR &= ~pins::p0::kCardSelect;
  volatile uint32_t settle = 0;  // lets the line settle: 100,000 counted iterations
  while (settle <= 99999) settle = settle + 1;
  const bool present = IO0PIN & pins::p0::kCardSelect;
  IO0DIR |= pins::p0::kCardSelect;
  return present ? 1 : 0;
}

uint8_t sd_raw_locked() { return 1; }

// Besides the SPI pins, the power-down clears direction bit 7 of port 1. No pin sits
// behind that bit (port 1 starts at P1.16), so the board sees no change from it.
void SDoff() {
  PINSEL0 &= kPinselSpiOff;
  IO1DIR &= ~kP1DirBit7;
}

uint8_t sd_raw_init() {
  IO0DIR |= pins::p0::kCardSelect;
  PINSEL0 |= kPinselMosi;
  PINSEL0 |= kPinselMiso;
  PINSEL0 |= kPinselSck;
  unselect_card();

  S0SPCCR = kSpiClockSlow;
  S0SPCR = kSpiMaster;

  if (!sd_raw_available()) {
    rprintf("SD RAW NOT AVAILABLE\n\r");
    return 0;
  }
  IO0DIR |= pins::p0::kCardSelect;
  unselect_card();

  for (int i = 0; i < 10; ++i) rec_byte();  // 80 power-up clocks, card deselected

  select_card();
  for (uint16_t i = 0;; ++i) {
    const uint8_t response = send_command_r1(kCmdGoIdleState, 0);
    if (response == kR1Idle) break;
    if (i == 511) {
      rprintf("\n\rresponse: %d\n\r", static_cast<int>(response));
      unselect_card();
      return 0;
    }
  }
  for (uint16_t i = 0;; ++i) {
    const uint8_t response = send_command_r1(kCmdSendOpCond, 0);
    if (!(response & kR1Idle)) break;
    if (i == 0x7FFF) {
      unselect_card();
      rprintf("i = 0x7fff\n\r");
      return 0;
    }
  }
  if (send_command_r1(kCmdSetBlocklen, kBlockSize) != 0) {
    unselect_card();
    rprintf("BLOCK SIZE SET ERR \n\r");
    return 0;
  }
  unselect_card();
  S0SPCCR = kSpiClockFast;

  cache_reset();
  if (!sd_raw_read(0, cache_block(), kBlockSize)) {
    rprintf("sd_raw_read borks\n\r");
    return 0;
  }
  return 1;
}
