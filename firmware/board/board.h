// Board bring-up and the three status LEDs (P0.18 to P0.20, lit when low).
#pragma once

namespace board {

// Clock plan (PLL x4 from the 12 MHz crystal, PCLK = CCLK = 48 MHz), memory
// accelerator, pin functions, GPIO directions and start-up levels.
void Initialize();
// The PLL feed sequence: 0xAA then 0x55 to PLLFEED.
void feed();
// The first step of Initialize: the PLL at x4 (48 MHz), locked and connected.
void start_pll();

void stat0_on();
void stat0_off();
void stat1_on();
void stat1_off();
void stat2_on();
void stat2_off();

}  // namespace board
