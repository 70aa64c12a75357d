// Framing of the GDB remote serial protocol: "$" payload "#" two hex checksum digits,
// acknowledged with "+" or rejected with "-". Inside a payload "}" escapes the next byte
// (XOR 0x20); "#", "$", "}" and "*" are always sent escaped. A lone 0x03 outside a packet
// is an interrupt request. Replies are never run-length encoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace debug {

// One thing the decoder found in the byte stream.
struct PacketEvent {
  enum Kind {
    kPacket,     // a well-formed packet; `payload` is unescaped
    kBadPacket,  // checksum mismatch or oversized packet: answer with "-"
    kAck,        // "+"
    kNak,        // "-": resend the last reply
    kInterrupt,  // 0x03 outside a packet
  };
  Kind kind;
  std::string payload;
};

class PacketDecoder {
 public:
  static constexpr size_t kMaxPayload = 0x4000;

  // Feeds received bytes; appends what they complete to `events`.
  void feed(const uint8_t* data, size_t length, std::vector<PacketEvent>& events);
  void feed(std::string_view data, std::vector<PacketEvent>& events) {
    feed(reinterpret_cast<const uint8_t*>(data.data()), data.size(), events);
  }

 private:
  enum class State { kIdle, kPayload, kEscape, kChecksum1, kChecksum2 };
  void finish(std::vector<PacketEvent>& events);

  State state_ = State::kIdle;
  std::string payload_;
  uint8_t sum_ = 0;       // running sum of the bytes as sent (escapes included)
  uint8_t received_ = 0;  // checksum digits received
  bool overflow_ = false;
  bool bad_digit_ = false;
};

// "$" escaped payload "#" checksum.
std::string encode_packet(std::string_view payload);

// Hex helpers for payloads.
std::string to_hex(const uint8_t* data, size_t length);
std::string to_hex(std::string_view text);
// Little-endian hex of a 32-bit register value ("78563412" for 0x12345678).
std::string register_hex(uint32_t value);
// Parses exactly `text` as hex bytes; false on an odd length or a non-hex digit.
bool from_hex(std::string_view text, std::vector<uint8_t>& out);
// Parses a hex number (no prefix, 1 to 8 digits); false when `text` is not one.
bool parse_hex_u32(std::string_view text, uint32_t& value);
int hex_digit(char c);

}  // namespace debug
