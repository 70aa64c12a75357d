// The two serial ports: line set-up from the shared baud table, the byte writer
// put_char (to the port `port` selects) and the blocking console reader getc.
// Everything is polled; the interrupt-enable registers are never written.
#include "board/serial.h"

#include <cstdint>

#include "platform/lpc214x.h"

namespace board {

char port = 0;

namespace {

constexpr uint8_t kLcr8N1DivisorLatch = 0x83;
constexpr uint8_t kLcr8N1 = 0x03;
constexpr uint8_t kFcrFifosOnTrigger1 = 0x01;
constexpr uint8_t kLsrRdr = 0x01;
constexpr uint8_t kLsrThre = 0x20;

struct BaudDivisor {
  int rate;
  uint8_t dlm;
  uint8_t dll;
};

// Divisors for a 48 MHz PCLK (PCLK / (16 x divisor)); 1200 to 4800 are multiples of
// the 9600 divisor, so every rate is its nominal value plus 0.16 %.
constexpr BaudDivisor kBaudTable[] = {
    {1200, 0x09, 0xC0},  {2400, 0x04, 0xE0},  {4800, 0x02, 0x70},  {9600, 0x01, 0x38},
    {19200, 0x00, 0x9C}, {38400, 0x00, 0x4E}, {57600, 0x00, 0x34}, {115200, 0x00, 0x1A},
};

// One routine for both register blocks. A rate outside the table leaves the divisor
// latch as it was; the line format and FIFO set-up are written either way.
template <typename Lcr, typename Dlm, typename Dll, typename Fcr>
void setup_uart(Lcr lcr, Dlm dlm, Dll dll, Fcr fcr, int baud) {
  lcr = kLcr8N1DivisorLatch;
  for (const BaudDivisor& entry : kBaudTable) {
    if (entry.rate == baud) {
      dlm = entry.dlm;
      dll = entry.dll;
      break;
    }
  }
  fcr = kFcrFifosOnTrigger1;
  lcr = kLcr8N1;
}

}  // namespace

void setup_uart0(int baud) { setup_uart(U0LCR, U0DLM, U0DLL, U0FCR, baud); }
void setup_uart1(int baud) { setup_uart(U1LCR, U1DLM, U1DLL, U1FCR, baud); }

void put_char(char c) {
  const auto byte = static_cast<uint8_t>(c);
  if (port == 0) {
    while (!(U0LSR & kLsrThre)) {
    }
    U0THR = byte;
  } else if (port == 1) {
    while (!(U1LSR & kLsrThre)) {
    }
    U1THR = byte;
  }
}

char getc() {
  while (!(U0LSR & kLsrRdr)) {
  }
  return static_cast<char>(U0RBR.read());
}

}  // namespace board
