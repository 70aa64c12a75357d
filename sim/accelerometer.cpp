#include "sim/accelerometer.h"

#include <algorithm>

namespace sim {

Accelerometer::Accelerometer(Gpio& gpio, Adc& adc) : gpio_(gpio) {
  adc.connect(kInputZ, [this] { return output_volts(accel_.z); });
  adc.connect(kInputY, [this] { return output_volts(accel_.y); });
  adc.connect(kInputX, [this] { return output_volts(accel_.x); });
}

bool Accelerometer::high_range() const { return gpio_.level(kRangePort, kRangeLine); }

double Accelerometer::output_volts(double g) const {
  return std::clamp(kZeroGVolts + g * volts_per_g(), 0.0, kSupplyVolts);
}

}  // namespace sim
