// The two serial ports: UART0 is the console, UART1 goes through the multiplexer.
#pragma once

namespace board {

// Selects the UART that put_char writes: 0 UART0, 1 UART1, anything else none.
extern char port;

// 8N1, FIFOs on, at `baud` if it is one of the supported rates (1200 to 115200);
// any other rate keeps the divisor the port had.
void setup_uart0(int baud);
void setup_uart1(int baud);

// Waits until the selected port can take a byte, then sends `c`.
void put_char(char c);
// Blocks until UART0 has received a byte and returns it. No echo.
char getc();

}  // namespace board
