// Compute-bound work for the speed benchmark: a bitwise CRC-32 over a buffer in RAM,
// many rounds, no peripheral access in between. The board comes up as the firmware
// brings it up (48 MHz, the MAM fully on); at the end the result goes to the console.
//
// crc_bench() is the whole computation, so that a bare harness on the CPU library can
// run the very same code (tests/bench/raw_unicorn.cpp).
#include <cstdint>

#include "board/board.h"
#include "board/serial.h"
#include "console/rprintf.h"

namespace {

constexpr uint32_t kBufferBytes = 4096;
constexpr uint32_t kRounds = 1000;
constexpr uint32_t kPolynomial = 0xEDB88320;  // CRC-32, reflected

uint8_t buffer[kBufferBytes];

int console_putchar(int c) {
  board::put_char(static_cast<char>(c));
  return c;
}

}  // namespace

extern "C" __attribute__((noinline, used)) uint32_t crc_bench(uint32_t rounds) {
  for (uint32_t i = 0; i < kBufferBytes; ++i) buffer[i] = static_cast<uint8_t>(i * 7 + 1);
  uint32_t crc = 0xFFFFFFFF;
  for (uint32_t round = 0; round < rounds; ++round) {
    for (uint32_t i = 0; i < kBufferBytes; ++i) {
      crc ^= buffer[i];
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ kPolynomial : crc >> 1;
    }
  }
  return ~crc;
}

int main() {
  board::Initialize();
  rprintf_devopen(console_putchar);
  board::setup_uart0(115200);
  const uint32_t crc = crc_bench(kRounds);
  rprintf("crc %x done\r\n", static_cast<unsigned>(crc));
  for (;;) {
  }
}
