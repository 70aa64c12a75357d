// SD card driver, card information: the CID and CSD registers decoded.
#include <cstring>

#include "storage/sd_raw_internal.h"

using namespace sd_raw;

namespace {

// Receives one register (16 bytes and the block CRC) after its start-block token.
bool read_register(uint8_t command, uint8_t (&reg)[18]) {
  // Needs the card already selected. Any R1 bit set, the idle bit included, ends the attempt, and
  // so does 0xFF, which stands for no response.
  if (send_command_r1(command, 0) != 0 || !wait_start_block()) return false;
  for (uint8_t& b : reg) b = rec_byte();
  return true;
}

void decode_cid(const uint8_t (&cid)[18], sd_raw_info* info) {
  info->manufacturer = cid[0];
  info->oem[0] = cid[1];
  info->oem[1] = cid[2];
  for (int i = 0; i < 5; ++i) info->product[i] = cid[3 + i];
  info->revision = cid[8];
  // Most significant byte first, ORed into a field that sd_raw_get_info has zeroed.
  for (int i = 9; i <= 12; ++i) info->serial |= static_cast<uint32_t>(cid[i]) << (8 * (12 - i));
  // The year straddles two bytes: 0x01 and 0x46 give 0x10 | 0x4 = 20, with month 6.
  info->manufacturing_year = static_cast<uint8_t>(cid[13] << 4);
  info->manufacturing_year |= cid[14] >> 4;
  info->manufacturing_month = cid[14] & 0x0F;
}

// CSD version 1.0: capacity = (C_SIZE + 1) << (C_SIZE_MULT + 2 + READ_BL_LEN).
void decode_csd(const uint8_t (&csd)[18], sd_raw_info* info) {
  const uint8_t read_bl_len = csd[5] & 0x0F;
  uint16_t c_size = static_cast<uint16_t>((csd[6] & 0x03) << 8);
  c_size = static_cast<uint16_t>((c_size | csd[7]) << 2);
  c_size = static_cast<uint16_t>((c_size | (csd[8] >> 6)) + 1);
  uint8_t c_size_mult = static_cast<uint8_t>((csd[9] & 0x03) << 1);
  c_size_mult = static_cast<uint8_t>(c_size_mult | (csd[10] >> 7));
  // With C_SIZE 4095, C_SIZE_MULT 7 and READ_BL_LEN 9 this is 4096 << 18, or 1 GiB.
  info->capacity = static_cast<uint32_t>(c_size) << (c_size_mult + read_bl_len + 2);

  const uint8_t flags = csd[14];
  info->flag_copy = (flags >> 6) & 1;
  info->flag_write_protect = (flags >> 5) & 1;
  info->flag_write_protect_temp = (flags >> 4) & 1;
  info->format = (flags >> 2) & 3;
}

}  // namespace

uint8_t sd_raw_get_info(sd_raw_info* info) {
  // The presence test turns the select line into an input for a while, so it has to come before
  // select_card.
  if (!info || !sd_raw_available()) return 0;
  std::memset(info, 0, sizeof(*info));

  uint8_t reg[18];
  select_card();
  if (!read_register(kCmdSendCid, reg)) {
    unselect_card();
    return 0;
  }
  decode_cid(reg, info);
  // On failure here info keeps the CID fields but has no capacity or flags.
  if (!read_register(kCmdSendCsd, reg)) {
    unselect_card();
    return 0;
  }
  decode_csd(reg, info);
  unselect_card();
  return 1;
}
