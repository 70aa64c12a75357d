// A three-axis analogue accelerometer with two ranges (of the MMA7260 kind), powered from
// the board's 3.3 V supply and read by ADC0: z on AD0.1, y on AD0.2, x on AD0.3.
//
// Modelled: each axis output is the zero-g level (half the supply) plus the acceleration
// times the sensitivity of the range that the select line P1.17 chooses when the output
// is sampled: low 1.5 g at 800 mV/g, high 6 g at 206 mV/g; outputs are clipped to the
// rails. The acceleration is set by the test or front end; the default is the board
// lying flat (0 g, 0 g, +1 g).
// Not modelled: the part's 1.5/2/4/6 g four-range select (the board ties the second
// select pin), sleep mode, noise, output filtering and settling after a range change,
// temperature drift, and supply ripple.
#pragma once

#include "sim/adc.h"
#include "sim/gpio.h"
#include "sim/state.h"

namespace sim {

struct Acceleration {
  double x = 0.0;  // in g
  double y = 0.0;
  double z = 1.0;
};

class Accelerometer {
 public:
  static constexpr double kSupplyVolts = 3.3;
  static constexpr double kZeroGVolts = kSupplyVolts / 2;
  static constexpr double kLowRangeVoltsPerG = 0.800;   // 1.5 g range
  static constexpr double kHighRangeVoltsPerG = 0.206;  // 6 g range
  static constexpr unsigned kRangePort = 1;
  static constexpr unsigned kRangeLine = 17;  // P1.17: low 1.5 g, high 6 g
  static constexpr unsigned kInputZ = 1;      // AD0.1
  static constexpr unsigned kInputY = 2;      // AD0.2
  static constexpr unsigned kInputX = 3;      // AD0.3

  // Connects its three outputs to the ADC's inputs.
  Accelerometer(Gpio& gpio, Adc& adc);

  void set_acceleration(const Acceleration& a) { accel_ = a; }
  const Acceleration& acceleration() const { return accel_; }
  // Saves or loads the model's state (sim/state.h), its pending event included.
  void visit_state(StateVisitor& v);

  bool high_range() const;
  double volts_per_g() const { return high_range() ? kHighRangeVoltsPerG : kLowRangeVoltsPerG; }
  // The output voltage for an acceleration of `g` in the present range.
  double output_volts(double g) const;

 private:
  Gpio& gpio_;
  Acceleration accel_;
};

}  // namespace sim
