// The test menu on the board model: keys arrive on UART0 as a terminal would send them,
// one menu pass (menu_step) runs at a time, and what the console receives, the lines
// and the registers are checked. Every run is bounded in emulated time: a watchdog on
// the bus ends a pass that does not finish.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/menu.h"
#include "board/sensors.h"
#include "board/serial.h"
#include "console/rprintf.h"
#include "sim/serial_source.h"
#include "support/board_fixture.h"
#include "support/menu_cases.h"
#include "support/registers.h"
#include "support/time_units.h"
#include "support/uart_rate.h"

namespace {

using boardtest::kMs;

// Thrown from the bus to leave the firmware when a pass runs past its bound, or when
// a test has seen what it waited for (config_menu never returns by itself).
struct LeaveFirmware {
  bool timed_out;
};

using menucases::menu_text;

const std::string kStartMenu = menu_text("1.5g", "GPS", "115200", "off");

class MenuTest : public boardtest::BoardTest {
 protected:
  MenuTest() {
    start_clocks_48mhz();
    board::Initialize();
    board::port = 0;
    rprintf_devopen(boardtest::console_putchar);
    board::setup_uart0(115200);
    board::setup_uart1(115200);
    board::sense = 0;
    board::channel = 0;
    board::temp_baud = 6;
    board::EM_408_power = 0;
    board.bus.add_observer([this](const sim::BusAccess&) {
      if (board.clock.now() > deadline_) throw LeaveFirmware{true};
      if (stop_when_ && stop_when_()) throw LeaveFirmware{false};
    });
    flush();
  }

  // Lets the console drain, then forgets what it received and the accesses so far.
  void flush() {
    run_for(2 * kMs);
    console.clear();
    log.clear();
  }

  // One menu pass with `keys` typed on the console; returns what the console received.
  std::string step(const std::string& keys, sim::Picos bound = 500 * kMs) {
    keyboard.send(keys);
    run_pass([] { board::menu_step(); }, bound);
    run_for(2 * kMs);
    return console.text();
  }

  void run_pass(void (*pass)(), sim::Picos bound) {
    deadline_ = board.clock.now() + bound;
    try {
      pass();
    } catch (const LeaveFirmware& leave) {
      if (leave.timed_out) ADD_FAILURE() << "menu pass did not end within its bound";
    }
    deadline_ = ~sim::Picos{0};
    stop_when_ = nullptr;
  }

  uint16_t uart1_divisor() const { return board.uart1.divisor(); }

  sim::SerialSource keyboard{board.clock, &board.uart0};
  std::function<bool()> stop_when_;
  sim::Picos deadline_ = ~sim::Picos{0};
};

TEST_F(MenuTest, ConfigMenuLightsLedsAndShowsTheStartValues) {
  // Stop once the menu is out and the firmware is waiting for a key.
  stop_when_ = [this] {
    return console.text().size() >= kStartMenu.size() && board.uart0.rx_count() == 0;
  };
  run_pass([] { board::config_menu(); }, 200 * kMs);
  EXPECT_EQ(console.text(), kStartMenu);
  for (unsigned led : {18u, 19u, 20u})
    EXPECT_FALSE(board.gpio.level(0, led)) << "LED on P0." << led;
}

TEST_F(MenuTest, EachToggleBringsItsValueRoundWithTheBoard) {
  std::string shown = kStartMenu;
  for (const menucases::Press& p : menucases::kPresses) {
    SCOPED_TRACE(std::string("key ") + p.key + " to " + p.sense + "/" + p.channel + "/" + p.baud +
                 "/" + p.power);
    EXPECT_EQ(step(std::string(1, p.key)), shown);
    flush();
    EXPECT_EQ(board.gpio.level(1, 17), p.p117);
    EXPECT_EQ(board.gpio.level(1, 22), p.p122);
    EXPECT_EQ(board.gpio.level(0, 16), p.p016);
    EXPECT_EQ(board.gpio.level(0, 21), p.p021);
    EXPECT_EQ(board.gps.powered(), p.p021);
    EXPECT_TRUE(boardtest::DivisorGivesRate(uart1_divisor(), std::stoi(p.baud)));
    shown = menu_text(p.sense, p.channel, p.baud, p.power);
  }
  EXPECT_EQ(step("\r"), kStartMenu) << "all values back at their start";
}

TEST_F(MenuTest, OtherKeysReprintTheMenuAndChangeNothing) {
  for (const std::string key : {"9", "0", "\r", "a", " ", "\x13"}) {
    const uint32_t io0 = board.gpio.levels(0), io1 = board.gpio.levels(1);
    EXPECT_EQ(step(key), kStartMenu) << int(key[0]);
    for (const boardtest::RegWrite& w : log.writes())
      EXPECT_EQ(w.address, reg::U0THR) << "key " << int(key[0]);
    EXPECT_EQ(board.gpio.levels(0), io0);
    EXPECT_EQ(board.gpio.levels(1), io1);
    flush();
  }
  EXPECT_EQ(step("9"), kStartMenu);
}

// Readings as the firmware prints them: a line break, then x, y, z with tabs between.
std::string reading_line(int x, int y, int z) {
  return "\r\r\nx = " + std::to_string(x) + "\ty = " + std::to_string(y) +
         "\tz = " + std::to_string(z);
}

int adc_code(double volts) {
  return static_cast<int>(std::lround(std::fmin(std::fmax(volts, 0.0), 3.3) / 3.3 * 1023));
}

TEST_F(MenuTest, AccelerometerReadoutInBothRangesUntilASpace) {
  const sim::Acceleration a{0.5, -1.0, 1.0};
  board.accel.set_acceleration(a);
  struct Range {
    const char* shown;
    double volts_per_g;
  };
  for (const Range& range : {Range{"1.5g", 0.800}, Range{"6g", 0.206}}) {
    SCOPED_TRACE(range.shown);
    const std::string line = reading_line(adc_code(1.65 + a.x * range.volts_per_g),
                                          adc_code(1.65 + a.y * range.volts_per_g),
                                          adc_code(1.65 + a.z * range.volts_per_g));
    // The menu takes about 42 ms on the wire. Other bytes during the readout are
    // dropped; only the space, later, ends it.
    board.clock.schedule_in(60 * kMs, [this] { keyboard.send("xq\r"); });
    board.clock.schedule_in(90 * kMs, [this] { keyboard.send(" "); });
    const std::string menu = menu_text(range.shown, "GPS", "115200", "off");
    const std::string out = step("1");
    ASSERT_EQ(out.substr(0, menu.size()), menu);
    std::string rest = out.substr(menu.size());
    size_t readings = 0;
    while (!rest.empty() && rest.compare(0, line.size(), line) == 0) {
      rest.erase(0, line.size());
      ++readings;
    }
    EXPECT_TRUE(rest.empty()) << "after " << readings << " readings: " << rest.substr(0, 80);
    EXPECT_GE(readings, 10u) << "the readout went on past the other bytes";
    EXPECT_EQ(log.values_written_to(0xE0034000).back(), 0u) << "converter powered down";
    flush();
    step("2");
    flush();
  }
}

TEST_F(MenuTest, SdCardVerdictAfterTwoBlankLines) {
  const std::string out = step("4");
  EXPECT_EQ(out, kStartMenu + "\r\r\n\r\r\nSuccess\r\r\n");
  flush();
  board.card.set_inserted(false);
  const std::string failed = step("4");
  ASSERT_EQ(failed.substr(0, kStartMenu.size() + 6), kStartMenu + "\r\r\n\r\r\n");
  EXPECT_EQ(failed.substr(failed.size() - 9), "Failed\r\r\n");
}

TEST_F(MenuTest, CellPulseRisesAndFallsOnP013) {
  board.gpio.clear_changes();
  EXPECT_EQ(step("7"), kStartMenu + "\r\r\n...Sent...\r\r\n");
  std::vector<bool> levels;
  for (const sim::LineChange& c : board.gpio.changes()) {
    if (c.port == 0 && c.line == 13) levels.push_back(c.level);
  }
  EXPECT_EQ(levels, (std::vector<bool>{true, false}));
  std::vector<boardtest::RegWrite> gpio_writes = log.writes_in(0xE0028000, 0x20);
  EXPECT_EQ(gpio_writes, (std::vector<boardtest::RegWrite>{{reg::IO0SET, 0x00002000},
                                                           {reg::IO0CLR, 0x00002000}}));
}

TEST_F(MenuTest, PassThroughBothWaysUntilControlSFromTheConsole) {
  step("33");  // channel 2: the Bluetooth port
  flush();
  step("");
  ASSERT_EQ(board.mux.selected(), 2u);
  flush();
  std::string at_port;
  board.bt.set_receiver([&](uint8_t b) { at_port += static_cast<char>(b); });
  // The port answers with bytes that include a control-S and a bare line feed: they
  // reach the console unchanged. The console's control-S comes last.
  // (The menu takes about 42 ms on the wire before the bridge starts.)
  board.clock.schedule_in(60 * kMs, [this] { board.bt.send("ab\x13\ncd"); });
  board.clock.schedule_in(70 * kMs, [this] { keyboard.send("hi\n"); });
  board.clock.schedule_in(100 * kMs, [this] { keyboard.send("\x13"); });
  const std::string out = step("8");
  EXPECT_EQ(at_port, "hi\n") << "console bytes reach the port raw, control-S never";
  const std::string menu = menu_text("1.5g", "Bluetooth port", "115200", "off");
  ASSERT_EQ(out.substr(0, menu.size()), menu);
  EXPECT_EQ(out.substr(menu.size()), "ab\x13\ncd");
  flush();
  EXPECT_EQ(step("9"), menu) << "the bridge was left";
}

}  // namespace

namespace {

// The receiver's sentences through the bridge: at 4800 baud they arrive as sent; at
// 115200 (UART1's rate after start-up) the console shows only garbage.
TEST_F(MenuTest, GpsSentencesThroughTheBridgeOnlyAtItsRate) {
  // The first set starts while the bridge runs: power on, the next menu (about 42 ms on
  // the wire), then the bridge.
  board.gps.set_startup_time(60 * kMs);
  for (const bool at_4800 : {false, true}) {
    SCOPED_TRACE(at_4800 ? "UART1 at 4800" : "UART1 at 115200");
    if (at_4800) step("5");
    step("6");
    flush();
    ASSERT_TRUE(board.gps.powered());
    const sim::Picos bridge_time = at_4800 ? 850 * kMs : 300 * kMs;
    board.clock.schedule_in(bridge_time, [this] { keyboard.send("\x13"); });
    const std::string out = step("8", 2 * bridge_time);
    const std::string menu = menu_text("1.5g", "GPS", at_4800 ? "4800" : "115200", "on");
    ASSERT_EQ(out.substr(0, menu.size()), menu);
    const std::string bridged = out.substr(menu.size());
    EXPECT_FALSE(bridged.empty());
    for (const char* type : {"$GPGGA,", "$GPGSA,", "$GPGSV,", "$GPRMC,"}) {
      EXPECT_EQ(bridged.find(type) != std::string::npos, at_4800)
          << type << " in " << bridged.substr(0, 120);
    }
    step("6");
    flush();
  }
}

}  // namespace
