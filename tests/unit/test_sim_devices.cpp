// The devices behind UART1 and the GPIO trace: the serial multiplexer, the GPS
// receiver, the cell module, the plain ports and the value change dump.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/serial_source.h"
#include "sim/vcd_writer.h"
#include "support/board_fixture.h"
#include "support/registers.h"
#include "support/scratch_dir.h"
#include "support/time_units.h"

namespace {

using boardtest::kMs;

// A board whose control lines are outputs, driven by bus writes as the firmware would.
class DevicesTest : public ::testing::Test {
 protected:
  DevicesTest() {
    // A bus fault fails the running test but does not stop it, so a wrong register address shows
    // up with its reason and address.
    board.bus.set_fault_handler([](const sim::BusAccess& a, const std::string& why) {
      ADD_FAILURE() << why << " at 0x" << std::hex << a.address;
    });
    // Direction bits must be set before any line is driven: a SET or CLR write reaches the pin
    // only while it is an output. Tests that replace a direction register have to keep these bits.
    board.bus.write(reg::IO0DIR, (1u << 13) | (1u << 16) | (1u << 21), 4);
    board.bus.write(reg::IO1DIR, (1u << 17) | (1u << 22), 4);
  }
  // The set and clear registers act on the one bit written, so the other lines of the port keep
  // their levels without a read-modify-write.
  void line(unsigned port, unsigned bit, bool high) {
    board.bus.write(
        port == 0 ? (high ? reg::IO0SET : reg::IO0CLR) : (high ? reg::IO1SET : reg::IO1CLR),
        1u << bit, 4);
  }
  // Bit 0 of the channel goes to P1.22 and bit 1 to P0.16, in two writes. Going from channel 1 to
  // 2 therefore passes through channel 0, though the clock is not advanced here between the
  // writes.
  void select(unsigned channel) {
    line(1, 22, channel & 1);
    line(0, 16, channel & 2);
  }
  void run_for(sim::Picos t) { board.clock.advance_to(board.clock.now() + t); }
  // The line is left low, and the clock moves by exactly the given length between the two edges,
  // which lets a test check a threshold to the millisecond.
  void pulse(sim::Picos length) {
    line(0, 13, true);
    run_for(length);
    line(0, 13, false);
  }

  sim::Board board;
};

// What a device's input received.
class Capture : public sim::SerialSink {
 public:
  // Frames are recorded whatever their bit time, so a test can check the rate of a line as well as
  // its text.
  void receive_frame(const sim::SerialFrame& f) override {
    text += static_cast<char>(f.data);
    frames.push_back(f);
  }
  std::string text;
  std::vector<sim::SerialFrame> frames;
};

TEST_F(DevicesTest, MuxRoutesUart1ToTheSelectedDeviceOnly) {
  Capture devices[4];
  Capture uart;
  for (unsigned c = 0; c < 4; ++c) board.mux.connect_device(c, &devices[c]);
  board.mux.set_uart_receiver(&uart);
  for (unsigned selected = 0; selected < 4; ++selected) {
    SCOPED_TRACE(selected);
    select(selected);
    EXPECT_EQ(board.mux.selected(), selected);
    // This is the direction from UART1 to a device. Each channel gets its own letter, so a
    // misrouted frame would show in the wrong device's text.
    board.mux.receive_frame(sim::SerialFrame{static_cast<uint8_t>('a' + selected), 1, 8, false, 1});
    // In the other direction the four devices send in each round, and just the digit of the
    // selected one may pass.
    for (unsigned from = 0; from < 4; ++from) {
      board.mux.device_line(from).receive_frame(
          sim::SerialFrame{static_cast<uint8_t>('0' + from), 1, 8, false, 1});
    }
  }
  for (unsigned c = 0; c < 4; ++c)
    EXPECT_EQ(devices[c].text, std::string(1, static_cast<char>('a' + c)));
  EXPECT_EQ(uart.text, "0123") << "each device reached UART1 only while selected";
  // Three of the four devices are cut off in each of the four rounds: 3 * 4 = 12.
  EXPECT_EQ(board.mux.lost_from_devices(), 12u);
}

TEST_F(DevicesTest, PlainPortsBothWaysThroughUart1) {
  std::string at_bt, at_aux;
  board.bt.set_receiver([&](uint8_t b) { at_bt += static_cast<char>(b); });
  board.aux.set_receiver([&](uint8_t b) { at_aux += static_cast<char>(b); });
  select(3);
  // The port sends at UART1's reset rate (PCLK 3 MHz / 16: 187500 baud).
  board.aux.set_baud(187500);
  // Both ports use the rate UART1 expects, so the channel selection is what keeps the second one's
  // bytes out.
  board.bt.set_baud(187500);
  board.bus.write(sim::kUart1Base + sim::Uart::LCR, 0x03, 1);  // 8N1
  board.aux.send("xyz");
  board.bt.send("lost");  // not selected
  // Three characters of 10 bits at 187500 baud take 160 us, so 5 ms is ample.
  run_for(5 * kMs);
  EXPECT_EQ(board.uart1.rx_count(), 3u);
  // With the divisor latch bit of LCR clear, a read at the base address takes one byte out of the
  // receive FIFO, which is how the loop ends.
  std::string got;
  while (board.uart1.rx_count()) got += static_cast<char>(board.bus.read(sim::kUart1Base, 1));
  EXPECT_EQ(got, "xyz");
  // These frames are at 115200 although the ports send at 187500; the bytes are still expected to
  // arrive.
  board.mux.receive_frame(sim::SerialFrame{'!', sim::bit_time_for_baud(115200), 8, false, 1});
  select(2);
  board.mux.receive_frame(sim::SerialFrame{'?', sim::bit_time_for_baud(115200), 8, false, 1});
  EXPECT_EQ(at_aux, "!");
  EXPECT_EQ(at_bt, "?");
}

// NMEA 0183 checksum check: "$body*HH\r\n" with HH the XOR of the body.
bool valid_sentence(const std::string& s) {
  // Six characters is the shortest form, an empty body: "$*00\r\n". The length is tested first so
  // that the index and the substr after it stay in range.
  if (s.size() < 6 || s[0] != '$' || s.substr(s.size() - 2) != "\r\n") return false;
  const size_t star = s.rfind('*');
  // The star must be followed by exactly two digits and the line end: 1 + 2 + 2 = 5 characters.
  if (star == std::string::npos || star + 5 != s.size()) return false;
  unsigned sum = 0;
  // The sum leaves out both the '$' and the '*'.
  for (size_t i = 1; i < star; ++i) sum ^= static_cast<unsigned char>(s[i]);
  return std::strtoul(s.substr(star + 1, 2).c_str(), nullptr, 16) == sum;
}

// Cuts after each "\r\n" and keeps it, since valid_sentence needs it. An unfinished sentence at
// the end is dropped, so the count covers complete ones.
std::vector<std::string> split_sentences(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) break;
    out.push_back(text.substr(pos, end + 2 - pos));
    pos = end + 2;
  }
  return out;
}

TEST(GpsSentences, KnownChecksumsAndFields) {
  // Checksums of published example sentences.
  EXPECT_EQ(
      sim::GpsReceiver::sentence("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"),
      "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n");
  EXPECT_EQ(sim::GpsReceiver::sentence(
                "GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W"),
            "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n");

  sim::GpsFix fix;
  fix.latitude = -33.8568;
  fix.longitude = 151.2153;
  // One second before the end of 2026. The set is asked for 1 second later, so time, day, month
  // and year must all roll over, giving 000000.000 and 010127.
  fix.hour = 23, fix.minute = 59, fix.second = 59, fix.day = 31, fix.month = 12, fix.year = 26;
  const std::vector<std::string> set = split_sentences(sim::GpsReceiver::fix_set(fix, 1));
  ASSERT_EQ(set.size(), 5u);
  const char* types[] = {"$GPGGA,", "$GPGSA,", "$GPGSV,2,1,08", "$GPGSV,2,2,08", "$GPRMC,"};
  for (size_t i = 0; i < set.size(); ++i) {
    EXPECT_TRUE(valid_sentence(set[i])) << set[i];
    // rfind with position 0 can match at the start alone, which makes this a prefix test.
    EXPECT_EQ(set[i].rfind(types[i], 0), 0u) << set[i];
  }
  // Degrees become degrees and minutes, and the sign becomes a letter: 0.8568 * 60 = 51.4080 gives
  // 3351.4080,S, and 0.2153 * 60 = 12.9180 gives 15112.9180,E.
  EXPECT_EQ(set[0].substr(0, 45), "$GPGGA,000000.000,3351.4080,S,15112.9180,E,1,");
  EXPECT_NE(set[4].find(",010127,"), std::string::npos) << "date rolls over: " << set[4];
}

TEST_F(DevicesTest, GpsStartsAfterItsStartUpTimeAndSendsOnceASecond) {
  Capture wire;
  board.gps.set_line(&wire);
  board.gps.set_startup_time(300 * kMs);
  wire.text.clear();
  line(0, 21, true);
  run_for(299 * kMs);
  EXPECT_TRUE(wire.text.empty()) << "silent while starting";
  run_for(2801 * kMs);  // 3.1 s after power-on: sets at 0.3, 1.3, 2.3 s, each under 0.8 s
  EXPECT_EQ(board.gps.sets_sent(), 3u);
  const std::vector<std::string> sentences = split_sentences(wire.text);
  // Three sets of five sentences. A sentence cut off at the end of the run would be missing from
  // this count.
  ASSERT_EQ(sentences.size(), 15u);
  for (const std::string& s : sentences) EXPECT_TRUE(valid_sentence(s)) << s;
  EXPECT_NE(sentences[0].find("120000.000"), std::string::npos);
  // Index 10 is the first sentence of the third set, two seconds after the first.
  EXPECT_NE(sentences[10].find("120002.000"), std::string::npos);
  for (const sim::SerialFrame& f : wire.frames) ASSERT_EQ(f.bit_time, sim::bit_time_for_baud(4800));

  line(0, 21, false);
  const size_t before = wire.text.size();
  // Long enough for about three more sets, had the receiver kept running.
  run_for(3000 * kMs);
  EXPECT_EQ(wire.text.size(), before) << "power off stops it at once";
  EXPECT_FALSE(board.gps.powered());
}

TEST_F(DevicesTest, GpsReplaysALogOneSecondAtATime) {
  Capture wire;
  board.gps.set_line(&wire);
  // With no start-up time the first set begins at power-on, so each 1000 ms window below lines up
  // with one second of the log.
  board.gps.set_startup_time(0);
  ASSERT_FALSE(board.gps.set_log("no sentences here\n"));
  // The log mixes "\r\n", "\n" and an empty line, yet is expected on the wire with "\r\n"
  // throughout. Its checksums of 00 do not match the bodies and must come out unchanged: a replay
  // does not recompute them.
  ASSERT_TRUE(board.gps.set_log(
      "$GPGGA,1*00\r\n$GPRMC,1*00\r\n\r\n$GPGGA,2*00\n$GPGSA,2*00\n$GPRMC,2*00\n"));
  line(0, 21, true);
  const char* expected[] = {
      "$GPGGA,1*00\r\n$GPRMC,1*00\r\n", "$GPGGA,2*00\r\n$GPGSA,2*00\r\n$GPRMC,2*00\r\n",
      "$GPGGA,1*00\r\n$GPRMC,1*00\r\n",  // the log repeats
  };
  for (const char* second : expected) {
    wire.text.clear();
    // The window ends just as the next second begins, so no byte of the next set may have arrived
    // yet.
    run_for(1000 * kMs);
    EXPECT_EQ(wire.text, second);
  }
}

TEST_F(DevicesTest, GpsNewFixEndsALogReplay) {
  Capture wire;
  board.gps.set_line(&wire);
  board.gps.set_startup_time(0);
  ASSERT_TRUE(board.gps.set_log("$GPGGA,1*00\r\n"));
  EXPECT_TRUE(board.gps.replaying_log());
  line(0, 21, true);
  run_for(1000 * kMs);
  EXPECT_EQ(wire.text, "$GPGGA,1*00\r\n");

  sim::GpsFix fix;
  fix.latitude = -33.8568;
  board.gps.set_fix(fix);
  EXPECT_FALSE(board.gps.replaying_log());
  EXPECT_EQ(board.gps.fix().latitude, fix.latitude);
  // A set the log had under way may still be on the line; the next one is the position.
  wire.text.clear();
  run_for(2000 * kMs);
  // Searching from the first new position onward allows a log sentence before it but none after
  // it.
  const size_t fix_at = wire.text.find(",3351.4080,S,");
  EXPECT_NE(fix_at, std::string::npos) << wire.text;
  EXPECT_EQ(wire.text.find("$GPGGA,1*00", fix_at), std::string::npos) << wire.text;
}

TEST_F(DevicesTest, GpsAtAnotherRateIsGarbageWithFramingErrors) {
  select(0);
  board.gps.set_startup_time(0);
  // UART1 at 115200 (divisor 26 at PCLK 48 MHz would need the PLL; at the reset PCLK of
  // 3 MHz the divisor for 115200 is about 2).
  board.bus.write(sim::kUart1Base + sim::Uart::LCR, 0x83, 1);
  // LCR 0x83 opens the divisor latches and 0x03 closes them again. Divisor 2 gives 3 MHz / (16 *
  // 2) = 93750 baud, nearly 20 UART bits for one bit at 4800, so a whole UART frame fits in a
  // single low bit and finds no stop bit.
  board.bus.write(sim::kUart1Base + sim::Uart::DLL, 2, 1);
  board.bus.write(sim::kUart1Base + sim::Uart::DLM, 0, 1);
  board.bus.write(sim::kUart1Base + sim::Uart::LCR, 0x03, 1);
  line(0, 21, true);
  run_for(20 * kMs);
  ASSERT_GT(board.uart1.rx_count(), 0u);
  // LSR is read before the data because its error bits belong to the byte at the head of the FIFO;
  // taking that byte out first would lose them.
  const uint8_t lsr = static_cast<uint8_t>(board.bus.read(sim::kUart1Base + sim::Uart::LSR, 1));
  EXPECT_TRUE(lsr & sim::Uart::LSR_FE);
  EXPECT_NE(static_cast<char>(board.bus.read(sim::kUart1Base, 1)), '$');
}

TEST_F(DevicesTest, CellModuleSwitchesOnLongPulsesOnly) {
  board.cell.set_min_pulse(100 * kMs);
  struct Case {
    sim::Picos length;
    bool on_after;
  };
  // The rows depend on their order, as the module's state carries over: 99 ms is too short,
  // exactly 100 ms switches on, 20 ms changes nothing, 500 ms switches off and 1000 ms switches on
  // again.
  const Case cases[] = {{99 * kMs, false},
                        {100 * kMs, true},
                        {20 * kMs, true},
                        {500 * kMs, false},
                        {1000 * kMs, true}};
  for (const Case& c : cases) {
    pulse(c.length);
    // A pulse too short to switch the module is still measured.
    EXPECT_EQ(board.cell.last_pulse(), c.length);
    EXPECT_EQ(board.cell.on(), c.on_after) << c.length / kMs << " ms";
    run_for(10 * kMs);
  }
}

TEST_F(DevicesTest, CellModuleAnswersAtCommandsWhenOn) {
  Capture wire;
  board.cell.set_line(&wire);
  sim::SerialSource host(board.clock, &board.cell, sim::bit_time_for_baud(115200));
  host.send("AT\r");
  run_for(5 * kMs);
  EXPECT_TRUE(wire.text.empty()) << "off: no answer";

  pulse(board.cell.kDefaultMinPulse);
  ASSERT_TRUE(board.cell.on());
  struct Case {
    const char* sent;
    const char* answer;
  };
  // An answer is the echo of the line as sent, then "\r\n", the result and "\r\n". Commands match
  // in either case, and an empty line gets its echo alone. ATE0 is itself still echoed, and it
  // must stay just before the last row, which relies on echo being off.
  const Case cases[] = {
      {"AT\r", "AT\r\r\nOK\r\n"},
      {"at\r", "at\r\r\nOK\r\n"},
      {"ATX\r", "ATX\r\r\nERROR\r\n"},
      {"hello\r", "hello\r\r\nERROR\r\n"},
      {"\r", "\r"},
      {"ATE0\r", "ATE0\r\r\nOK\r\n"},
      {"AT\r", "\r\nOK\r\n"},  // no echo now
  };
  for (const Case& c : cases) {
    wire.text.clear();
    host.send(c.sent);
    run_for(5 * kMs);
    EXPECT_EQ(wire.text, c.answer) << c.sent;
  }
  wire.text.clear();
  // Echo is already off here, so the empty text means that no result came back, not merely no
  // echo. The three characters take about 3 ms at 9600.
  host.set_bit_time(sim::bit_time_for_baud(9600));
  host.send("AT\r");
  run_for(10 * kMs);
  EXPECT_EQ(wire.text, "") << "frames at 9600 are not understood";
}

// A value change dump as a reader sees it: the variables and, per variable, its
// (time, value) changes.
struct Dump {
  std::string timescale;
  std::map<std::string, std::string> names;                               // id -> name
  // Keyed by name rather than identifier, so that two dumps which number their variables
  // differently can still be compared.
  std::map<std::string, std::vector<std::pair<uint64_t, char>>> changes;  // name -> changes
};

// Reads the dump as tokens separated by white space, in two phases: definitions up to
// $enddefinitions, then times and values. Format errors are reported as test failures and parsing
// goes on.
Dump parse_vcd(const std::string& text) {
  Dump d;
  std::istringstream in(text);
  std::string tok;
  uint64_t now = 0;
  bool definitions = true;
  while (in >> tok) {
    if (definitions) {
      if (tok == "$timescale") {
        std::string t;
        while (in >> t && t != "$end") d.timescale += t;
      } else if (tok == "$var") {
        std::string type, width, id, name, end;
        in >> type >> width >> id >> name >> end;
        EXPECT_EQ(type, "wire");
        EXPECT_EQ(width, "1");
        EXPECT_EQ(end, "$end") << name;
        EXPECT_EQ(d.names.count(id), 0u) << "identifier used twice: " << id;
        d.names[id] = name;
      } else if (tok == "$enddefinitions") {
        in >> tok;
        definitions = false;
      } else if (tok[0] == '$' && tok != "$end") {
        // Skips a header section that is not needed, up to its $end.
        while (in >> tok && tok != "$end") {
        }
      }
      continue;
    }
    // Just the markers are skipped: the initial values between them are recorded as changes at the
    // current time.
    if (tok == "$dumpvars" || tok == "$end") continue;
    if (tok[0] == '#') {
      const uint64_t t = std::stoull(tok.substr(1));
      EXPECT_GE(t, now) << "time goes back";
      now = t;
      continue;
    }
    EXPECT_TRUE(tok[0] == '0' || tok[0] == '1') << tok;
    // Value and identifier form one token: the first character is the level, the rest the
    // identifier.
    const auto it = d.names.find(tok.substr(1));
    EXPECT_NE(it, d.names.end()) << "unknown identifier " << tok;
    // EXPECT_NE does not end the function, so the iterator has to be tested again before use.
    if (it != d.names.end()) d.changes[it->second].push_back({now, tok[0]});
  }
  EXPECT_FALSE(definitions) << "no $enddefinitions";
  return d;
}

TEST_F(DevicesTest, VcdRecordsEveryLineChangeWithItsTime) {
  std::ostringstream out;
  sim::VcdWriter vcd(board.gpio, board.clock, out);
  const sim::Picos t0 = board.clock.now();
  run_for(1 * kMs);
  line(0, 21, true);
  run_for(kMs / 2);
  select(3);
  run_for(2 * kMs);
  line(0, 21, false);
  pulse(3 * kMs);
  const Dump d = parse_vcd(out.str());
  EXPECT_EQ(d.timescale, "1ns");
  // 32 lines of port 0 and the 16 lines P1.16 to P1.31.
  EXPECT_EQ(d.names.size(), 48u);
  // The clock counts picoseconds and the dump nanoseconds. The steps above fall at 1 ms, 1.5 ms
  // and 3.5 ms, and the pulse ends at 6.5 ms.
  const uint64_t ns0 = t0 / 1000;
  using Changes = std::vector<std::pair<uint64_t, char>>;
  EXPECT_EQ(d.changes.at("gps_power"),
            (Changes{{ns0, '0'}, {ns0 + 1000000, '1'}, {ns0 + 3500000, '0'}}));
  EXPECT_EQ(d.changes.at("mux_sel0"), (Changes{{ns0, '0'}, {ns0 + 1500000, '1'}}));
  EXPECT_EQ(d.changes.at("mux_sel1"), (Changes{{ns0, '0'}, {ns0 + 1500000, '1'}}));
  EXPECT_EQ(d.changes.at("cell_pulse"),
            (Changes{{ns0, '0'}, {ns0 + 3500000, '1'}, {ns0 + 6500000, '0'}}));
  for (const char* name : {"led0", "led1", "led2", "accel_range", "sd_cs"}) {
    EXPECT_EQ(d.changes.count(name), 1u) << name;
  }
}

// A chip reset makes every line an input: the levels it changes are reported like any
// other change, and what the devices drive (the card's presence on P0.7) stays.
TEST_F(DevicesTest, GpioResetReportsTheLinesItChangesAndKeepsDeviceLevels) {
  line(0, 21, true);
  std::vector<std::pair<unsigned, bool>> changes;
  // Added after P0.21 went high, so that only changes from the reset onward are collected. Port
  // and line are packed into one number: P1.22 would be 54.
  board.gpio.add_listener([&changes](const sim::LineChange& c) {
    changes.emplace_back(c.port * 32u + c.line, c.level);
  });
  board.reset();
  // P0.21 was the one output that was high; the others were low already and must not be reported.
  EXPECT_EQ(changes, (std::vector<std::pair<unsigned, bool>>{{21, false}}));
  EXPECT_EQ(board.gpio.direction(0), 0u);
  EXPECT_TRUE(board.gpio.level(0, 7)) << "the inserted card still pulls P0.7 high";
}

// A write to IOPIN stores the whole value in the port's output register (UM10139, GPIO:
// "bypassing the need to use both the IOSET and IOCLR registers"): output lines take
// it, high or low; input lines keep what drives them, and show the stored bit once they
// become outputs.
TEST_F(DevicesTest, IopinWriteSetsTheOutputRegisterOfTheWholePort) {
  board.gpio.drive_input(0, 2, true);  // an input a device holds high
  line(0, 16, true);                   // an output that the write takes low
  const uint32_t written = (1u << 13) | (1u << 5);
  board.bus.write(reg::IO0PIN, written, 4);
  // P0.13 rises, P0.16 falls and P0.21 stays low as outputs. P0.5 is an input with a stored 1 and
  // stays low; P0.2 is an input with a stored 0 and stays high.
  const struct {
    unsigned line;
    bool level;
  } port0[] = {{13, true}, {16, false}, {21, false}, {5, false}, {2, true}};
  for (const auto& l : port0) EXPECT_EQ(board.gpio.level(0, l.line), l.level) << "P0." << l.line;
  EXPECT_EQ(board.bus.read(reg::IO0PIN, 4), board.gpio.levels(0));
  // IOPIN reads back pin levels and IOSET the stored register, so the two differ at P0.5 and P0.2.
  EXPECT_EQ(board.bus.read(reg::IO0SET, 4), written) << "the output register holds every bit";
  board.bus.write(reg::IO0DIR, board.bus.read(reg::IO0DIR, 4) | (1u << 5), 4);
  EXPECT_TRUE(board.gpio.level(0, 5)) << "an input made an output shows the stored bit";

  // Port 1 has lines P1.16 to P1.31 only.
  board.bus.write(reg::IO1PIN, 0x0042FFFF, 4);
  EXPECT_TRUE(board.gpio.level(1, 17));
  EXPECT_TRUE(board.gpio.level(1, 22));
  // Of 0x0042FFFF, bits 17 and 22 are kept and the low 16 bits are dropped.
  EXPECT_EQ(board.bus.read(reg::IO1SET, 4), 0x00420000u);
}

// GTKWave's own loader reads the dump: converted to its FST format and back, the same
// changes come out.
TEST_F(DevicesTest, VcdOpensInGtkwaveLoader) {
  if (std::system("command -v vcd2fst >/dev/null 2>&1 && command -v fst2vcd >/dev/null 2>&1") !=
      0) {
    GTEST_SKIP() << "GTKWave's vcd2fst/fst2vcd not installed";
  }
  const test_support::ScratchDir dir;
  const std::string base = dir.file("lines");
  {
    // The inner scope destroys the writer before the converters open its file, so they read a
    // finished dump.
    sim::VcdFile file(board.gpio, board.clock, base + ".vcd");
    ASSERT_TRUE(file.ok());
    for (unsigned i = 0; i < 5; ++i) {
      line(0, 21, i % 2 == 0);
      select(i % 4);
      run_for(kMs);
    }
  }
  ASSERT_EQ(std::system(("vcd2fst " + base + ".vcd " + base + ".fst >/dev/null 2>&1").c_str()), 0);
  ASSERT_EQ(std::system(("fst2vcd " + base + ".fst > " + base + ".back.vcd 2>/dev/null").c_str()),
            0);
  // A file that cannot be opened gives an empty string, which parse_vcd reports as a missing
  // $enddefinitions.
  auto slurp = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  const Dump ours = parse_vcd(slurp(base + ".vcd"));
  const Dump back = parse_vcd(slurp(base + ".back.vcd"));
  EXPECT_EQ(back.changes, ours.changes);
  // The initial 0 plus five alternating levels, 1 0 1 0 1. The first of these comes at the same
  // time as the initial value, and both must survive the conversion.
  EXPECT_EQ(back.changes.at("gps_power").size(), 6u);
}

}  // namespace
