// SD card driver, transport: bytes over SPI0, command frames and their responses, the
// bounded waits for data tokens and for the end of a write.
#include "platform/lpc214x.h"
#include "platform/pins.h"
#include "storage/sd_raw_internal.h"

namespace sd_raw {

namespace {

constexpr uint8_t kSpiF = 0x80;       // S0SPSR: transfer complete
constexpr uint8_t kCrcGoIdle = 0x95;  // CRC7 and end bit of CMD0 with argument 0
constexpr uint8_t kCrcIgnored = 0xFF;
constexpr uint8_t kDataResponseMask = 0x1F;
constexpr uint8_t kDataAccepted = 0x05;
constexpr unsigned kResponseTries = 10;
// The data-response token follows the block's CRC at once; a few bytes of slack.
constexpr uint32_t kDataResponseBytes = 8;

// A data error token is 0000xxxx with at least one error bit set.
bool is_data_error_token(uint8_t b) { return b != 0 && (b & 0xF0) == 0; }

}  // namespace

void send_byte(uint8_t b) {
  S0SPDR = b;
  while (!(S0SPSR & kSpiF)) {
  }
}

uint8_t rec_byte() {
  S0SPDR = 0xFF;
  while (!(S0SPSR & kSpiF)) {
  }
  return static_cast<uint8_t>(S0SPDR & 0xFF);
}

void select_card() { IO0CLR = pins::p0::kCardSelect; }
void unselect_card() { IO0SET = pins::p0::kCardSelect; }

uint8_t send_command_r1(uint8_t command, uint32_t arg) {
  rec_byte();  // filler: one byte with MOSI high before the frame
  send_byte(0x40 | command);
  send_byte(static_cast<uint8_t>(arg >> 24));
  send_byte(static_cast<uint8_t>(arg >> 16));
  send_byte(static_cast<uint8_t>(arg >> 8));
  send_byte(static_cast<uint8_t>(arg));
  send_byte(command == kCmdGoIdleState ? kCrcGoIdle : kCrcIgnored);

  uint8_t response = 0xFF;
  for (unsigned i = 0; i < kResponseTries; ++i) {
    response = rec_byte();
    if (response != 0xFF) break;
  }
  return response;
}

bool wait_start_block() {
  for (uint32_t n = 0; n < SD_RAW_READ_TOKEN_BYTES; ++n) {
    const uint8_t b = rec_byte();
    if (b == kStartBlock) return true;
    if (is_data_error_token(b)) return false;
  }
  return false;
}

bool finish_block_write() {
  uint8_t response = 0xFF;
  for (uint32_t n = 0; n < kDataResponseBytes && response == 0xFF; ++n) response = rec_byte();
  const bool accepted = (response & kDataResponseMask) == kDataAccepted;
  if (response == 0xFF) return false;
  for (uint32_t n = 0; n < SD_RAW_WRITE_BUSY_BYTES; ++n) {
    if (rec_byte() == 0xFF) return accepted;
  }
  return false;
}

}  // namespace sd_raw
