// The register writes of board::Initialize in their order, shared by the host test of
// the board code and the emulator test of the real image's register trace. Reads (the
// lock poll, the read-modify-writes) come between them; only writes are listed.
#pragma once

#include <cstdint>

namespace startupcases {

struct StartupWrite {
  const char* name;  // as the bus and the register trace name it
  uint32_t address;
  uint32_t value;
};

inline constexpr StartupWrite kInitializeWrites[] = {
    // PLL multiplier 4, divider 2, fed; enabled, fed; after the lock connected, fed.
    {"PLLCFG", 0xE01FC084, 0x23},
    {"PLLFEED", 0xE01FC08C, 0xAA},
    {"PLLFEED", 0xE01FC08C, 0x55},
    {"PLLCON", 0xE01FC080, 0x01},
    {"PLLFEED", 0xE01FC08C, 0xAA},
    {"PLLFEED", 0xE01FC08C, 0x55},
    {"PLLCON", 0xE01FC080, 0x03},
    {"PLLFEED", 0xE01FC08C, 0xAA},
    {"PLLFEED", 0xE01FC08C, 0x55},
    // Memory accelerator fully on with 4 fetch cycles; peripheral clock = processor clock.
    {"MAMCR", 0xE01FC000, 0x02},
    {"MAMTIM", 0xE01FC004, 0x04},
    {"VPBDIV", 0xE01FC100, 0x01},
    // Pin functions: both UARTs, then SPI0 ORed in; the three ADC inputs.
    {"PINSEL0", 0xE002C000, 0x00050005},
    {"PINSEL0", 0xE002C000, 0x00051505},
    {"PINSEL1", 0xE002C004, 0x15000000},
    // Directions: IO0DIR assigned (every other line an input), then widened a group at
    // a time; IO1DIR only ORed.
    {"IO0DIR", 0xE0028008, 0x001C0000},
    {"IO0DIR", 0xE0028008, 0x001D0080},
    {"IO0DIR", 0xE0028008, 0x001D8080},
    {"IO0DIR", 0xE0028008, 0x003D8080},
    {"IO0DIR", 0xE0028008, 0x003DA080},
    {"IO0DIR", 0xE0028008, 0x023DA080},
    {"IO1DIR", 0xE0028018, 0x00020000},
    {"IO1DIR", 0xE0028018, 0x00420000},
    {"IO1DIR", 0xE0028018, 0x00620000},
    // Start-up levels: LEDs dark, P0.25 high; the rest of the outputs and two latches low.
    {"IO0SET", 0xE0028004, 0x001C0000},
    {"IO0SET", 0xE0028004, 0x02000000},
    {"IO0CLR", 0xE002800C, 0x00020000},
    {"IO0CLR", 0xE002800C, 0x00010000},
    {"IO0CLR", 0xE002800C, 0x00008000},
    {"IO0CLR", 0xE002800C, 0x00200000},
    {"IO1CLR", 0xE002801C, 0x00400000},
    {"IO1CLR", 0xE002801C, 0x00200000},
    {"IO1CLR", 0xE002801C, 0x00100000},
};

// The writes before the lock poll: configure, feed, enable, feed.
inline constexpr unsigned kWritesBeforeLockPoll = 6;

}  // namespace startupcases
