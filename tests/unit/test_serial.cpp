// The serial ports on the board model: line set-up at every supported rate on both
// ports (the divisor judged by the rate it gives) and at rates outside them, put_char
// with each port selection, bytes on the wire at the programmed rate, and getc.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "board/serial.h"
#include "console/rprintf.h"
#include "sim/serial_source.h"
#include "support/board_fixture.h"
#include "support/uart_rate.h"

namespace {

using boardtest::RegWrite;

constexpr uint32_t kRbrThrDll = 0x00, kDlm = 0x04, kFcr = 0x08, kLcr = 0x0C;

class Serial : public boardtest::BoardTest {
 protected:
  Serial() {
    start_clocks_48mhz();
    board.uart1.on_transmit(
        [this](uint8_t data, sim::Picos) { uart1_sent.push_back(static_cast<char>(data)); });
  }
  ~Serial() override { board::port = 0; }

  // Both transmitters idle (bounded by a generous 100 frame times at 1200 baud).
  void drain() {
    ASSERT_TRUE(run_until(
        [this] {
          return !board.uart0.transmitting() && !board.uart1.transmitting() &&
                 board.uart0.tx_count() == 0 && board.uart1.tx_count() == 0;
        },
        100 * sim::kPicosPerSecond / 120));
  }
  // A divisor latch value that no table entry has, written straight to the model.
  void preset_divisor(uint32_t base, uint16_t divisor) {
    log.set_recording(false);
    board.bus.write(base + kLcr, 0x80, 1);
    board.bus.write(base + kDlm, divisor >> 8, 1);
    board.bus.write(base + kRbrThrDll, divisor & 0xFF, 1);
    board.bus.write(base + kLcr, 0x00, 1);
    log.set_recording(true);
  }
  // UART0's divisor, after a test has set it up at 115200.
  uint16_t console_divisor() const {
    EXPECT_TRUE(boardtest::DivisorGivesRate(board.uart0.divisor(), 115200));
    return board.uart0.divisor();
  }
  sim::Picos bit_time_for(uint32_t divisor) const {
    return sim::kPicosPerSecond * 16 * divisor / boardtest::kBoardPclkHz;
  }

  std::string uart1_sent;
};

// Line set-up of one port at one rate, from a divisor latch preset to a value that no
// supported rate has.
struct SetUpCase {
  unsigned port;  // 0 UART0, 1 UART1
  int rate;
};

class SerialSetUp : public Serial, public ::testing::WithParamInterface<SetUpCase> {
 protected:
  static constexpr uint16_t kPreset = 0x0777;

  uint32_t base() const { return GetParam().port == 0 ? sim::kUart0Base : sim::kUart1Base; }
  sim::Uart& uart() { return GetParam().port == 0 ? board.uart0 : board.uart1; }
  // Presets the divisor, then runs the port's set-up at the case's rate and returns
  // the writes it made.
  std::vector<RegWrite> set_up() {
    preset_divisor(base(), kPreset);
    log.clear();
    (GetParam().port == 0 ? board::setup_uart0 : board::setup_uart1)(GetParam().rate);
    return log.writes();
  }
  void expect_8n1_with_fifos() {
    EXPECT_EQ(uart().line_control(), 0x03);
    EXPECT_EQ(uart().fifo_control(), 0x01);
  }
};

void PrintTo(const SetUpCase& c, std::ostream* os) { *os << "UART" << c.port << " at " << c.rate; }

std::string set_up_case_name(const ::testing::TestParamInfo<SetUpCase>& info) {
  const int rate = info.param.rate;
  return "UART" + std::to_string(info.param.port) + "_" + (rate < 0 ? "minus" : "") +
         std::to_string(rate < 0 ? -rate : rate);
}

std::vector<SetUpCase> on_both_ports(std::initializer_list<int> rates) {
  std::vector<SetUpCase> cases;
  for (unsigned port : {0u, 1u})
    for (int rate : rates) cases.push_back({port, rate});
  return cases;
}

using SupportedRate = SerialSetUp;

// Format with the divisor latch open, the divisor high byte then low byte, FIFOs, and
// the latch closed; the divisor gives the rate asked for.
TEST_P(SupportedRate, WritesADivisorThatGivesTheRate) {
  const std::vector<RegWrite> writes = set_up();
  ASSERT_EQ(writes.size(), 5u) << ::testing::PrintToString(writes);
  const uint32_t dlm = writes[1].value, dll = writes[2].value;
  const std::vector<RegWrite> expected = {{base() + kLcr, 0x83},
                                          {base() + kDlm, dlm},
                                          {base() + kRbrThrDll, dll},
                                          {base() + kFcr, 0x01},
                                          {base() + kLcr, 0x03}};
  EXPECT_EQ(writes, expected);
  const uint32_t divisor = dlm << 8 | dll;
  EXPECT_EQ(uart().divisor(), divisor);
  EXPECT_TRUE(boardtest::DivisorGivesRate(divisor, GetParam().rate));
  EXPECT_EQ(uart().bit_time(), bit_time_for(divisor));
  expect_8n1_with_fifos();
}

INSTANTIATE_TEST_SUITE_P(BothPorts, SupportedRate,
                         ::testing::ValuesIn(on_both_ports({1200, 2400, 4800, 9600, 19200, 38400,
                                                            57600, 115200})),
                         set_up_case_name);

using UnsupportedRate = SerialSetUp;

// Format and FIFOs are written; the divisor latch keeps what it held.
TEST_P(UnsupportedRate, KeepsTheDivisor) {
  const std::vector<RegWrite> expected = {
      {base() + kLcr, 0x83}, {base() + kFcr, 0x01}, {base() + kLcr, 0x03}};
  EXPECT_EQ(set_up(), expected);
  EXPECT_EQ(uart().divisor(), kPreset);
  EXPECT_EQ(uart().bit_time(), bit_time_for(kPreset));
  expect_8n1_with_fifos();
}

INSTANTIATE_TEST_SUITE_P(BothPorts, UnsupportedRate,
                         ::testing::ValuesIn(on_both_ports({300, 0, 115201, -9600})),
                         set_up_case_name);

// 4800, 2400 and 1200 use 2, 4 and 8 times the 9600 divisor rather than the nearest
// quotients: 1200 baud is divisor 2496, not 2500.
TEST_F(Serial, SlowRatesUseMultiplesOfThe9600Divisor) {
  board::setup_uart0(9600);
  const uint32_t divisor_9600 = board.uart0.divisor();
  for (const unsigned factor : {2u, 4u, 8u}) {
    const int rate = static_cast<int>(9600 / factor);
    board::setup_uart0(rate);
    EXPECT_EQ(board.uart0.divisor(), factor * divisor_9600) << rate;
  }
  board::setup_uart0(1200);
  EXPECT_EQ(board.uart0.divisor(), 2496);
}

TEST_F(Serial, AnUnknownRateKeepsThePortRunningAtItsRate) {
  board::setup_uart1(9600);
  const uint16_t divisor_9600 = board.uart1.divisor();
  board::setup_uart1(300);
  EXPECT_EQ(board.uart1.divisor(), divisor_9600);
  EXPECT_TRUE(boardtest::DivisorGivesRate(board.uart1.divisor(), 9600));
  EXPECT_EQ(board.uart1.bit_time(), bit_time_for(divisor_9600));
}

TEST_F(Serial, PutCharWritesThePortThatPortSelects) {
  struct PortCase {
    char port;
    const char* uart0;
    const char* uart1;
  };
  const PortCase cases[] = {
      {0, "Az\n", ""}, {1, "", "Az\n"}, {2, "", ""}, {static_cast<char>(-1), "", ""}};
  board::setup_uart0(115200);
  board::setup_uart1(115200);
  for (const PortCase& c : cases) {
    SCOPED_TRACE(int(c.port));
    console.clear();
    uart1_sent.clear();
    log.clear();
    board::port = c.port;
    for (char ch : std::string("Az\n")) board::put_char(ch);
    drain();
    EXPECT_EQ(console.text(), c.uart0) << "put_char sends bytes raw";
    EXPECT_EQ(uart1_sent, c.uart1);
    if (c.port != 0 && c.port != 1) {
      EXPECT_TRUE(log.all().empty()) << "no register touched";
    }
    for (const auto& f : console.frames()) EXPECT_EQ(f.bit_time, bit_time_for(console_divisor()));
  }
}

TEST_F(Serial, PutCharKeepsTheLineBusyBackToBack) {
  board::setup_uart0(115200);
  rprintf_devopen(boardtest::console_putchar);
  rprintf("UART0 setup...\r\n");
  drain();
  ASSERT_EQ(console.text(), "UART0 setup...\r\r\n");
  const sim::Picos frame = 10 * bit_time_for(console_divisor());
  const auto& frames = console.frames();
  for (size_t i = 1; i < frames.size(); ++i)
    EXPECT_EQ(frames[i].time - frames[i - 1].time, frame) << "frame " << i;
}

TEST_F(Serial, WithPortOneRprintfGoesToUart1AndGetcStillReadsUart0) {
  board::setup_uart0(115200);
  board::setup_uart1(115200);
  rprintf_devopen(boardtest::console_putchar);
  board::port = 1;
  sim::SerialSource keys(board.clock, &board.uart0, board.uart0.bit_time());
  keys.send('7');
  rprintf("%d\n", 42);
  EXPECT_EQ(board::getc(), '7');
  drain();
  EXPECT_EQ(uart1_sent, "42\r\n");
  EXPECT_EQ(console.text(), "");
}

TEST_F(Serial, GetcBlocksForEachByteAndReturnsZeroLikeAnyOther) {
  board::setup_uart0(115200);
  sim::SerialSource keys(board.clock, &board.uart0, board.uart0.bit_time());
  const sim::Picos sent_at = board.clock.now();
  keys.send(std::string("\x00\xFFq", 3));
  const sim::Picos frame = 10 * board.uart0.bit_time();
  const uint8_t expected[] = {0x00, 0xFF, 'q'};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(static_cast<uint8_t>(board::getc()), expected[i]);
    EXPECT_GE(board.clock.now(), sent_at + (i + 1) * frame)
        << "returned only after byte " << i << " arrived";
  }
  EXPECT_EQ(console.text(), "") << "no echo";
  EXPECT_EQ(board.uart0.rx_count(), 0u);
}

}  // namespace
