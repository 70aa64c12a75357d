// ADC0 of the LPC214x (the A/D converter at 0xE0034000), software-started conversions.
//
// Modelled: AD0CR (SEL, CLKDIV, BURST, CLKS, PDN, START are stored), AD0GDR (RESULT in
// bits 15 to 6, CHN, OVERRUN, DONE), AD0INTEN (stored), AD0DR0 to AD0DR7 (each input's
// last result with its own DONE and OVERRUN) and AD0STAT. A write of AD0CR with
// START = 001 and PDN set starts one conversion of the lowest selected input; it ends
// 11 - CLKS ADC clocks later, at PCLK / (CLKDIV + 1) each, and the input is sampled then.
// The result has 10 - CLKS bits against a 3.3 V reference (VREF), left-aligned in bits
// 15 to 6, clipped to 0 and full scale. Every write of AD0CR clears DONE in AD0GDR
// (and ends a conversion in progress, whose result is then lost); reading AD0GDR or
// AD0DRn clears that register's DONE and OVERRUN, as the manual says. A powered-down
// converter (PDN clear) does not convert: START is stored and nothing happens.
// Inputs are voltage sources set by the board (unconnected inputs read 0 V).
// Not modelled: burst mode (BURST set converts nothing), the edge-triggered start modes
// (START 010 to 111), ADGSR (the global start register of ADC0/ADC1), the interrupt line
// to the VIC, the 4.5 MHz limit of the ADC clock (faster clocks are not refused), and the
// pin connect block (an input is connected whatever PINSEL1 says).
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "sim/clock.h"
#include "sim/device.h"
#include "sim/state.h"

namespace sim {

class Adc : public Device {
 public:
  // Register offsets.
  static constexpr uint32_t ADCR = 0x00;
  static constexpr uint32_t ADGDR = 0x04;
  static constexpr uint32_t ADINTEN = 0x0C;
  static constexpr uint32_t ADDR0 = 0x10;  // AD0DR0 .. AD0DR7 at 0x10 .. 0x2C
  static constexpr uint32_t ADSTAT = 0x30;

  // AD0CR fields.
  static constexpr uint32_t CR_SEL_MASK = 0x000000FF;
  static constexpr unsigned CR_CLKDIV_SHIFT = 8;
  static constexpr uint32_t CR_CLKDIV_MASK = 0x0000FF00;
  static constexpr uint32_t CR_BURST = 1u << 16;
  static constexpr unsigned CR_CLKS_SHIFT = 17;
  static constexpr uint32_t CR_CLKS_MASK = 0x000E0000;
  static constexpr uint32_t CR_PDN = 1u << 21;
  static constexpr unsigned CR_START_SHIFT = 24;
  static constexpr uint32_t CR_START_MASK = 0x07000000;
  static constexpr uint32_t CR_START_NOW = 1u;
  static constexpr uint32_t CR_EDGE = 1u << 27;
  static constexpr uint32_t CR_WRITABLE = 0x0F2FFFFF;  // bits 22, 23, 28 to 31 reserved

  // AD0GDR / AD0DRn fields.
  static constexpr unsigned DR_RESULT_SHIFT = 6;
  static constexpr uint32_t DR_RESULT_MASK = 0x0000FFC0;
  static constexpr unsigned GDR_CHN_SHIFT = 24;
  static constexpr uint32_t DR_OVERRUN = 1u << 30;
  static constexpr uint32_t DR_DONE = 1u << 31;

  static constexpr uint32_t kCrReset = 0x00000001;  // SEL = AD0.0
  static constexpr unsigned kInputs = 8;
  static constexpr double kVref = 3.3;

  using Source = std::function<double()>;  // volts on an input, read when sampled

  explicit Adc(Clock& clock);
  ~Adc() override;

  const char* name() const override { return "ADC0"; }
  bool read(uint32_t offset, unsigned size, uint32_t& value) override;
  bool write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;
  // Saves or loads the model's state (sim/state.h), its pending event included.
  void visit_state(StateVisitor& v);
  const char* register_name(uint32_t offset, bool is_write) const override;

  // Connect a voltage source to input AD0.n (an empty source disconnects it).
  void connect(unsigned input, Source source);
  double input_volts(unsigned input) const;

  bool converting() const { return pending_ != 0; }
  // Time of one conversion at the current AD0CR and peripheral clock.
  Picos conversion_time() const;
  uint64_t conversions() const { return conversions_; }

 private:
  void start_conversion();
  void finish_conversion(unsigned input);
  void cancel_conversion();

  Clock& clock_;
  uint32_t cr_ = kCrReset;
  uint32_t gdr_ = 0;
  uint32_t inten_ = 0x100;
  std::array<uint32_t, kInputs> dr_{};
  std::array<Source, kInputs> sources_{};
  Clock::EventId pending_ = 0;
  unsigned pending_input_ = 0;  // the input being converted
  uint64_t conversions_ = 0;
};

}  // namespace sim
