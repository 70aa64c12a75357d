/*
 * Frames and unframes GDB remote protocol packets and converts the hex text they carry. The
 * decoder is a byte-at-a-time state machine whose state survives between calls to feed(), so a
 * packet may arrive split over several reads. It checks the sum over the bytes as sent, escapes
 * included, and finish() turns the result into a good or bad packet event. encode_packet() is the
 * opposite direction and keeps no state.
 */
#include "gdb_packet.h"

namespace debug {

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr uint8_t kInterruptByte = 0x03;
}  // namespace

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void PacketDecoder::feed(const uint8_t* data, size_t length, std::vector<PacketEvent>& events) {
  for (size_t i = 0; i < length; ++i) {
    const uint8_t byte = data[i];
    switch (state_) {
      case State::kIdle:
        if (byte == '$') {
          payload_.clear();
          sum_ = 0;
          overflow_ = false;
          bad_digit_ = false;
          state_ = State::kPayload;
        } else if (byte == '+') {
          events.push_back({PacketEvent::kAck, {}});
        } else if (byte == '-') {
          // Acks, naks and the interrupt byte count only between packets; inside a payload, 0x03
          // is data, for instance the second half of an escaped '#'.
          events.push_back({PacketEvent::kNak, {}});
        } else if (byte == kInterruptByte) {
          events.push_back({PacketEvent::kInterrupt, {}});
        }
        // Anything else between packets is line noise: ignored.
        break;
      case State::kPayload:
      case State::kEscape:
        // Tested before unescaping, since a literal '#' or '$' in a payload travels escaped and a
        // bare one is always framing.
        if (byte == '#') {
          state_ = State::kChecksum1;
          break;
        }
        if (byte == '$') {
          // A new packet start inside a packet: the earlier one was cut short.
          events.push_back({PacketEvent::kBadPacket, {}});
          payload_.clear();
          sum_ = 0;
          overflow_ = false;
          state_ = State::kPayload;
          break;
        }
        // Summed before unescaping, so both '}' and the byte after it count.
        sum_ = static_cast<uint8_t>(sum_ + byte);
        if (state_ == State::kPayload && byte == '}') {
          state_ = State::kEscape;
          break;
        }
        {
          // The escaped byte has bit 0x20 flipped: '}' followed by 0x04 yields '$' (0x24).
          const char c = static_cast<char>(state_ == State::kEscape ? (byte ^ 0x20) : byte);
          state_ = State::kPayload;
          // The limit applies to unescaped bytes. Excess bytes are dropped but still parsed up to
          // the checksum, so the decoder stays in step and finish() rejects the packet.
          if (payload_.size() < kMaxPayload)
            payload_.push_back(c);
          else
            overflow_ = true;
        }
        break;
      case State::kChecksum1:
      case State::kChecksum2: {
        const int digit = hex_digit(static_cast<char>(byte));
        // A bad digit counts as zero and is remembered, so "0x" cannot pass as a checksum of 00.
        if (digit < 0) bad_digit_ = true;
        if (state_ == State::kChecksum1) {
          received_ = static_cast<uint8_t>((digit < 0 ? 0 : digit) << 4);
          state_ = State::kChecksum2;
        } else {
          received_ = static_cast<uint8_t>(received_ | (digit < 0 ? 0 : digit));
          finish(events);
        }
        break;
      }
    }
  }
}

void PacketDecoder::finish(std::vector<PacketEvent>& events) {
  state_ = State::kIdle;
  if (overflow_ || bad_digit_ || received_ != sum_) {
    events.push_back({PacketEvent::kBadPacket, {}});
  } else {
    events.push_back({PacketEvent::kPacket, std::move(payload_)});
  }
  payload_.clear();
}

std::string encode_packet(std::string_view payload) {
  std::string out = "$";
  uint8_t sum = 0;
  auto put = [&](char c) {
    out.push_back(c);
    sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  };
  for (char c : payload) {
    // '*' is escaped too, because the protocol reads it in replies as the start of a run length.
    // "OK" needs no escapes and sums to 0x4f + 0x4b = 0x9a, giving "$OK#9a".
    if (c == '$' || c == '#' || c == '}' || c == '*') {
      put('}');
      put(static_cast<char>(c ^ 0x20));
    } else {
      put(c);
    }
  }
  out.push_back('#');
  out.push_back(kHexDigits[sum >> 4]);
  out.push_back(kHexDigits[sum & 0xF]);
  return out;
}

std::string to_hex(const uint8_t* data, size_t length) {
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    out.push_back(kHexDigits[data[i] >> 4]);
    out.push_back(kHexDigits[data[i] & 0xF]);
  }
  return out;
}

std::string to_hex(std::string_view text) {
  return to_hex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string register_hex(uint32_t value) {
  // Lowest byte first, whatever the host's byte order: 0x12345678 becomes "78563412".
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return to_hex(bytes, 4);
}

bool from_hex(std::string_view text, std::vector<uint8_t>& out) {
  // Odd length fails with `out` untouched, but a bad digit further on leaves the bytes decoded so
  // far in it. Empty text succeeds with no bytes.
  if (text.size() % 2 != 0) return false;
  out.clear();
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

bool parse_hex_u32(std::string_view text, uint32_t& value) {
  // Eight digits fill 32 bits, so the shift below loses nothing. Digits run highest first, unlike
  // register_hex(): "1f" is 31. `value` is written only on success.
  if (text.empty() || text.size() > 8) return false;
  uint32_t v = 0;
  for (char c : text) {
    const int d = hex_digit(c);
    if (d < 0) return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  value = v;
  return true;
}

}  // namespace debug
