// The application entry: bring up the board, blink the status LEDs, open the console
// and hand it to the test menu, which never returns.
#include "board/board.h"
#include "board/menu.h"
#include "board/serial.h"
#include "console/rprintf.h"

namespace {

constexpr int kBlinkPasses = 5;
constexpr int kBlinkWait = 200000;
constexpr int kConsoleBaud = 115200;
constexpr int kUart1Baud = 115200;

// rprintf's character function: one character in, result unused.
int console_putchar(int c) {
  board::put_char(static_cast<char>(c));
  return c;
}

// An empty counted loop; the counter lives in memory so every iteration executes.
void busy_wait(volatile int& m) {
  m = 0;
  while (m < kBlinkWait) {
    m = m + 1;
  }
}

}  // namespace

int main() {
  int j = 0;
  volatile int m = 0;

  board::Initialize();

  for (j = 0; j < kBlinkPasses; j++) {
    board::stat0_on();
    busy_wait(m);
    board::stat0_off();
    board::stat1_on();
    busy_wait(m);
    board::stat1_off();
    board::stat2_on();
    busy_wait(m);
    board::stat2_off();
  }

  rprintf_devopen(console_putchar);
  board::setup_uart0(kConsoleBaud);
  rprintf("UART0 setup...\r\n");
  board::setup_uart1(kUart1Baud);

  board::config_menu();
  for (;;) {
  }
}
