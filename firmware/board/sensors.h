// Accelerometer readout, its range select and the serial multiplexer.
#pragma once

namespace board {

// Last readings of the three axes, 0 to 1023.
extern int x_sense;
extern int y_sense;
extern int z_sense;

// Converts AD0.1 (z), AD0.2 (y) and AD0.3 (x), in this order.
void get_adc();
// Drives P1.17 from `sense`.
void set_sense();
// Drives P1.22 (bit 0) and P0.16 (bit 1) from `channel`.
void set_mux();

}  // namespace board
