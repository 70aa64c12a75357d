#include "sim/sd_protocol.h"

#include <cstring>
#include <string>
#include <utility>

namespace sim::sd {

uint8_t crc7(const uint8_t* data, size_t n) {
  uint8_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool in = ((data[i] >> bit) & 1) ^ ((crc >> 6) & 1);
      crc = static_cast<uint8_t>((crc << 1) & 0x7F);
      if (in) crc ^= 0x09;
    }
  }
  return crc;
}

uint16_t crc16(const uint8_t* data, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

void seal(Register& reg) { reg[15] = static_cast<uint8_t>((crc7(reg.data(), 15) << 1) | 1); }

namespace {

// Stores `value` in bits [lsb, lsb + width) of a 128-bit register sent most significant
// byte first.
void set_field(Register& reg, unsigned lsb, unsigned width, uint32_t value) {
  for (unsigned i = 0; i < width; ++i) {
    const unsigned bit = lsb + i;
    const unsigned byte = (127 - bit) / 8;
    const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
    if ((value >> i) & 1) {
      reg[byte] |= mask;
    } else {
      reg[byte] &= static_cast<uint8_t>(~mask);
    }
  }
}

}  // namespace

Register default_cid(uint64_t capacity) {
  // The size in the largest binary unit that divides it, after as much of "SIM" as fits
  // the five characters of the product name.
  std::string size = std::to_string(capacity);
  for (const auto& [shift, unit] : {std::pair{30, 'G'}, std::pair{20, 'M'}, std::pair{10, 'K'}}) {
    if (capacity != 0 && capacity % (uint64_t(1) << shift) == 0) {
      size = std::to_string(capacity >> shift) + unit;
      break;
    }
  }
  const std::string name =
      (std::string("SIM").substr(0, size.size() < 5 ? 5 - size.size() : 0) + size).substr(0, 5);
  Register cid{};
  set_field(cid, 120, 8, 0x02);  // MID
  cid[1] = 'V';                  // OID
  cid[2] = 'B';
  std::memcpy(&cid[3], name.data(), name.size());  // PNM
  set_field(cid, 56, 8, 0x10);                     // PRV 1.0
  set_field(cid, 24, 32, 0x20261222);              // PSN
  set_field(cid, 12, 8, 26);                       // MDT year: 2026
  set_field(cid, 8, 4, 12);                        // MDT month: December
  seal(cid);
  return cid;
}

Register csd_for_capacity(uint64_t bytes) {
  // capacity = (C_SIZE + 1) << e with e = C_SIZE_MULT + 2 + READ_BL_LEN, C_SIZE < 4096,
  // C_SIZE_MULT <= 7, READ_BL_LEN 9 to 11. The smallest unit that expresses the size
  // gives the closest capacity not above it.
  unsigned e = 11;
  while (e < 20 && (bytes >> e) > 4096) ++e;
  uint64_t units = bytes >> e;
  if (units > 4096) units = 4096;
  if (units == 0) units = 1;
  const unsigned read_bl_len = e <= 18 ? 9 : e - 9;
  const unsigned c_size_mult = e - 2 - read_bl_len;

  Register csd{};
  set_field(csd, 126, 2, 0);      // CSD_STRUCTURE 1.0
  set_field(csd, 112, 8, 0x26);   // TAAC 1.5 ms
  set_field(csd, 104, 8, 0x00);   // NSAC
  set_field(csd, 96, 8, 0x32);    // TRAN_SPEED 25 MHz
  set_field(csd, 84, 12, 0x5F5);  // CCC
  set_field(csd, 80, 4, read_bl_len);
  set_field(csd, 79, 1, 1);                                  // READ_BL_PARTIAL
  set_field(csd, 62, 12, static_cast<uint32_t>(units - 1));  // C_SIZE
  set_field(csd, 50, 12, 0xFFF);                             // VDD currents
  set_field(csd, 47, 3, c_size_mult);
  set_field(csd, 46, 1, 1);            // ERASE_BLK_EN
  set_field(csd, 39, 7, 0x7F);         // SECTOR_SIZE
  set_field(csd, 26, 3, 2);            // R2W_FACTOR
  set_field(csd, 22, 4, read_bl_len);  // WRITE_BL_LEN
  seal(csd);
  return csd;
}

}  // namespace sim::sd
