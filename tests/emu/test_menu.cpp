// The bench menu of the real image on the emulated board, driven through its console
// the way a person at the terminal drives it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "emu_bench.h"
#include "sim/vcd_writer.h"
#include "support/menu_cases.h"
#include "support/scratch_dir.h"
#include "support/uart_rate.h"

namespace {

// The menu as the wire carries it.
std::string menu(const std::string& sense, const std::string& channel, const std::string& baud,
                 const std::string& power) {
  return menucases::menu_text(sense, channel, baud, power);
}

// The wire form of a text: every "\r\n" leaves as CR CR LF.
std::string wire(const std::string& text) {
  // A CR goes in before every LF and nothing else changes, so "a\r\n" (3 bytes) becomes "a\r\r\n"
  // (4 bytes), and a lone "\n" would become "\r\n".
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

using menucases::kMenuEnd;

// Each test gets its own bench, booted up to the first menu. Tests read the console through
// press() and since_last(), which share one mark in the output, so every byte is handed out once
// and in order.
class MenuEmuTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running. The mark is set last, behind the
  // start-up menu, so the first press() returns only what its own key caused.
  void SetUp() override {
    ASSERT_TRUE(bench.loaded()) << bench.load_error();
    ASSERT_TRUE(bench.wait_for("UART0 setup...", 5.0));
    ASSERT_TRUE(bench.wait_for(kMenuEnd, 1.0));
    start_of_next_ = bench.output().size();
  }

  // Types `key` and waits for the menu that follows; returns everything the console
  // received from the key on.
  std::string press(const std::string& key, double seconds = 1.0) {
    bench.send(key);
    // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT. After
    // a timeout the caller still gets the partial text, and its comparison shows what is absent.
    EXPECT_TRUE(bench.wait_for(kMenuEnd, seconds)) << "after key " << int(key[0]);
    return since_last();
  }
  // Reading moves the mark: a second call with no new output returns an empty string. A test that
  // calls bench.send() itself must call this, or the next press() returns the older text as well.
  std::string since_last() {
    std::string out = bench.output().substr(start_of_next_);
    start_of_next_ = bench.output().size();
    return out;
  }

  emutest::Bench bench;
  // Index into bench.output() of the first byte not yet returned.
  size_t start_of_next_ = 0;
};

TEST_F(MenuEmuTest, StartUpMenuByteForByte) {
  const std::string& out = bench.output();
  const std::string expected = wire("UART0 setup...\r\n") + menu("1.5g", "GPS", "115200", "off");
  // Only the tail is compared, so anything printed ahead of the start-up text is ignored. The size
  // check comes first because the unsigned subtraction below would wrap on a shorter output.
  ASSERT_GE(out.size(), expected.size());
  EXPECT_EQ(out.substr(out.size() - expected.size()), expected);
  // The LEDs light on a low level, so all three are lit once the menu is up.
  for (unsigned led : {18u, 19u, 20u})
    EXPECT_FALSE(bench.board.gpio.level(0, led)) << "LED on P0." << led;
}

TEST_F(MenuEmuTest, EachPressStepsItsValueAndTheBoardFollows) {
  // All rows run on one bench, so each starts from the state the row before it left; reordering
  // the table breaks the expected values.
  for (const menucases::Press& p : menucases::kPresses) {
    SCOPED_TRACE(std::string("key ") + p.key + " to " + p.sense + "/" + p.channel + "/" + p.baud +
                 "/" + p.power);
    EXPECT_EQ(press(std::string(1, p.key)), menu(p.sense, p.channel, p.baud, p.power));
    EXPECT_EQ(bench.board.gpio.level(1, 17), p.p117);
    EXPECT_EQ(bench.board.gpio.level(1, 22), p.p122);
    EXPECT_EQ(bench.board.gpio.level(0, 16), p.p016);
    EXPECT_EQ(bench.board.gpio.level(0, 21), p.p021);
    EXPECT_TRUE(boardtest::DivisorGivesRate(bench.board.uart1.divisor(), std::stoi(p.baud)));
    // P1.22 is the low select bit and P0.16 the high one: P1.22 high with P0.16 low selects 1, the
    // reverse selects 2.
    EXPECT_EQ(bench.board.mux.selected(),
              bench.board.gpio.level(1, 22) + 2u * bench.board.gpio.level(0, 16));
  }
}

TEST_F(MenuEmuTest, OtherKeysReprintTheMenuAndChangeNothing) {
  // Whole-port snapshots, taken before the first key, catch a change on any line, not just on
  // those the menu is known to drive.
  const uint32_t io0 = bench.board.gpio.levels(0), io1 = bench.board.gpio.levels(1);
  const uint16_t uart1_divisor = bench.board.uart1.divisor();
  for (const char* key : {"9", "0", "\r", "x"}) {
    EXPECT_EQ(press(key), menu("1.5g", "GPS", "115200", "off")) << int(key[0]);
  }
  EXPECT_EQ(bench.board.gpio.levels(0), io0);
  EXPECT_EQ(bench.board.gpio.levels(1), io1);
  EXPECT_EQ(bench.board.uart1.divisor(), uart1_divisor);
  EXPECT_TRUE(boardtest::DivisorGivesRate(uart1_divisor, 115200));
}

int adc_code(double volts) {
  // Full scale is 3.3 V for code 1023, and voltages outside the range stick at the ends. In the 6g
  // range x = 0.75 g gives 1.65 + 0.75 * 0.206 = 1.8045 V, which is code 559.
  return static_cast<int>(std::lround(std::clamp(volts, 0.0, 3.3) / 3.3 * 1023));
}

TEST_F(MenuEmuTest, ReadoutMatchesTheAccelerometerInBothRangesUntilASpace) {
  const sim::Acceleration a{0.75, -0.5, 1.25};
  bench.board.accel.set_acceleration(a);
  // The first pass runs in the 1.5g range the board starts in; the press("2") at the end of the
  // body moves it to 6g for the second.
  for (const double volts_per_g : {0.800, 0.206}) {
    SCOPED_TRACE(volts_per_g);
    // Taken before the key, so that the difference below counts the conversions of this readout
    // alone.
    const uint64_t conversions_before = bench.board.adc0.conversions();
    bench.send("1");
    const std::string line = wire("\r\nx = " + std::to_string(adc_code(1.65 + a.x * volts_per_g)) +
                                  "\ty = " + std::to_string(adc_code(1.65 + a.y * volts_per_g)) +
                                  "\tz = " + std::to_string(adc_code(1.65 + a.z * volts_per_g)));
    ASSERT_TRUE(bench.wait_for(line, 0.5));
    bench.send("ab\r");  // dropped: the readout goes on
    for (int i = 0; i < 5; ++i)
      ASSERT_TRUE(bench.wait_for(line, 0.5)) << "reading after the other bytes";
    bench.send(" ");
    ASSERT_TRUE(bench.wait_for(kMenuEnd, 1.0));
    // The mark was last moved by SetUp or by press("2"), so this holds every reading of the pass
    // followed by one menu.
    std::string out = since_last();
    const std::string next_menu = menu(volts_per_g > 0.5 ? "1.5g" : "6g", "GPS", "115200", "off");
    ASSERT_GE(out.size(), next_menu.size());
    EXPECT_EQ(out.substr(out.size() - next_menu.size()), next_menu);
    out.erase(out.size() - next_menu.size());
    size_t readings = 0;
    // Stepping by the whole line counts readings without overlap. With the menu cut off, count
    // times length must give the full size, so one stray byte or one differing reading fails the
    // test.
    for (size_t at = 0; (at = out.find(line, at)) != std::string::npos; at += line.size())
      ++readings;
    EXPECT_EQ(out.size(), readings * line.size()) << "only readings between the menus";
    // One conversion per axis and reading: 5 readings would need exactly 15.
    EXPECT_EQ(bench.board.adc0.conversions() - conversions_before, 3 * readings);
    press("2");
  }
}

TEST_F(MenuEmuTest, GpsSentencesThroughTheBridgeAtTheReceiversRate) {
  // Set before key 6 switches the receiver on, so that the delay applies to this power-up.
  bench.board.gps.set_startup_time(200 * sim::kPicosPerMilli);
  press("6");
  ASSERT_TRUE(bench.board.gps.powered());
  press("5");
  EXPECT_TRUE(boardtest::DivisorGivesRate(bench.board.uart1.divisor(), 4800));
  std::vector<uint8_t> to_uart1;
  // Attached before the bridge opens, so it records whatever UART1 sends from key 8 on; the
  // expected total is nothing, control-S included.
  bench.board.uart1.on_transmit([&](uint8_t b, sim::Picos) { to_uart1.push_back(b); });
  bench.send("8");
  ASSERT_TRUE(bench.wait_for("$GPGGA,", 3.0));
  ASSERT_TRUE(bench.wait_for("$GPRMC,", 1.5));
  // Waits for a line end, so that the last sentence is not cut off by the control-S.
  EXPECT_TRUE(bench.wait_for("\r\n", 0.5));
  bench.send("\x13");
  ASSERT_TRUE(bench.wait_for(kMenuEnd, 1.5));
  EXPECT_TRUE(to_uart1.empty()) << "control-S went to UART1";
  const std::string out = since_last();
  // Whole sentences pass unchanged: each "$GP...*HH\r\n" with a valid checksum.
  size_t checked = 0;
  for (size_t at = out.find("$GP"); at != std::string::npos; at = out.find("$GP", at + 1)) {
    // A sentence needs five characters from the star on: the star, two hex digits, CR and LF.
    // Fragments are skipped rather than failed, which is why a minimum count is checked after the
    // loop.
    const size_t star = out.find('*', at);
    if (star == std::string::npos || star + 5 > out.size() || out.compare(star + 3, 2, "\r\n") != 0)
      continue;
    unsigned sum = 0;
    // The NMEA checksum is the XOR of the characters between the dollar sign and the star, both
    // left out.
    for (size_t i = at + 1; i < star; ++i) sum ^= static_cast<unsigned char>(out[i]);
    EXPECT_EQ(std::stoul(out.substr(star + 1, 2), nullptr, 16), sum)
        << out.substr(at, star + 3 - at);
    ++checked;
  }
  EXPECT_GE(checked, 4u);
}

TEST_F(MenuEmuTest, BridgeControlSOnlyFromTheConsoleEndsIt) {
  press("3");
  press("3");  // the Bluetooth port
  std::string at_port;
  bench.board.bt.set_receiver([&](uint8_t b) { at_port += static_cast<char>(b); });
  bench.send("8");
  // Gives the firmware time to enter the bridge before the port starts sending.
  bench.run_for(0.1);
  // The newline also ends the hex escape: a "c" directly after \x13 would be read as one more hex
  // digit.
  bench.board.bt.send("ab\x13\ncd");
  ASSERT_TRUE(bench.wait_for("ab\x13\ncd", 0.5)) << "control-S from UART1 reaches the console raw";
  bench.send("hi\n");
  bench.run_for(0.05);
  EXPECT_EQ(at_port, "hi\n");
  bench.send("\x13");
  ASSERT_TRUE(bench.wait_for(kMenuEnd, 1.0));
  // Leaves time for a late byte to arrive at the port, so that the unchanged text below means
  // something.
  bench.run_for(0.01);
  EXPECT_EQ(at_port, "hi\n") << "control-S from the console never reaches UART1";
}

TEST_F(MenuEmuTest, CellPulseLastsTheLoopAndSwitchesTheModuleOn) {
  // Drops the changes of the boot, so the list holds only what key 7 causes.
  bench.board.gpio.clear_changes();
  EXPECT_EQ(press("7", 5.0), wire("\r\n...Sent...\r\n") + menu("1.5g", "GPS", "115200", "off"));
  std::vector<sim::LineChange> pulse;
  for (const sim::LineChange& c : bench.board.gpio.changes()) {
    if (c.port == 0 && c.line == 13) pulse.push_back(c);
  }
  // Exactly one rise and one fall; the indexing below depends on there being two entries.
  ASSERT_EQ(pulse.size(), 2u);
  ASSERT_TRUE(pulse[0].level);
  ASSERT_FALSE(pulse[1].level);
  const sim::Picos length = pulse[1].time - pulse[0].time;
  // 4,500,000 iterations of a loop of a few instructions at 48 MHz: at least 4 cycles
  // and at most 20 per iteration.
  const double cycles_per_iteration =
      static_cast<double>(length) / sim::kPicosPerSecond * 48e6 / 4.5e6;
  RecordProperty("cell_pulse_us", std::to_string(length / sim::kPicosPerMicro));
  std::printf("cell pulse: %.3f ms, %.2f cycles per iteration\n",
              static_cast<double>(length) / sim::kPicosPerMilli, cycles_per_iteration);
  // At 48 MHz these bounds allow a pulse of 0.375 s to 1.875 s, which is why press() was given 5 s
  // instead of its default.
  EXPECT_GE(cycles_per_iteration, 4.0);
  EXPECT_LE(cycles_per_iteration, 20.0);
  EXPECT_EQ(bench.board.cell.last_pulse(), length);
  EXPECT_TRUE(bench.board.cell.on());

  press("3");  // channel 1: the cell module
  bench.send("8");
  bench.run_for(0.1);
  bench.send("AT\r");
  EXPECT_TRUE(bench.wait_for("OK\r\n", 0.5));
  bench.send("ATZZ\r");
  EXPECT_TRUE(bench.wait_for("ERROR\r\n", 0.5));
  bench.send("\x13");
  EXPECT_TRUE(bench.wait_for(kMenuEnd, 1.0));
}

}  // namespace

namespace {

// A dump of a short boot: GTKWave's loader reads it (converted to FST and back, the same
// changes come out), and it shows the blink pattern on the three LED lines.
TEST(MenuEmuVcd, ShortBootDumpOpensInGtkwave) {
  if (std::system("command -v vcd2fst >/dev/null 2>&1 && command -v fst2vcd >/dev/null 2>&1") !=
      0) {
    GTEST_SKIP() << "GTKWave's vcd2fst/fst2vcd not installed";
  }
  const test_support::ScratchDir dir;
  const std::string base = dir.file("boot");
  {
    // The scope destroys the dump writer, then the bench it refers to, before the converter opens
    // the file.
    emutest::Bench bench;
    ASSERT_TRUE(bench.loaded()) << bench.load_error();
    sim::VcdFile vcd(bench.board.gpio, bench.board.clock, base + ".vcd");
    ASSERT_TRUE(vcd.ok());
    ASSERT_TRUE(bench.wait_for(kMenuEnd, 5.0));
  }
  const std::string vcd2fst = "vcd2fst " + base + ".vcd " + base + ".fst 2>&1";
  FILE* p = popen(vcd2fst.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string messages;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) messages += buf;
  ASSERT_EQ(pclose(p), 0) << messages;
  // Leaving out the first letter matches both "Error" and "error", in case the converter complains
  // but still exits with 0.
  EXPECT_EQ(messages.find("rror"), std::string::npos) << messages;
  ASSERT_EQ(std::system(("fst2vcd " + base + ".fst > " + base + ".back.vcd 2>/dev/null").c_str()),
            0);

  // Value changes per signal name, from either file.
  auto changes = [](const std::string& path) {
    std::ifstream in(path);
    // Maps identifier codes to signal names. Changes are keyed by name, so the two files may
    // assign different codes.
    std::map<std::string, std::string> names;
    std::map<std::string, std::vector<std::pair<uint64_t, char>>> out;
    std::string tok;
    uint64_t now = 0;
    bool body = false;
    while (in >> tok) {
      if (!body) {
        if (tok == "$var") {
          std::string type, width, id, name;
          in >> type >> width >> id >> name;
          names[id] = name;
        } else if (tok == "$enddefinitions") {
          body = true;
        }
      } else if (tok[0] == '#') {
        // "#1500" sets the time for all changes up to the next such token.
        now = std::stoull(tok.substr(1));
      } else if (tok[0] == '0' || tok[0] == '1') {
        // A change is the value with the code attached: "0!" sets the signal with code "!" to 0.
        // Tokens of other forms are passed over.
        out[names[tok.substr(1)]].push_back({now, tok[0]});
      }
    }
    return out;
  };
  const auto ours = changes(base + ".vcd");
  const auto back = changes(base + ".back.vcd");
  EXPECT_EQ(back, ours);
  for (const char* led : {"led0", "led1", "led2"}) {
    ASSERT_TRUE(ours.count(led)) << led;
    // Initialize turns it off (high); five blink passes; config_menu lights it.
    EXPECT_GE(ours.at(led).size(), 11u) << led;
    EXPECT_EQ(ours.at(led).back().second, '0') << led << " lit at the menu";
  }
}

}  // namespace
