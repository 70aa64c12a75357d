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

// Code page 850 from 0x80 on: the bytes of short names outside ASCII, as mtools and the
// PCs of western Europe write them.
constexpr uint16_t kCodePage850[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0, 0x00A9, 0x2563, 0x2551, 0x2557,
    0x255D, 0x00A2, 0x00A5, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4, 0x00F0, 0x00D0, 0x00CA, 0x00CB,
    0x00C8, 0x0131, 0x00CD, 0x00CE, 0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE, 0x00DE, 0x00DA, 0x00DB, 0x00D9,
    0x00FD, 0x00DD, 0x00AF, 0x00B4, 0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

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

uint16_t fat16_oem_unit(uint8_t byte) { return byte < 0x80 ? byte : kCodePage850[byte - 0x80]; }

uint16_t fat16_lower_unit(uint16_t unit) {
  if (unit >= 'A' && unit <= 'Z') return static_cast<uint16_t>(unit + 0x20);
  if (unit < 0x80) return unit;
  // The same blocks as fat16_fold_unit, the other way.
  if (unit >= 0xC0 && unit <= 0xDE && unit != 0xD7) return static_cast<uint16_t>(unit + 0x20);
  if (unit >= 0x391 && unit <= 0x3A9 && unit != 0x3A2) return static_cast<uint16_t>(unit + 0x20);
  if (unit >= 0x410 && unit <= 0x42F) return static_cast<uint16_t>(unit + 0x20);
  if (unit >= 0x400 && unit <= 0x40F) return static_cast<uint16_t>(unit + 0x50);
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
