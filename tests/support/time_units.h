// Short names for emulated time spans in test tables and schedules.
#pragma once

#include "sim/clock.h"

namespace boardtest {

inline constexpr sim::Picos kUs = sim::kPicosPerMicro;
inline constexpr sim::Picos kMs = sim::kPicosPerMilli;

}  // namespace boardtest
