// get_adc, set_sense and set_mux on the board model: register values and their order,
// the readings, and the lines they leave.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "board/menu.h"
#include "board/sensors.h"
#include "platform/host_seam.h"
#include "support/board_fixture.h"
#include "support/registers.h"

namespace {

using boardtest::RegWrite;

// Runs the sensor routines against the board model and judges them by their effects. Inputs go in
// through the model's ADC voltages and the globals sense and channel; results come back through
// the x, y and z readings, the bus log and the pin levels. The constructor clears the log last, so
// its own clock and direction writes don't count as the routine's. The sense and mux tables run in
// row order on one board, so a row that expects no writes checks levels left by the row before.
class SensorsTest : public boardtest::BoardTest {
 protected:
  SensorsTest() {
    start_clocks_48mhz();
    // No conversion gives -1, so a reading that get_adc fails to store shows up.
    board::x_sense = board::y_sense = board::z_sense = -1;
    board::sense = 0;
    board::channel = 0;
    // The select lines as Initialize leaves them: outputs, low.
    board.bus.write(reg::IO0DIR, 1u << 16, 4);
    board.bus.write(reg::IO1DIR, (1u << 17) | (1u << 22), 4);
    log.clear();
  }
  void set_inputs(double z, double y, double x) {
    board.adc0.connect(1, [z] { return z; });
    board.adc0.connect(2, [y] { return y; });
    board.adc0.connect(3, [x] { return x; });
  }
};

TEST_F(SensorsTest, GetAdcConvertsZThenYThenXAndPowersDown) {
  // Volts of 3.3 * n / 1023 convert to n; three different values expose swapped channels.
  set_inputs(3.3 * 100 / 1023, 3.3 * 500 / 1023, 3.3 * 900 / 1023);
  board::get_adc();
  EXPECT_EQ(board::z_sense, 100);
  EXPECT_EQ(board::y_sense, 500);
  EXPECT_EQ(board::x_sense, 900);
  // Three writes per channel: the channel's select bit (0x02, 0x04, 0x08 for inputs 1, 2, 3), the
  // same value with bit 24 added to start, then 0.
  const std::vector<uint32_t> expected = {0x0020FF02, 0x0120FF02, 0, 0x0020FF04, 0x0120FF04, 0,
                                          0x0020FF08, 0x0120FF08, 0};
  EXPECT_EQ(log.values_written_to(reg::AD0CR), expected);
  EXPECT_EQ(board.bus.read(reg::AD0CR, 4), 0u);
  EXPECT_EQ(board.adc0.conversions(), 3u) << "each conversion waited for its own result";
}

TEST_F(SensorsTest, GetAdcFullScaleAndGround) {
  struct Case {
    double volts;
    int reading;
  };
  // 4.0 V is above the reference and clamps to 1023; 1.65 V is 511.5 steps and rounds up to 512.
  const Case cases[] = {{3.3, 1023}, {0.0, 0}, {4.0, 1023}, {1.65, 512}};
  for (const Case& c : cases) {
    set_inputs(c.volts, c.volts, c.volts);
    board::get_adc();
    EXPECT_EQ(board::z_sense, c.reading) << c.volts;
    EXPECT_EQ(board::y_sense, c.reading) << c.volts;
    EXPECT_EQ(board::x_sense, c.reading) << c.volts;
  }
}

// Passes accesses on to the board, but shows AD0GDR with every bit outside RESULT set
// once DONE is: the bits below 6 and above 15 must not reach the readings.
class NoisyResultBus : public platform::HostBus {
 public:
  // Takes the inner bus's place until the destructor attaches it again, so inner must outlive this
  // object.
  explicit NoisyResultBus(platform::HostBus& inner) : inner_(inner) {
    platform::attach_host_bus(this);
  }
  ~NoisyResultBus() override { platform::attach_host_bus(&inner_); }
  uint32_t load(uint32_t address, unsigned size) override {
    uint32_t v = inner_.load(address, size);
    // Bit 31 is DONE; before it is set the value passes unchanged. A result of 257 reads
    // 0x80004040 and becomes 0xFFFF407F, whose bits 6 to 15 still hold 257.
    if (address == reg::AD0GDR && (v & 0x80000000)) v |= 0xFFFF003F;
    return v;
  }
  void store(uint32_t address, uint32_t value, unsigned size) override {
    inner_.store(address, value, size);
  }

 private:
  platform::HostBus& inner_;
};

TEST_F(SensorsTest, GetAdcKeepsOnlyResultBits) {
  NoisyResultBus noisy(seam);
  for (const double volts : {0.0, 3.3, 3.3 * 257 / 1023}) {
    set_inputs(volts, volts, volts);
    board::get_adc();
    const int expected = volts == 0.0 ? 0 : volts == 3.3 ? 1023 : 257;
    EXPECT_EQ(board::z_sense, expected);
    EXPECT_EQ(board::x_sense, expected);
  }
}

TEST_F(SensorsTest, SetSenseDrivesOnlyP117) {
  // Other port 1 lines as outputs with a pattern that must survive.
  board.bus.write(reg::IO1DIR, 0xFFFF0000, 4);
  // Bit 17 is 0 in this pattern, so the line under test starts low.
  board.bus.write(reg::IO1SET, 0xA5A50000, 4);
  struct Case {
    unsigned char sense;
    std::vector<RegWrite> writes;
    bool p117;
  };
  const Case cases[] = {
      {1, {{reg::IO1SET, 0x00020000}}, true},
      {0, {{reg::IO1CLR, 0x00020000}}, false},
      {1, {{reg::IO1SET, 0x00020000}}, true},
      {2, {}, true},  // not a range: nothing written, the line keeps its level
  };
  for (const Case& c : cases) {
    log.clear();
    board::sense = c.sense;
    board::set_sense();
    EXPECT_EQ(log.writes(), c.writes) << int(c.sense);
    EXPECT_EQ(board.gpio.level(1, 17), c.p117) << int(c.sense);
    EXPECT_EQ(board.gpio.levels(1) & ~0x00020000u, 0xA5A50000u & ~0x00020000u) << int(c.sense);
  }
}

TEST_F(SensorsTest, SetMuxDrivesP122ThenP016) {
  struct Case {
    unsigned char channel;
    std::vector<RegWrite> writes;
    bool p122;
    bool p016;
  };
  // Bit 0 of the channel goes to P1.22 and bit 1 to P0.16: channel 2 clears the first and sets the
  // second. Row 4 follows row 3 because both lines are then high, and taking just the low two bits
  // of 4 would clear them.
  const Case cases[] = {
      {1, {{reg::IO1SET, 0x00400000}, {reg::IO0CLR, 0x00010000}}, true, false},
      {2, {{reg::IO1CLR, 0x00400000}, {reg::IO0SET, 0x00010000}}, false, true},
      {3, {{reg::IO1SET, 0x00400000}, {reg::IO0SET, 0x00010000}}, true, true},
      {4, {}, true, true},  // not a channel: both lines keep their levels
      {0, {{reg::IO1CLR, 0x00400000}, {reg::IO0CLR, 0x00010000}}, false, false},
  };
  for (const Case& c : cases) {
    log.clear();
    board::channel = c.channel;
    board::set_mux();
    EXPECT_EQ(log.writes(), c.writes) << int(c.channel);
    EXPECT_EQ(board.gpio.level(1, 22), c.p122) << int(c.channel);
    EXPECT_EQ(board.gpio.level(0, 16), c.p016) << int(c.channel);
    // Channel 4 leaves the mux on 3, so its selection can't be compared with the channel number.
    if (c.channel < 4) {
      EXPECT_EQ(board.mux.selected(), c.channel);
    }
  }
}

}  // namespace
