// Whether a UART divisor latch value gives a line rate: the LPC214x UART runs at
// PCLK / (16 x divisor), and the board's start-up leaves PCLK at 48 MHz. Within 0.5 % of
// the nominal rate is far inside what two 8N1 ends tolerate between them, and is what a
// whole divisor reaches at 48 MHz for every rate the firmware offers.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace boardtest {

inline constexpr uint32_t kBoardPclkHz = 48'000'000;

inline ::testing::AssertionResult DivisorGivesRate(uint32_t divisor, double nominal_baud) {
  if (divisor == 0) return ::testing::AssertionFailure() << "divisor 0: the UART does not run";
  const double baud = kBoardPclkHz / (16.0 * divisor);
  const double off = (baud - nominal_baud) / nominal_baud;
  if (std::fabs(off) <= 0.005) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "divisor " << divisor << " gives " << baud << " baud, "
                                       << off * 100 << " % off " << nominal_baud;
}

}  // namespace boardtest
