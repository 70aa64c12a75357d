// rprintf: the firmware's small formatted print. Every character goes through one
// settable character function; a line feed is always preceded by a carriage return.
//
// Conversions: %c %s %d %i %u %x (upper- and lower-case letters are the same
// conversion; hexadecimal digits are upper case), an optional fill flag ('0' or a
// space) followed by an optional one-digit width, and an optional length letter l/L.
// Any other character after '%' is printed as itself and takes no argument. A null
// pointer for %s prints nothing.
#pragma once

// The character function: takes one character (as int); its result is ignored.
using rprintf_putchar_t = int (*)(int);

void rprintf_devopen(rprintf_putchar_t put);
void rprintf(const char* format, ...);
