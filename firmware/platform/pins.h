// The board's pin plan: which GPIO line of which port drives what, as a mask for the
// port's IOxSET, IOxCLR, IOxDIR and IOxPIN registers. The port is part of the name
// (p0::, p1::), so a mask cannot be written to the other port's registers unnoticed.
// Pin functions (UARTs, SPI0, ADC inputs) are chosen in PINSEL0/PINSEL1 by board bring-up.
#pragma once

#include <cstdint>

namespace pins {

constexpr uint32_t line(unsigned n) { return uint32_t{1} << n; }

namespace p0 {
// SD card: select (active low) while an output, presence sense while an input.
inline constexpr uint32_t kCardSelect = line(7);
// Cell module power pulse, high for the length of the pulse.
inline constexpr uint32_t kCellPowerPulse = line(13);
// Serial multiplexer select, channel bit 1 (bit 0 is P1.22).
inline constexpr uint32_t kMuxSelectBit1 = line(16);
// Status LEDs 0 to 2, lit while low.
inline constexpr uint32_t kStatusLed0 = line(18);
inline constexpr uint32_t kStatusLed1 = line(19);
inline constexpr uint32_t kStatusLed2 = line(20);
inline constexpr uint32_t kStatusLeds = kStatusLed0 | kStatusLed1 | kStatusLed2;
// EM-408 GPS receiver power, on while high.
inline constexpr uint32_t kGpsPower = line(21);
// Outputs whose use on the board is not known to this firmware: it only gives them
// their start-up level (P0.15 low, P0.25 high).
inline constexpr uint32_t kSpareOutputLow = line(15);
inline constexpr uint32_t kSpareOutputHigh = line(25);
// A latch cleared at start-up without the line being made an output.
inline constexpr uint32_t kSpareLatch = line(17);
}  // namespace p0

namespace p1 {
// Accelerometer range select: low 1.5 g, high 6 g.
inline constexpr uint32_t kAccelRange = line(17);
// Serial multiplexer select, channel bit 0 (bit 1 is P0.16).
inline constexpr uint32_t kMuxSelectBit0 = line(22);
// An output of unknown use, driven low at start-up.
inline constexpr uint32_t kSpareOutputLow = line(21);
// A latch cleared at start-up without the line being made an output.
inline constexpr uint32_t kSpareLatch = line(20);
}  // namespace p1

}  // namespace pins
