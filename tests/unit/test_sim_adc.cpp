// ADC0 model and the accelerometer behind it, driven through the bus as the firmware
// drives them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "sim/board.h"

namespace {

// Exercises one simulated board per test: an input is given a voltage source, a control write
// selects it and starts a conversion, simulated time is moved on, and the result is read from the
// global data register. Nothing converts until the clock is advanced, so the order is connect,
// control write, advance, read. The last tests replace the fixed voltage with the accelerometer's
// outputs, whose sensitivity follows a GPIO pin.
constexpr uint32_t kCr = sim::kAdc0Base + sim::Adc::ADCR;
constexpr uint32_t kGdr = sim::kAdc0Base + sim::Adc::ADGDR;
constexpr uint32_t kDr1 = sim::kAdc0Base + sim::Adc::ADDR0 + 4;
constexpr uint32_t kPowered = sim::Adc::CR_PDN;
constexpr uint32_t kStartNow = 1u << 24;

class AdcTest : public ::testing::Test {
 protected:
  // A faulting read yields 0, which would satisfy every check for a clear DONE, so a fault has to
  // fail the test by itself.
  void SetUp() override {
    board.bus.set_fault_handler([](const sim::BusAccess& a, const std::string& why) {
      ADD_FAILURE() << why << " access at 0x" << std::hex << a.address;
    });
  }
  // Input 1 at `volts`; input 1 selected, CLKDIV as given.
  void convert_input1(double volts, uint32_t clkdiv = 0xFF, uint32_t clks = 0) {
    board.adc0.connect(1, [volts] { return volts; });
    board.bus.write(kCr, 0x02 | clkdiv << 8 | clks << 17 | kPowered | kStartNow, 4);
    // The duration depends on the CLKDIV and CLKS fields, so it is asked for only after the
    // control write.
    board.clock.advance_to(board.clock.now() + board.adc0.conversion_time());
  }
  uint32_t result(uint32_t gdr) { return (gdr & 0xFFC0) >> 6; }

  // GoogleTest builds a new fixture for each test, so registers, time and connected inputs start
  // afresh.
  sim::Board board;
};

TEST_F(AdcTest, ResetValues) {
  EXPECT_EQ(board.bus.read(kCr, 4), 0x00000001u);
  EXPECT_EQ(board.bus.read(kGdr, 4) & sim::Adc::DR_DONE, 0u);
}

TEST_F(AdcTest, ConversionTakesElevenAdcClocks) {
  board.adc0.connect(1, [] { return 1.0; });
  board.bus.write(kCr, 0x0020FF02 | kStartNow, 4);
  // CLKDIV 0xFF divides PCLK by 256, so 11 ADC clocks last 2816 PCLK periods.
  const sim::Picos expected = board.clock.pclk_periods(256 * 11);
  EXPECT_EQ(board.adc0.conversion_time(), expected);
  board.clock.advance_to(board.clock.now() + expected - 1);
  EXPECT_EQ(board.bus.read(kGdr, 4) & sim::Adc::DR_DONE, 0u) << "done before 11 clocks";
  board.clock.advance_to(board.clock.now() + 1);
  // Read once and kept: reading this register clears DONE, so a second read could not check both
  // the flag and the channel.
  const uint32_t gdr = board.bus.read(kGdr, 4);
  EXPECT_NE(gdr & sim::Adc::DR_DONE, 0u);
  EXPECT_EQ((gdr >> 24) & 7, 1u) << "CHN";
}

TEST_F(AdcTest, ResultsAgainstReference) {
  struct Case {
    double volts;
    uint32_t code;
  };
  // One volt is 1023 / 3.3 = 310 steps. 1.65 V falls on 511.5 and rounds up to 512; voltages
  // outside 0 to 3.3 V stick at the end codes.
  const Case cases[] = {{0.0, 0},  {3.3, 1023},     {1.65, 512}, {5.0, 1023},
                        {-0.5, 0}, {3.3 / 1023, 1}, {1.0, 310}};
  for (const Case& c : cases) {
    convert_input1(c.volts);
    const uint32_t gdr = board.bus.read(kGdr, 4);
    ASSERT_NE(gdr & sim::Adc::DR_DONE, 0u) << c.volts;
    EXPECT_EQ(result(gdr), c.code) << c.volts << " V";
    EXPECT_EQ(gdr & 0x3F, 0u) << "bits below RESULT";
    // The mask stops at bit 23 because the channel number, 1 here, starts at bit 24.
    EXPECT_EQ(gdr & 0x00FF0000, 0u) << "bits above RESULT";
  }
}

TEST_F(AdcTest, FewerClocksGiveFewerBits) {
  convert_input1(3.3, 0x03, 3);  // 8 clocks, 7 bits
  EXPECT_EQ(board.adc0.conversion_time(), board.clock.pclk_periods(4 * 8));
  // Each CLKS step drops one clock and one bit: 10 - 3 = 7 bits, full scale 127, and 127 << 3 =
  // 0x3F8.
  EXPECT_EQ(result(board.bus.read(kGdr, 4)), 0x3F8u);  // 127 left-aligned in 10 bits
}

TEST_F(AdcTest, DoneClearedByControlWriteAndByRead) {
  convert_input1(2.0);
  board.bus.write(kCr, 0x0020FF02, 4);  // a write without START
  EXPECT_EQ(board.bus.read(kGdr, 4) & sim::Adc::DR_DONE, 0u);

  // The control write cleared DONE, so a fresh conversion is needed to test clearing by a read.
  convert_input1(2.0);
  EXPECT_NE(board.bus.read(kGdr, 4) & sim::Adc::DR_DONE, 0u);
  EXPECT_EQ(board.bus.read(kGdr, 4) & sim::Adc::DR_DONE, 0u) << "read clears DONE";
  EXPECT_NE(board.bus.read(kDr1, 4) & sim::Adc::DR_DONE, 0u) << "AD0DR1 keeps its own flag";
}

TEST_F(AdcTest, PoweredDownOrBurstDoesNotConvert) {
  board.adc0.connect(1, [] { return 1.0; });
  // The first value lacks the power bit 21; the second has it but also sets the burst bit 16.
  for (uint32_t cr : {0x0000FF02u | kStartNow, 0x0021FF02u | kStartNow}) {
    board.bus.write(kCr, cr, 4);
    board.clock.advance_to(board.clock.now() + 10 * sim::kPicosPerMilli);
    EXPECT_EQ(board.bus.read(kGdr, 4) & sim::Adc::DR_DONE, 0u) << std::hex << cr;
    EXPECT_FALSE(board.adc0.converting());
  }
  EXPECT_EQ(board.adc0.conversions(), 0u);
}

TEST_F(AdcTest, ControlWriteDuringConversionAbandonsIt) {
  board.adc0.connect(1, [] { return 1.0; });
  board.bus.write(kCr, 0x0020FF02 | kStartNow, 4);
  board.clock.advance_to(board.clock.now() + board.adc0.conversion_time() / 2);
  board.bus.write(kCr, 0, 4);
  board.clock.advance_to(board.clock.now() + board.adc0.conversion_time());
  EXPECT_EQ(board.bus.read(kGdr, 4) & sim::Adc::DR_DONE, 0u);
  EXPECT_EQ(board.adc0.conversions(), 0u);
}

// Code the ADC gives for `volts`.
uint32_t code_of(double volts) {
  // Clamping comes first because a negative code would wrap when cast to unsigned.
  const double v = std::clamp(volts, 0.0, 3.3);
  return static_cast<uint32_t>(std::lround(v / 3.3 * 1023));
}

TEST_F(AdcTest, AccelerometerAxesAndRanges) {
  struct Case {
    sim::Acceleration a;
    bool high_range;
    double volts_per_g;
  };
  const Case cases[] = {
      {{0.0, 0.0, 1.0}, false, 0.800},  {{0.0, 0.0, 1.0}, true, 0.206},
      {{1.5, -1.5, 0.5}, false, 0.800}, {{-6.0, 6.0, 3.0}, true, 0.206},
      {{3.0, -3.0, 0.0}, false, 0.800},  // beyond the range: clipped to the rails
  };
  board.bus.write(sim::kGpioBase + 0x18, 1u << 17, 4);  // P1.17 an output
  for (const Case& c : cases) {
    // Offset 0x14 drives the pin high for the 6 g range, 0x1C drives it low for 1.5 g.
    board.bus.write(sim::kGpioBase + (c.high_range ? 0x14 : 0x1C), 1u << 17, 4);
    board.accel.set_acceleration(c.a);
    // Select bit n picks input n, so z, y and x are on inputs 1, 2 and 3.
    const struct {
      uint32_t sel;
      double g;
    } axes[] = {{0x02, c.a.z}, {0x04, c.a.y}, {0x08, c.a.x}};
    for (const auto& axis : axes) {
      board.bus.write(kCr, 0x0020FF00 | axis.sel | kStartNow, 4);
      board.clock.advance_to(board.clock.now() + board.adc0.conversion_time());
      // Zero g sits at 1.65 V. At 6 g in the high range, 1.65 + 6 x 0.206 = 2.886 V gives code
      // 895.
      EXPECT_EQ(result(board.bus.read(kGdr, 4)), code_of(1.65 + axis.g * c.volts_per_g))
          << "sel " << axis.sel << " g " << axis.g << (c.high_range ? " 6g" : " 1.5g");
    }
  }
}

TEST_F(AdcTest, AccelerometerDefaultIsLyingFlat) {
  EXPECT_DOUBLE_EQ(board.accel.output_volts(board.accel.acceleration().x), 1.65);
  // The range pin is untouched here, so 1 g on z adds the 0.8 V of the 1.5 g range.
  EXPECT_DOUBLE_EQ(board.accel.output_volts(board.accel.acceleration().z), 1.65 + 0.8);
}

}  // namespace
