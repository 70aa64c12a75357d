// What the test menu shows and does, shared by the host tests of the menu and the
// emulator tests of the real image: the menu text as it reaches the wire, and the
// presses that step each setting round with the board lines that must follow each one
// (UART1 must then run at the rate the menu shows).
#pragma once

#include <string>

namespace menucases {

// The menu's last line as the wire carries it: a wait for it waits for the whole menu.
inline constexpr const char* kMenuEnd = "8) Talk to UART1 (press ^s to exit)\r\r\n";

// The menu as the wire carries it: rprintf sends CR before every LF, so every "\r\n" of
// the text leaves as CR CR LF.
inline std::string menu_text(const std::string& sense, const std::string& channel,
                             const std::string& baud, const std::string& power) {
  const std::string text =
      "\r\nVarnok Board V3 Test Code\r\n"
      "========================================\r\n"
      "1) Accelerometer/ADC\r\n"
      "2) Toggle accelerometer sensitivity, currently " +
      sense +
      "\r\n"
      "3) Toggle Mux Channel, currently " +
      channel +
      "\r\n"
      "4) Initialize SD card\r\n"
      "5) Toggle UART1 baud rate, currently " +
      baud +
      "\r\n"
      "6) Toggle EM-408 power, currently " +
      power +
      "\r\n"
      "7) Send power pulse to the cell module\r\n"
      "8) Talk to UART1 (press ^s to exit)\r\n";
  std::string wire;
  for (char c : text) {
    if (c == '\n') wire += '\r';
    wire += c;
  }
  return wire;
}

struct Press {
  char key;
  const char* sense;  // the menu's values after the press
  const char* channel;
  const char* baud;
  const char* power;
  bool p117, p122, p016, p021;  // sensitivity, mux bit 0, mux bit 1, GPS power
};

// From the start values: '2' twice, '3' four times, '5' six times and '6' twice bring
// every setting round.
inline constexpr Press kPresses[] = {
    {'2', "6g", "GPS", "115200", "off", true, false, false, false},
    {'2', "1.5g", "GPS", "115200", "off", false, false, false, false},
    {'3', "1.5g", "cell", "115200", "off", false, true, false, false},
    {'3', "1.5g", "Bluetooth port", "115200", "off", false, false, true, false},
    {'3', "1.5g", "Aux port", "115200", "off", false, true, true, false},
    {'3', "1.5g", "GPS", "115200", "off", false, false, false, false},
    {'5', "1.5g", "GPS", "4800", "off", false, false, false, false},
    {'5', "1.5g", "GPS", "9600", "off", false, false, false, false},
    {'5', "1.5g", "GPS", "19200", "off", false, false, false, false},
    {'5', "1.5g", "GPS", "38400", "off", false, false, false, false},
    {'5', "1.5g", "GPS", "57600", "off", false, false, false, false},
    {'5', "1.5g", "GPS", "115200", "off", false, false, false, false},
    {'6', "1.5g", "GPS", "115200", "on", false, false, false, true},
    {'6', "1.5g", "GPS", "115200", "off", false, false, false, false},
};

}  // namespace menucases
