// FAT16 names: UTF-8 as callers give and get names, UTF-16 as long names are stored,
// letters compared without regard to case, and the date stamps of new and changed entries.
#include <cstring>

#include "storage/fat16_internal.h"

namespace {

constexpr uint32_t kReplacement = 0xFFFD;  // stands for a unit that encodes no character
constexpr uint16_t kHighFirst = 0xD800;
constexpr uint16_t kLowFirst = 0xDC00;
constexpr uint16_t kLowLast = 0xDFFF;

fat16_clock_t clock_source = nullptr;

bool continuation(uint8_t c) { return (c & 0xC0) == 0x80; }

}  // namespace

uint32_t fat16_utf8_next(const char* text, size_t length, size_t* at) {
  const auto* s = reinterpret_cast<const uint8_t*>(text);
  const uint8_t lead = s[*at];
  uint32_t cp;
  size_t more;
  uint32_t least;  // the smallest code point that needs this many bytes
  if (lead < 0x80) {
    ++*at;
    return lead;
  }
  if ((lead & 0xE0) == 0xC0) {
    cp = lead & 0x1Fu, more = 1, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    cp = lead & 0x0Fu, more = 2, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    cp = lead & 0x07u, more = 3, least = 0x10000;
  } else {
    return FAT16_UTF8_INVALID;
  }
  if (length - *at <= more) return FAT16_UTF8_INVALID;
  for (size_t i = 1; i <= more; ++i) {
    if (!continuation(s[*at + i])) return FAT16_UTF8_INVALID;
    cp = cp << 6 | (s[*at + i] & 0x3Fu);
  }
  // Overlong forms, surrogates and values beyond Unicode are no characters.
  if (cp < least || cp > 0x10FFFF || (cp >= kHighFirst && cp <= kLowLast))
    return FAT16_UTF8_INVALID;
  *at += more + 1;
  return cp;
}

size_t fat16_utf8_put(uint32_t cp, char* out) {
  auto* o = reinterpret_cast<uint8_t*>(out);
  if (cp < 0x80) {
    o[0] = static_cast<uint8_t>(cp);
    return 1;
  }
  if (cp < 0x800) {
    o[0] = static_cast<uint8_t>(0xC0 | cp >> 6);
    o[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    o[0] = static_cast<uint8_t>(0xE0 | cp >> 12);
    o[1] = static_cast<uint8_t>(0x80 | (cp >> 6 & 0x3F));
    o[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 3;
  }
  o[0] = static_cast<uint8_t>(0xF0 | cp >> 18);
  o[1] = static_cast<uint8_t>(0x80 | (cp >> 12 & 0x3F));
  o[2] = static_cast<uint8_t>(0x80 | (cp >> 6 & 0x3F));
  o[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  return 4;
}

bool fat16_units::next(uint16_t* unit) {
  if (low != 0) {
    *unit = low;
    low = 0;
    return true;
  }
  if (at >= length) return false;
  uint32_t cp = fat16_utf8_next(text, length, &at);
  if (cp == FAT16_UTF8_INVALID) {
    at = length;
    bad = true;
    return false;
  }
  if (cp >= 0x10000) {
    cp -= 0x10000;
    *unit = static_cast<uint16_t>(kHighFirst + (cp >> 10));
    low = static_cast<uint16_t>(kLowFirst + (cp & 0x3FF));
  } else {
    *unit = static_cast<uint16_t>(cp);
  }
  return true;
}

uint16_t fat16_name_units(const char* name, size_t length) {
  fat16_units units{name, length};
  uint16_t unit;
  size_t count = 0;
  while (units.next(&unit) && count <= FAT16_LONG_NAME_MAX) ++count;
  return units.bad || count > FAT16_LONG_NAME_MAX ? FAT16_NAME_UNITS_BAD
                                                  : static_cast<uint16_t>(count);
}

uint16_t fat16_fold_unit(uint16_t unit) {
  // ASCII, Latin-1, Greek and Cyrillic letters: the lower case maps to the upper by a
  // fixed distance (simple case folding of these blocks, the letters without a partner
  // left out).
  if (unit >= 'a' && unit <= 'z') return static_cast<uint16_t>(unit - 0x20);
  if (unit < 0x80) return unit;
  if (unit >= 0xE0 && unit <= 0xFE && unit != 0xF7) return static_cast<uint16_t>(unit - 0x20);
  if (unit >= 0x3B1 && unit <= 0x3C9 && unit != 0x3C2) return static_cast<uint16_t>(unit - 0x20);
  if (unit >= 0x430 && unit <= 0x44F) return static_cast<uint16_t>(unit - 0x20);
  if (unit >= 0x450 && unit <= 0x45F) return static_cast<uint16_t>(unit - 0x50);
  return unit;
}

size_t fat16_units_to_utf8(const uint16_t* units, size_t count, char* out) {
  size_t length = 0;
  size_t characters = 0;
  for (size_t i = 0; i < count && characters < FAT16_NAME_MAX; ++characters) {
    uint32_t cp = units[i++];
    if (cp >= kHighFirst && cp < kLowFirst && i < count && units[i] >= kLowFirst &&
        units[i] <= kLowLast) {
      cp = 0x10000 + ((cp - kHighFirst) << 10) + (units[i++] - kLowFirst);
    } else if (cp >= kHighFirst && cp <= kLowLast) {
      cp = kReplacement;  // half of a pair without its other half
    }
    length += fat16_utf8_put(cp, out + length);
  }
  out[length] = '\0';
  return length;
}

size_t fat16_kept_name(const char* name, size_t length, char* out) {
  size_t end = 0;
  size_t characters = 0;
  // The name is valid UTF-8: a character ends where the next lead byte begins.
  while (end < length && characters < FAT16_NAME_MAX) {
    ++end;
    while (end < length && continuation(static_cast<uint8_t>(name[end]))) ++end;
    ++characters;
  }
  std::memcpy(out, name, end);
  out[end] = '\0';
  return end;
}

void fat16_set_clock(fat16_clock_t clock) { clock_source = clock; }

fat16_stamp fat16_now() {
  fat16_time_struct t{FAT16_DEFAULT_YEAR, 1, 1, 0, 0, 0};
  fat16_time_struct read{};
  if (clock_source != nullptr && clock_source(&read) && read.year >= FAT16_DEFAULT_YEAR &&
      read.year <= FAT16_DEFAULT_YEAR + 127 && read.month >= 1 && read.month <= 12 &&
      read.day >= 1 && read.day <= 31 && read.hour < 24 && read.minute < 60 && read.second < 60)
    t = read;
  fat16_stamp stamp;
  stamp.date = static_cast<uint16_t>((t.year - FAT16_DEFAULT_YEAR) << 9 | t.month << 5 | t.day);
  // The time field counts two-second steps; the creation time's tenths give the odd second.
  stamp.time = static_cast<uint16_t>(t.hour << 11 | t.minute << 5 | t.second / 2);
  stamp.tenths = static_cast<uint8_t>(t.second % 2 * 100);
  return stamp;
}
