// The bench test menu on the console, and the state it shows.
#pragma once

namespace board {

// Accelerometer range: 0 = 1.5 g, 1 = 6 g.
extern unsigned char sense;
// Multiplexer channel: 0 GPS, 1 cell, 2 Bluetooth port, 3 auxiliary port.
extern unsigned char channel;
// UART1 rate index: 0 = 4800 ... 4 = 57600, 5 and above = 115200.
extern unsigned char temp_baud;
// EM-408 GPS receiver power: 0 off, 1 on.
extern unsigned char EM_408_power;

// Prints the menu, runs the chosen test, for ever.
[[noreturn]] void config_menu();

// One pass of the menu: print it, wait for one key on the console, run that test.
// config_menu lights the LEDs once and repeats this for ever.
void menu_step();

}  // namespace board
