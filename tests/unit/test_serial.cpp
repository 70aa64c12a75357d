// The serial ports on the board model: line set-up from the baud table (including a
// rate outside it), put_char with each port selection, bytes on the wire at the
// programmed rate, and getc.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board/serial.h"
#include "console/rprintf.h"
#include "sim/serial_source.h"
#include "support/board_fixture.h"

namespace {

using boardtest::RegWrite;

constexpr uint32_t kRbrThrDll = 0x00, kDlm = 0x04, kFcr = 0x08, kLcr = 0x0C;

int console_putchar(int c) {
  board::put_char(static_cast<char>(c));
  return c;
}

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
  sim::Picos bit_time_for(uint32_t divisor) const {
    return sim::kPicosPerSecond * 16 * divisor / 48'000'000;
  }

  std::string uart1_sent;
};

TEST_F(Serial, SetUpWritesTheBaudTableOrKeepsTheDivisor) {
  struct BaudCase {
    int rate;
    bool in_table;
    uint8_t dlm, dll;
  };
  const BaudCase cases[] = {
      {1200, true, 0x09, 0xC0},  {2400, true, 0x04, 0xE0},   {4800, true, 0x02, 0x70},
      {9600, true, 0x01, 0x38},  {19200, true, 0x00, 0x9C},  {38400, true, 0x00, 0x4E},
      {57600, true, 0x00, 0x34}, {115200, true, 0x00, 0x1A}, {300, false, 0, 0},
      {0, false, 0, 0},          {115201, false, 0, 0},      {-9600, false, 0, 0},
  };
  constexpr uint16_t kPreset = 0x0777;
  struct Port {
    const char* name;
    void (*setup)(int);
    sim::Uart& uart;
    uint32_t base;
  };
  const Port ports[] = {{"UART0", board::setup_uart0, board.uart0, sim::kUart0Base},
                        {"UART1", board::setup_uart1, board.uart1, sim::kUart1Base}};
  for (const Port& p : ports) {
    for (const BaudCase& c : cases) {
      SCOPED_TRACE(std::string(p.name) + " at " + std::to_string(c.rate));
      preset_divisor(p.base, kPreset);
      log.clear();
      p.setup(c.rate);
      std::vector<RegWrite> expected = {{p.base + kLcr, 0x83}};
      if (c.in_table) {
        expected.push_back({p.base + kDlm, c.dlm});
        expected.push_back({p.base + kRbrThrDll, c.dll});
      }
      expected.push_back({p.base + kFcr, 0x01});
      expected.push_back({p.base + kLcr, 0x03});
      EXPECT_EQ(log.writes(), expected);
      const uint16_t divisor = c.in_table ? static_cast<uint16_t>(c.dlm << 8 | c.dll) : kPreset;
      EXPECT_EQ(p.uart.divisor(), divisor);
      EXPECT_EQ(p.uart.bit_time(), bit_time_for(divisor));
      EXPECT_EQ(p.uart.line_control(), 0x03);
      EXPECT_EQ(p.uart.fifo_control(), 0x01);
    }
  }
  // 1200 baud is divisor 2496 (8 x the 9600 divisor), not the nearest quotient 2500.
  board::setup_uart0(1200);
  EXPECT_EQ(board.uart0.divisor(), 2496);
}

TEST_F(Serial, AnUnknownRateKeepsThePortRunningAtItsRate) {
  board::setup_uart1(9600);
  board::setup_uart1(300);
  EXPECT_EQ(board.uart1.divisor(), 312);
  EXPECT_EQ(board.uart1.bit_time(), bit_time_for(312));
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
    for (const auto& f : console.frames()) EXPECT_EQ(f.bit_time, bit_time_for(26));
  }
}

TEST_F(Serial, PutCharKeepsTheLineBusyBackToBack) {
  board::setup_uart0(115200);
  rprintf_devopen(console_putchar);
  rprintf("UART0 setup...\r\n");
  drain();
  ASSERT_EQ(console.text(), "UART0 setup...\r\r\n");
  const sim::Picos frame = 10 * bit_time_for(26);
  const auto& frames = console.frames();
  for (size_t i = 1; i < frames.size(); ++i)
    EXPECT_EQ(frames[i].time - frames[i - 1].time, frame) << "frame " << i;
}

TEST_F(Serial, WithPortOneRprintfGoesToUart1AndGetcStillReadsUart0) {
  board::setup_uart0(115200);
  board::setup_uart1(115200);
  rprintf_devopen(console_putchar);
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
