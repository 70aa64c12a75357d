// The bench test menu on the console, and the settings it shows. Each setting is a
// global beside the board line or register it stands for: a key changes both together,
// and every menu line that shows a setting ends with its current value, so the console
// always tells the state of the board's switches. The settings are globals because
// set_sense and set_mux (board/sensors.h) read them, and so that a debugger can show
// them by name.
#pragma once

namespace board {

// The accelerometer's range: set_sense drives the range select from it, 0 for 1.5 g and
// 1 for 6 g. Key '2' steps it.
extern unsigned char sense;
// Which device the serial multiplexer connects to UART1: set_mux drives the two select
// lines from it (0 GPS receiver, 1 cell module, 2 Bluetooth port, 3 auxiliary port).
// Key '3' steps it.
extern unsigned char channel;
// Where UART1's rate stands in the menu's cycle 4800, 9600, 19200, 38400, 57600, 115200
// (index 0 to 5). It starts at 6, past the end: the menu shows that as 115200, which is
// the rate start-up gave UART1, and the first press of '5' wraps it to 4800.
extern unsigned char temp_baud;
// Whether the EM-408 GPS receiver's supply line is on (1) or off (0). Key '6' toggles it.
extern unsigned char EM_408_power;

// Prints the menu, runs the chosen test, for ever.
[[noreturn]] void config_menu();

// One pass of the menu: print it, wait for one key on the console, run that test.
// config_menu lights the LEDs once and repeats this for ever.
void menu_step();

}  // namespace board
