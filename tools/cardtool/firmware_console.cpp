/*
 * Gathers the characters rprintf emits in one string shared by both functions, and hands them out
 * as one line, emptying the string.
 */
#include "firmware_console.h"

#include "console/rprintf.h"

namespace cardtool {
namespace {

std::string console_text;

int collect(int c) {
  console_text.push_back(static_cast<char>(c));
  return c;
}

}  // namespace

void capture_firmware_console() { rprintf_devopen(collect); }

std::string take_firmware_console() {
  std::string line;
  bool space = false;
  for (char c : console_text) {
    if (c == '\r' || c == '\n' || c == '\t') {
      // Breaks at either end thus leave no space.
      space = !line.empty();
      continue;
    }
    if (space) line.push_back(' ');
    space = false;
    line.push_back(c);
  }
  console_text.clear();
  return line;
}

}  // namespace cardtool
