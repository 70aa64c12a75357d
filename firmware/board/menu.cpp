// The bench test menu: eight numbered tests of the board, chosen by one key on the
// console. Every line that shows a setting ends with its current value, so the console
// always shows the state of the board's switches.
#include "board/menu.h"

#include "board/board.h"
#include "board/sensors.h"
#include "board/serial.h"
#include "console/rprintf.h"
#include "platform/lpc214x.h"
#include "platform/pins.h"
#include "storage/sd_raw.h"

namespace board {

// The board after Initialize: multiplexer on the GPS, receiver off, 1.5 g range.
// temp_baud starts one above the last index, which shows as UART1's 115200.
unsigned char sense = 0;
unsigned char channel = 0;
unsigned char temp_baud = 6;
unsigned char EM_408_power = 0;

namespace {

constexpr unsigned char kLsrReceiverReady = 0x01;     // RDR
constexpr unsigned char kLsrTransmitterEmpty = 0x40;  // TEMT
constexpr char kSpace = 0x20;
constexpr char kControlS = 0x13;
constexpr char kTab = 0x09;

constexpr int kCellPulseIterations = 4500000;

void print_menu() {
  rprintf("\r\nVarnok Board V3 Test Code\r\n");
  rprintf("========================================\r\n");
  rprintf("1) Accelerometer/ADC\r\n");
  rprintf("2) Toggle accelerometer sensitivity, currently ");
  if (sense == 0) {
    rprintf("1.5g\r\n");
  } else {
    rprintf("6g\r\n");
  }
  rprintf("3) Toggle Mux Channel, currently ");
  switch (channel) {
    case 0:
      rprintf("GPS\r\n");
      break;
    case 1:
      rprintf("cell\r\n");
      break;
    case 2:
      rprintf("Bluetooth port\r\n");
      break;
    case 3:
      rprintf("Aux port\r\n");
      break;
    default:
      rprintf("not connected\r\n");
      break;
  }
  rprintf("4) Initialize SD card\r\n");
  rprintf("5) Toggle UART1 baud rate, currently ");
  switch (temp_baud) {
    case 0:
      rprintf("4800\r\n");
      break;
    case 1:
      rprintf("9600\r\n");
      break;
    case 2:
      rprintf("19200\r\n");
      break;
    case 3:
      rprintf("38400\r\n");
      break;
    case 4:
      rprintf("57600\r\n");
      break;
    default:
      rprintf("115200\r\n");
      break;
  }
  rprintf("6) Toggle EM-408 power, currently ");
  if (EM_408_power == 0) {
    rprintf("off\r\n");
  } else if (EM_408_power == 1) {
    rprintf("on\r\n");
  }
  rprintf("7) Send power pulse to the cell module\r\n");
  rprintf("8) Talk to UART1 (press ^s to exit)\r\n");
}

// Test 1: readings until a space arrives; any other byte is read and dropped.
void accelerometer_readout(char a) {
  do {
    get_adc();
    rprintf("\r\nx = %d", x_sense);
    put_char(kTab);
    rprintf("y = %d", y_sense);
    put_char(kTab);
    rprintf("z = %d", z_sense);
    if (U0LSR & kLsrReceiverReady) a = static_cast<char>(U0RBR.read());
  } while (a != kSpace);
}

void toggle_sensitivity() {
  sense = static_cast<unsigned char>(sense + 1);
  if (sense > 1) sense = 0;
  set_sense();
}

void toggle_mux_channel() {
  channel = static_cast<unsigned char>(channel + 1);
  if (channel > 3) channel = 0;
  set_mux();
}

void initialize_sd_card() {
  rprintf("\r\n\r\n");
  const int m = sd_raw_init();
  if (m == 1) {
    rprintf("Success\r\n");
  } else if (m == 0) {
    rprintf("Failed\r\n");
  }
}

int uart1_rate(unsigned char index) {
  switch (index) {
    case 0:
      return 4800;
    case 1:
      return 9600;
    case 2:
      return 19200;
    case 3:
      return 38400;
    case 4:
      return 57600;
    default:
      return 115200;
  }
}

void toggle_uart1_rate() {
  temp_baud = static_cast<unsigned char>(temp_baud + 1);
  if (temp_baud > 5) temp_baud = 0;
  setup_uart1(uart1_rate(temp_baud));
}

void toggle_gps_power() {
  EM_408_power ^= 1;
  if (EM_408_power == 0) {
    IO0CLR = pins::p0::kGpsPower;
  } else if (EM_408_power == 1) {
    IO0SET = pins::p0::kGpsPower;
  }
}

void cell_power_pulse() {
  IO0SET = pins::p0::kCellPowerPulse;
  volatile int m = 0;
  while (m < kCellPulseIterations) {
    m = m + 1;
  }
  IO0CLR = pins::p0::kCellPowerPulse;
  rprintf("\r\n...Sent...\r\n");
}

// Test 8: bytes both ways, raw, until control-S comes from the console. UART1 is
// written without waiting; the console side waits until its transmitter is empty.
void uart1_pass_through() {
  for (;;) {
    char q;
    if (U0LSR & kLsrReceiverReady) {
      q = static_cast<char>(U0RBR.read());
      if (q == kControlS) return;
      U1THR = static_cast<unsigned char>(q);
    }
    if (U1LSR & kLsrReceiverReady) {
      q = static_cast<char>(U1RBR.read());
      while (!(U0LSR & kLsrTransmitterEmpty)) {
      }
      U0THR = static_cast<unsigned char>(q);
    }
  }
}

}  // namespace

void menu_step() {
  print_menu();
  const char a = getc();
  switch (a) {
    case '1':
      accelerometer_readout(a);
      break;
    case '2':
      toggle_sensitivity();
      break;
    case '3':
      toggle_mux_channel();
      break;
    case '4':
      initialize_sd_card();
      break;
    case '5':
      toggle_uart1_rate();
      break;
    case '6':
      toggle_gps_power();
      break;
    case '7':
      cell_power_pulse();
      break;
    case '8':
      uart1_pass_through();
      break;
    default:
      break;
  }
}

void config_menu() {
  stat0_on();
  stat1_on();
  stat2_on();
  for (;;) menu_step();
}

}  // namespace board
