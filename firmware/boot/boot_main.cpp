// The boot loader: at reset it updates the application image from the card when the
// card's first partition holds an update file, and starts the image at 0x10000 when a
// valid one is there. Otherwise it says so on UART0 and waits.
//
// A normal boot prints nothing: the card is probed with the storage library's
// diagnostics silenced, and the chip is handed to the image with every register the boot
// loader set back at its reset value, so the image starts as it would from a reset.
// Only the boot loader's own lines (an update, a refused file, no image) reach UART0.
#include <cstdint>

#include "board/board.h"
#include "board/serial.h"
#include "boot/boot.h"
#include "console/rprintf.h"
#include "platform/lpc214x.h"

namespace {

constexpr int kConsoleBaud = 115200;
constexpr uint8_t kLsrTransmitterEmpty = 0x40;  // U0LSR.TEMT: nothing left to send
constexpr uint8_t kMamFullyEnabled = 0x02;
constexpr uint8_t kMamFetchCycles = 0x04;
constexpr uint8_t kVpbSameAsCpu = 0x01;
constexpr uint32_t kPinsel0Uart0 = 0x00000005;  // TXD0, RXD0 on P0.0, P0.1

// Reset values of what the boot loader changes, for the hand-over.
constexpr uint8_t kMamtimReset = 0x07;
constexpr uint8_t kUartDllReset = 0x01;
constexpr uint8_t kLcrDivisorLatch = 0x80;
constexpr uint8_t kFcrResetFifos = 0x06;

void clock_up() {
  board::start_pll();
  MAMCR = kMamFullyEnabled;
  MAMTIM = kMamFetchCycles;
  VPBDIV = kVpbSameAsCpu;
}

void console_up() {
  PINSEL0 = kPinsel0Uart0;
  board::setup_uart0(kConsoleBaud);
  rprintf_devopen(boot::console_putc);
}

// Puts back the reset values of every register the boot loader wrote, the PLL last.
void hand_back_chip() {
  while (!(U0LSR & kLsrTransmitterEmpty)) {
  }
  U0FCR = kFcrResetFifos;
  U0FCR = 0;
  U0LCR = kLcrDivisorLatch;
  U0DLL = kUartDllReset;
  U0DLM = 0;
  U0LCR = 0;
  boot::release_card();
  PINSEL0 = 0;
  IO0DIR = 0;
  VPBDIV = 0;
  MAMCR = 0;
  MAMTIM = kMamtimReset;
  PLLCON = 0;
  board::feed();
  PLLCFG = 0;
  board::feed();
}

}  // namespace

int boot::console_putc(int c) {
  board::put_char(static_cast<char>(c));
  return c;
}

extern "C" void boot_main() {
  clock_up();
  console_up();
  boot::update_from_card();
  if (!boot::image_valid()) {
    rprintf("boot: no valid image at 0x00010000; waiting\n");
    for (;;) {
    }
  }
  hand_back_chip();
}
