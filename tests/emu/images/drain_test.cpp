// Test image for polling loops whose reads change the device: the console UART is set
// up as the firmware sets it up, a prompt goes out, and once the first key has come and
// the rest of the line has had time to arrive, the receive FIFO is drained with
// `while (U0LSR & RDR) (void)U0RBR.read();`. Equal bytes in the FIFO make every pass of the
// drain read the same values with the same registers; only the FIFO shrinks. Then a
// second prompt, and a wait for a key that never comes.
//
// `drained` counts the drains done, for the test to compare.
#include <cstdint>

#include "board/board.h"
#include "board/serial.h"
#include "platform/lpc214x.h"

extern "C" {
volatile uint32_t drained;
}

namespace {

constexpr uint8_t kLsrRdr = 0x01;
constexpr uint8_t kLsrThre = 0x20;
// Long enough for a line of keys at 115200 baud to arrive after its first byte.
constexpr int kSettlePasses = 20000;

void prompt(char c) {
  while (!(U0LSR & kLsrThre)) {
  }
  U0THR = static_cast<uint8_t>(c);
}

void wait_for_key() {
  while (!(U0LSR & kLsrRdr)) {
  }
}

}  // namespace

int main() {
  board::Initialize();
  board::setup_uart0(115200);
  prompt('>');
  wait_for_key();
  volatile int m = 0;
  while (m < kSettlePasses) {
    m = m + 1;
  }
  while (U0LSR & kLsrRdr) (void)U0RBR.read();
  drained = drained + 1;
  prompt('.');
  wait_for_key();
  return 0;
}
