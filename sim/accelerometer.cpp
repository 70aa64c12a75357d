/*
 * Turns the stored acceleration into voltages on demand: the ADC calls the connected lambdas when
 * it samples, so a change of acceleration or range needs no notification.
 */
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
  // At 800 mV/g, 1 g gives 2.45 V; 3 g would give 4.05 V and is held at 3.3 V.
  return std::clamp(kZeroGVolts + g * volts_per_g(), 0.0, kSupplyVolts);
}

void Accelerometer::visit_state(StateVisitor& v) {
  StateSection s(v, "accel", 1);
  visit_double(v, "x", accel_.x);
  visit_double(v, "y", accel_.y);
  visit_double(v, "z", accel_.z);
}

}  // namespace sim
