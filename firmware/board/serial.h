// The two serial ports, both polled (no UART interrupt is used): UART0 is the console,
// UART1 reaches the device that the serial multiplexer selects (board/sensors.h).
#pragma once

namespace board {

// The UART that put_char, and so rprintf, writes to: 0 for UART0, 1 for UART1. Any other
// value makes put_char drop its bytes without touching a register. Nothing in this
// firmware changes it (output stays on the console); it is there so that application
// code can send its output to the device on UART1 instead.
extern char port;

// Sets the port up for 8 data bits, no parity, 1 stop bit, FIFOs on. The rates the
// divisor table knows are the eight standard ones from 1200 to 115200 (for a 48 MHz
// peripheral clock); any other rate writes no divisor, so the port goes on at the rate
// it had.
void setup_uart0(int baud);
void setup_uart1(int baud);

// Waits until the selected port can take a byte, then sends `c`, unchanged.
void put_char(char c);
// Blocks until UART0 has received a byte and returns it, whatever `port` holds. Nothing
// is echoed.
char getc();

}  // namespace board
