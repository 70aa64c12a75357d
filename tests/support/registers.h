// The board's register addresses as plain numbers, for host tests that drive the bus or
// compare its accesses with what the firmware should do. They are taken from the
// firmware's register map, where each is written once, and kept in a namespace of their
// own so that they never meet the register objects of the same name.
#pragma once

#include <cstdint>

#include "platform/lpc214x.h"

namespace reg {

inline constexpr uint32_t PLLCON = ::PLLCON.address;
inline constexpr uint32_t PLLSTAT = ::PLLSTAT.address;
inline constexpr uint32_t PLLFEED = ::PLLFEED.address;

inline constexpr uint32_t IO0PIN = ::IO0PIN.address;
inline constexpr uint32_t IO0SET = ::IO0SET.address;
inline constexpr uint32_t IO0DIR = ::IO0DIR.address;
inline constexpr uint32_t IO0CLR = ::IO0CLR.address;
inline constexpr uint32_t IO1PIN = ::IO1PIN.address;
inline constexpr uint32_t IO1SET = ::IO1SET.address;
inline constexpr uint32_t IO1DIR = ::IO1DIR.address;
inline constexpr uint32_t IO1CLR = ::IO1CLR.address;

inline constexpr uint32_t U0THR = ::U0THR.address;

inline constexpr uint32_t AD0CR = ::AD0CR.address;
inline constexpr uint32_t AD0GDR = ::AD0GDR.address;

}  // namespace reg
