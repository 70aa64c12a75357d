// rprintf: every conversion, the fill and width rules, the line-feed rule, and formats
// that end inside a conversion. Each format is copied to the very end of a heap block
// of its exact size, so reading past its NUL is caught by AddressSanitizer.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "console/rprintf.h"

namespace {

std::string g_out;

int capture_output(int c) {
  g_out.push_back(static_cast<char>(c));
  return 0;
}

struct RprintfCase {
  const char* format;
  std::function<void(const char*)> call;  // calls rprintf with the format and its arguments
  std::string expected;
};

template <typename... Args>
std::function<void(const char*)> with(Args... args) {
  return [=](const char* f) { rprintf(f, args...); };
}

TEST(Rprintf, FormatsEveryCaseExactly) {
  const RprintfCase cases[] = {
      // Literal text and the line-feed rule.
      {"hello", with(), "hello"},
      {"a\nb", with(), "a\r\nb"},
      {"UART0 setup...\r\n", with(), "UART0 setup...\r\r\n"},
      {"SD RAW NOT AVAILABLE\n\r", with(), "SD RAW NOT AVAILABLE\r\n\r"},
      {"", with(), ""},
      // Signed decimal, signs, fill and width.
      {"%d", with(-42), "-42"},
      {"%d", with(0), "0"},
      {"%i|%D|%I", with(7, 8, 9), "7|8|9"},
      {"%05d", with(-42), "-00042"},
      {"% 5d", with(-42), "-   42"},
      {"%05d", with(42), "00042"},
      {"% 3d", with(7), "  7"},
      {"%09d", with(123), "000000123"},
      {"%02d", with(12345), "12345"},
      {"%0d", with(5), "5"},
      {"% d", with(5), "5"},
      {"%d", with(INT32_MIN), "-2147483648"},
      {"%d", with(INT32_MAX), "2147483647"},
      // Unsigned decimal.
      {"%u", with(0u), "0"},
      {"%05u", with(0u), "00000"},
      {"%u", with(0xFFFFFFFFu), "4294967295"},
      {"%U", with(10u), "10"},
      // Hexadecimal: always upper-case digits.
      {"%x", with(255u), "FF"},
      {"%X", with(255u), "FF"},
      {"%x", with(0xabcdefu), "ABCDEF"},
      {"%02x", with(5u), "05"},
      {"%02X", with(0x1F3u), "1F3"},
      {"%08x", with(0xFFFFFFFFu), "FFFFFFFF"},
      {"%x", with(0u), "0"},
      {"% 4x", with(0xAu), "   A"},
      // Length letters change only the argument type.
      {"%ld", with(-42L), "-42"},
      {"%Ld", with(static_cast<long>(INT32_MIN)), "-2147483648"},
      {"%lu", with(4294967295UL), "4294967295"},
      {"%lx", with(255UL), "FF"},
      {"%05ld", with(-42L), "-00042"},
      // A width needs a fill flag: %5d is "5d" and takes no argument.
      {"%5d|%d", with(7), "5d|7"},
      // Not a conversion: the character itself, no argument, flags dropped.
      {"%%", with(), "%"},
      {"100%%", with(), "100%"},
      {"%q", with(), "q"},
      {"%05q", with(), "q"},
      {"%05q%d", with(3), "q3"},
      {"%l%", with(), "%"},
      // Characters and strings.
      {"%c", with('A'), "A"},
      {"%C", with(0x141), "A"},
      {"%c", with(10), "\r\n"},
      {"[%c]", with(0), std::string("[\0]", 3)},
      {"%s", with("ab"), "ab"},
      {"%s", with("\xE6\x97\xA5\xF0\x9F\x98\x80 \xC3\xA9"),
       "\xE6\x97\xA5\xF0\x9F\x98\x80 \xC3\xA9"},  // UTF-8 as it is
      {"%05s", with("ab"), "ab"},
      {"%S|%s", with("x\ny", ""), "x\r\ny|"},
      {"%s=%d", with("n", -1), "n=-1"},
      {"[%s]", with(static_cast<const char*>(nullptr)), "[]"},
      // A format that ends inside a conversion stops at its NUL.
      {"%", with(), ""},
      {"ab%", with(), "ab"},
      {"%0", with(), ""},
      {"% ", with(), ""},
      {"%05", with(), ""},
      {"%l", with(), ""},
      {"%0l", with(), ""},
      {"%05l", with(), ""},
  };

  rprintf_devopen(capture_output);
  for (const RprintfCase& c : cases) {
    // The format at the end of an allocation of exactly its size.
    const size_t n = std::strlen(c.format) + 1;
    std::unique_ptr<char[]> buffer(new char[n]);
    std::memcpy(buffer.get(), c.format, n);
    g_out.clear();
    c.call(buffer.get());
    EXPECT_EQ(g_out, c.expected) << "format \"" << c.format << "\"";
  }
}

TEST(Rprintf, SendsThroughTheCharacterFunctionSetLast) {
  static std::string other;
  rprintf_devopen(capture_output);
  g_out.clear();
  rprintf("1");
  rprintf_devopen([](int c) {
    other.push_back(static_cast<char>(c));
    return 0;
  });
  rprintf("2\n");
  EXPECT_EQ(g_out, "1");
  EXPECT_EQ(other, "2\r\n");
}

}  // namespace
