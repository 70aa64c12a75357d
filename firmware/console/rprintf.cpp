#include "console/rprintf.h"

#include <cstdarg>
#include <cstdint>

namespace {

rprintf_putchar_t putcharfunc = nullptr;

// Every character leaves through here: a line feed is sent as CR LF.
void myputchar(unsigned char c) {
  if (c == '\n') putcharfunc('\r');
  putcharfunc(c);
}

void emit_string(const unsigned char* p) {
  while (*p) myputchar(*p++);
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

void rprintf_devopen(rprintf_putchar_t put) { putcharfunc = put; }

void rprintf(const char* format, ...) {
  unsigned char scratch[12];
  unsigned char format_flag;
  uint16_t base;
  unsigned char* ptr;
  unsigned char issigned = 0;
  unsigned char islong = 0;
  uint32_t u_val = 0;
  int32_t s_val = 0;
  unsigned char fill;
  unsigned char width;
  va_list ap;

  const unsigned char* fmt = reinterpret_cast<const unsigned char*>(format);
  va_start(ap, format);
  for (;;) {
    // Literal text up to the next conversion.
    while ((format_flag = *fmt++) != '%') {
      if (!format_flag) {
        va_end(ap);
        return;
      }
      myputchar(format_flag);
    }

    issigned = 0;
    base = 10;
    format_flag = *fmt++;
    width = 0;
    fill = 0;

    // A fill flag, then optionally a one-digit width. A format that ends here stops
    // without reading past its terminating NUL.
    if (format_flag == '0' || format_flag == ' ') {
      fill = format_flag;
      format_flag = *fmt++;
      if (is_digit(format_flag)) {
        width = format_flag - '0';
        format_flag = *fmt++;
      }
    }

    islong = 0;
    if (format_flag == 'l' || format_flag == 'L') {
      islong = 1;
      format_flag = *fmt++;
    }

    switch (format_flag) {
      case 'c':
      case 'C':
        format_flag = static_cast<unsigned char>(va_arg(ap, int));
        myputchar(format_flag);
        continue;

      case 's':
      case 'S': {
        // Read as the type callers pass; the bytes are emitted unsigned. A null
        // pointer prints nothing rather than whatever lies at address 0.
        const char* text = va_arg(ap, const char*);
        if (text) emit_string(reinterpret_cast<const unsigned char*>(text));
        continue;
      }

      case 'd':
      case 'D':
      case 'i':
      case 'I':
        issigned = 1;
        [[fallthrough]];
      case 'u':
      case 'U':
        break;

      case 'x':
      case 'X':
        base = 16;
        break;

      case 0:
        // The format ended inside a conversion: nothing more to read.
        va_end(ap);
        return;

      default:
        // Not a conversion: the character itself, no argument taken.
        myputchar(format_flag);
        continue;
    }

    if (issigned) {
      s_val = islong ? static_cast<int32_t>(va_arg(ap, long)) : va_arg(ap, int);
      if (s_val < 0) {
        myputchar('-');
        // Negate in unsigned arithmetic so the most negative value yields 2^31.
        u_val = 0u - static_cast<uint32_t>(s_val);
      } else {
        u_val = static_cast<uint32_t>(s_val);
      }
    } else {
      u_val = islong ? static_cast<uint32_t>(va_arg(ap, unsigned long)) : va_arg(ap, unsigned int);
    }

    ptr = scratch + sizeof scratch - 1;
    *ptr = '\0';
    do {
      unsigned char ch = static_cast<unsigned char>(u_val % base + '0');
      if (ch > '9') ch += 7;
      *--ptr = ch;
      u_val /= base;
      if (width) --width;
    } while (u_val);

    while (width--) *--ptr = fill;

    emit_string(ptr);
  }
}
