// The UART model on its own: reset values, register names, divisor latch and bit time,
// transmit timing and FIFO, receive FIFO with overrun, framing and parity errors.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/serial_source.h"
#include "sim/uart.h"
#include "support/board_fixture.h"

namespace {

using sim::Uart;

// Fixture for a single UART0 on an emulated clock. Time stands still until a test calls
// advance_to, so register accesses in between share one instant and expected times can be exact to
// the picosecond. Transmitted bytes are observed twice: as frames on the attached line and through
// the transmit callback into logged.
class UartModel : public ::testing::Test {
 protected:
  static constexpr uint32_t kPclk = 48'000'000;

  // With a divider of 1 the peripheral clock equals the 48 MHz core clock, which is what bit()
  // assumes. Changing either setting without the other shifts the expected times.
  UartModel() {
    clock.set_cclk_hz(kPclk);
    clock.set_vpb_divider(1);
    uart.set_output(&line);
    uart.on_transmit([this](uint8_t data, sim::Picos time) { logged.push_back({data, time}); });
  }

  // The seed makes a read that reports success without storing a value return 0xEF instead of a
  // plausible zero. Reads are not neutral: RBR removes a character, LSR clears the overrun flag
  // and IIR clears a pending THRE, so the order and number of calls matter in the tests.
  uint8_t rd(uint32_t offset) {
    uint32_t v = 0xDEADBEEF;
    EXPECT_TRUE(uart.read(offset, 1, v)) << "offset " << offset;
    return static_cast<uint8_t>(v);
  }
  // The argument order differs from read: here the value comes before the access size.
  void wr(uint32_t offset, uint8_t value) {
    EXPECT_TRUE(uart.write(offset, value, 1)) << "offset " << offset;
  }
  // 8N1 at `divisor`, FIFOs on.
  void program(uint16_t divisor) {
    // Bit 7 of LCR (DLAB) maps the divisor latch over offsets 0 and 4. It must be set before the
    // DLM and DLL writes and cleared again by the last write here, or later THR and IER accesses
    // would reach the divisor. The low bits 0x03 select 8 data bits, no parity and one stop bit.
    wr(Uart::LCR, 0x83);
    wr(Uart::DLM, static_cast<uint8_t>(divisor >> 8));
    wr(Uart::DLL, static_cast<uint8_t>(divisor));
    wr(Uart::FCR, 0x01);
    wr(Uart::LCR, 0x03);
  }
  // A bit lasts 16 x divisor PCLK periods. Multiplying first leaves a single truncation at the
  // end: divisor 26 gives 8,666,666 ps from 8,666,666.67.
  sim::Picos bit(uint32_t divisor) const { return sim::kPicosPerSecond * 16 * divisor / kPclk; }

  struct Logged {
    uint8_t data;
    sim::Picos time;
  };

  // Declared ahead of uart and line because members are constructed in declaration order and both
  // are built on the clock.
  sim::Clock clock;
  Uart uart{clock, 0};
  boardtest::SerialCapture line{clock};
  std::vector<Logged> logged;
};

TEST_F(UartModel, ResetValues) {
  struct ResetCase {
    unsigned number;
    uint32_t offset;
    bool dlab;
    uint8_t value;
  };
  const ResetCase cases[] = {
      {0, Uart::DLL, true, 0x01},  {0, Uart::DLM, true, 0x00},  {0, Uart::IER, false, 0x00},
      {0, Uart::IIR, false, 0x01}, {0, Uart::LCR, false, 0x00}, {0, Uart::LSR, false, 0x60},
      {0, Uart::SCR, false, 0x00}, {1, Uart::MCR, false, 0x00}, {1, Uart::MSR, false, 0x00},
      {1, Uart::LSR, false, 0x60}, {1, Uart::DLL, true, 0x01},
  };
  for (const ResetCase& c : cases) {
    // A fresh UART for each row keeps the LCR write of a DLAB row from changing what the next row
    // sees.
    Uart u{clock, c.number};
    uint32_t v = 0;
    if (c.dlab) {
      ASSERT_TRUE(u.write(Uart::LCR, 0x80, 1));
    }
    ASSERT_TRUE(u.read(c.offset, 1, v));
    EXPECT_EQ(v, c.value) << u.register_name(c.offset, false);
  }
  EXPECT_EQ(uart.divisor(), 1);
  EXPECT_EQ(uart.bit_time(), bit(1));
}

TEST_F(UartModel, RegisterNamesFollowDirectionAndDlab) {
  struct NameCase {
    unsigned number;
    uint32_t offset;
    bool is_write;
    bool dlab;
    const char* name;  // nullptr: no register
  };
  const NameCase cases[] = {
      {0, 0x00, false, false, "U0RBR"}, {0, 0x00, true, false, "U0THR"},
      {0, 0x00, false, true, "U0DLL"},  {0, 0x00, true, true, "U0DLL"},
      {0, 0x04, true, false, "U0IER"},  {0, 0x04, true, true, "U0DLM"},
      {0, 0x08, false, false, "U0IIR"}, {0, 0x08, true, false, "U0FCR"},
      {0, 0x0C, true, true, "U0LCR"},   {0, 0x10, true, false, nullptr},
      {0, 0x14, false, false, "U0LSR"}, {0, 0x18, false, false, nullptr},
      {0, 0x1C, true, false, "U0SCR"},  {1, 0x00, true, false, "U1THR"},
      {1, 0x04, true, true, "U1DLM"},   {1, 0x10, true, false, "U1MCR"},
      {1, 0x18, false, false, "U1MSR"}, {1, 0x28, true, false, "U1FDR"},
      {1, 0x2C, true, false, nullptr},
  };
  for (const NameCase& c : cases) {
    Uart u{clock, c.number};
    // Both values select 8N1 and differ just in bit 7, so a change of name can come from DLAB
    // alone.
    ASSERT_TRUE(u.write(Uart::LCR, c.dlab ? 0x83 : 0x03, 1));
    const char* name = u.register_name(c.offset, c.is_write);
    if (c.name) {
      EXPECT_STREQ(name, c.name) << "offset " << c.offset;
    } else {
      EXPECT_EQ(name, nullptr) << "offset " << c.offset;
    }
  }
  EXPECT_STREQ(uart.name(), "UART0");
}

// Two outcomes are kept apart: an offset the UART does not have makes the access return false,
// while a write to a read-only register returns true and changes nothing.
TEST_F(UartModel, UnimplementedOffsetsAreRefusedAndReadOnlyWritesIgnored) {
  uint32_t v = 0;
  Uart u1{clock, 1};
  EXPECT_FALSE(uart.read(Uart::MCR, 1, v)) << "UART0 has no MCR";
  EXPECT_FALSE(uart.read(Uart::MSR, 1, v)) << "UART0 has no MSR";
  EXPECT_FALSE(uart.write(Uart::MSR, 0, 1)) << "UART0 has no MSR";
  EXPECT_TRUE(u1.read(Uart::MSR, 1, v));
  const uint8_t lsr = uart.line_status();
  EXPECT_TRUE(uart.write(Uart::LSR, 0, 1));
  EXPECT_EQ(uart.line_status(), lsr);
  EXPECT_TRUE(u1.write(Uart::MSR, 0xFF, 1));
  ASSERT_TRUE(u1.read(Uart::MSR, 1, v));
  EXPECT_EQ(v, 0u);
  EXPECT_FALSE(uart.read(0x2C, 4, v)) << "nothing between FDR and TER";
  EXPECT_FALSE(uart.write(0x30, 0x80, 4)) << "transmit enable not modelled";
}

TEST_F(UartModel, DivisorLatchSharesOffsetsWithDataAndInterruptEnable) {
  wr(Uart::LCR, 0x83);
  wr(Uart::DLL, 0x1A);
  wr(Uart::DLM, 0x02);
  EXPECT_EQ(rd(Uart::DLL), 0x1A);
  EXPECT_EQ(rd(Uart::DLM), 0x02);
  wr(Uart::LCR, 0x03);
  EXPECT_EQ(rd(Uart::IER), 0x00) << "IER untouched by the DLM write";
  wr(Uart::IER, 0x05);
  EXPECT_EQ(rd(Uart::IER), 0x05);
  EXPECT_EQ(uart.divisor(), 0x021A);
  EXPECT_EQ(uart.bit_time(), bit(0x021A));
  EXPECT_TRUE(line.frames().empty()) << "nothing was transmitted";
  // A divisor of 0 counts as 1.
  wr(Uart::LCR, 0x83);
  wr(Uart::DLL, 0);
  wr(Uart::DLM, 0);
  // divisor() reports the raw latch, so it shows 0 even though the bit time is computed as for 1.
  EXPECT_EQ(uart.divisor(), 0);
  EXPECT_EQ(uart.bit_time(), bit(1));
}

TEST_F(UartModel, TransmitsBackToBackFramesOfTenBitTimes) {
  program(26);
  const sim::Picos t0 = clock.now();
  const sim::Picos frame = 10 * uart.bit_time();
  ASSERT_EQ(uart.bit_time(), 8'666'666u);
  // The transmitter is idle, so 'a' goes straight to the shift register. That leaves THRE (0x20)
  // set and TEMT (0x40) clear; 'b' then occupies the FIFO and clears THRE as well.
  wr(Uart::THR, 'a');
  EXPECT_EQ(rd(Uart::LSR) & 0x60, 0x20) << "holding register free at once, shift register busy";
  wr(Uart::THR, 'b');
  wr(Uart::THR, 'c');
  EXPECT_EQ(rd(Uart::LSR) & 0x60, 0x00);
  EXPECT_EQ(uart.transmit_done_time(), t0 + 3 * frame);

  // A frame reaches the line at the end of its stop bit, so one picosecond earlier there is
  // nothing to see. With 10 x 8,666,666 ps per frame, the three arrive at 86,666,660, 173,333,320
  // and 259,999,980 ps after t0.
  clock.advance_to(t0 + frame - 1);
  EXPECT_TRUE(line.frames().empty());
  clock.advance_to(t0 + 3 * frame);
  ASSERT_EQ(line.text(), "abc");
  ASSERT_EQ(logged.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(line.frames()[i].time, t0 + (i + 1) * frame);
    EXPECT_EQ(line.frames()[i].bit_time, uart.bit_time());
    EXPECT_EQ(logged[i].data, line.frames()[i].data);
    EXPECT_EQ(logged[i].time, line.frames()[i].time);
  }
  EXPECT_EQ(rd(Uart::LSR) & 0x60, 0x60);
}

TEST_F(UartModel, FrameLengthFollowsLineControl) {
  struct FormatCase {
    uint8_t lcr;
    unsigned bits;
    uint8_t sent;
    uint8_t on_line;
  };
  // The length is one start bit, 5 to 8 data bits from LCR bits 0-1, a parity bit if bit 3 is set,
  // and one stop bit or two if bit 2 is set. So 0x0F gives 1 + 8 + 1 + 2 = 12, and 0x00 gives 1 +
  // 5 + 1 = 7. Short words drop the high bits: 0xFF goes out as 0x1F with 5 data bits.
  const FormatCase cases[] = {
      {0x03, 10, 0xA5, 0xA5}, {0x07, 11, 0xA5, 0xA5}, {0x0B, 11, 0xA5, 0xA5},
      {0x0F, 12, 0xA5, 0xA5}, {0x00, 7, 0xFF, 0x1F},  {0x02, 9, 0xFF, 0x7F},
  };
  program(26);
  for (const FormatCase& c : cases) {
    line.clear();
    wr(Uart::LCR, c.lcr);
    const sim::Picos t0 = clock.now();
    wr(Uart::THR, c.sent);
    // Advancing to the exact end of the frame leaves the transmitter idle, so the next format
    // starts at its own t0 with no queueing delay.
    clock.advance_to(t0 + c.bits * uart.bit_time());
    ASSERT_EQ(line.frames().size(), 1u) << "LCR " << int(c.lcr);
    EXPECT_EQ(line.frames()[0].data, c.on_line);
    EXPECT_EQ(line.frames()[0].time, t0 + c.bits * uart.bit_time());
  }
}

TEST_F(UartModel, TransmitFifoHoldsSixteenAndDropsTheRest) {
  program(26);
  const sim::Picos t0 = clock.now();
  // No time passes during the loop: byte 0 enters the shift register, 1 to 16 fill the FIFO, and
  // 17 to 19 find it full and are dropped.
  for (int i = 0; i < 20; ++i) wr(Uart::THR, static_cast<uint8_t>(i));
  EXPECT_EQ(uart.tx_count(), 16u);
  clock.advance_to(t0 + 40 * 10 * uart.bit_time());
  std::string expected;
  for (int i = 0; i < 17; ++i) expected.push_back(static_cast<char>(i));
  EXPECT_EQ(line.text(), expected) << "one in the shift register, sixteen in the FIFO";
}

TEST_F(UartModel, WithNoLineAttachedBytesAreLostButLogged) {
  program(26);
  uart.set_output(nullptr);
  wr(Uart::THR, 'x');
  clock.advance_to(clock.now() + 10 * uart.bit_time());
  EXPECT_TRUE(line.frames().empty());
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].data, 'x');
}

TEST_F(UartModel, TransmitFifoResetDropsQueuedBytes) {
  program(26);
  wr(Uart::THR, '1');
  wr(Uart::THR, '2');
  // 0x05 keeps the FIFOs enabled (bit 0) and resets the transmit FIFO (bit 2). '2' is still queued
  // and is lost, while '1' has already left the FIFO. The 30 bit times that follow would have been
  // enough for both frames.
  wr(Uart::FCR, 0x05);
  clock.advance_to(clock.now() + 30 * uart.bit_time());
  EXPECT_EQ(line.text(), "1") << "the frame on the line completes";
}

TEST_F(UartModel, ReceivesAtTheLineRateIntoItsFifo) {
  program(26);
  sim::SerialSource source(clock, &uart, uart.bit_time());
  // The explicit length is needed because the first byte is NUL, which would otherwise end the
  // string at once.
  source.send(std::string("\x00\xFFz", 3));
  const sim::Picos frame = 10 * uart.bit_time();
  const sim::Picos t0 = clock.now();
  clock.advance_to(t0 + frame - 1);
  EXPECT_EQ(rd(Uart::LSR), 0x60) << "first stop bit not yet in";
  clock.advance_to(t0 + 3 * frame);
  EXPECT_EQ(rd(Uart::LSR), 0x61);
  EXPECT_EQ(rd(Uart::RBR), 0x00);
  EXPECT_EQ(rd(Uart::RBR), 0xFF);
  EXPECT_EQ(rd(Uart::RBR), 'z');
  EXPECT_EQ(rd(Uart::LSR), 0x60);
  EXPECT_EQ(rd(Uart::RBR), 'z') << "an empty RBR shows the last character";
}

TEST_F(UartModel, OverrunLosesTheNewCharacterAndKeepsTheFifo) {
  program(26);
  sim::SerialSource source(clock, &uart, uart.bit_time());
  // Characters 'A' to 'P' fill the 16 places; 'Q' and 'R' arrive at a full FIFO and are discarded,
  // which sets the overrun flag.
  for (int i = 0; i < 18; ++i) source.send(static_cast<uint8_t>('A' + i));
  clock.advance_to(source.done_time());
  EXPECT_EQ(uart.rx_count(), 16u);
  EXPECT_EQ(rd(Uart::LSR), 0x63) << "RDR and OE";
  EXPECT_EQ(rd(Uart::LSR), 0x61) << "OE clears when LSR is read";
  std::string got;
  while (rd(Uart::LSR) & Uart::LSR_RDR) got.push_back(static_cast<char>(rd(Uart::RBR)));
  EXPECT_EQ(got, "ABCDEFGHIJKLMNOP");
}

TEST_F(UartModel, RateMismatchGivesDeterministicGarbageWithFramingError) {
  program(26);  // 115200 (+0.16 %)
  struct RateCase {
    uint32_t baud;
    bool matches;
  };
  const RateCase cases[] = {{115200, true}, {113000, true}, {118000, true},
                            {57600, false}, {9600, false},  {230400, false}};
  // Holds one byte per rate in table order, matching rates included, so index 3 is the 57600 case.
  // There the receiver samples twice per sender bit: its data bits 3 and 4 both fall on bit 1 of
  // 0x5A and its bit 7 on bit 3, all ones, while the others fall on zeros. That gives 0x98.
  std::vector<uint8_t> first_run;
  for (int run = 0; run < 2; ++run) {
    for (const RateCase& c : cases) {
      SCOPED_TRACE(c.baud);
      // receive_frame hands over a complete frame at once, without the clock moving; the bit time
      // it carries is what the UART compares with its own rate.
      uart.receive_frame(sim::SerialFrame{0x5A, sim::bit_time_for_baud(c.baud)});
      // LSR has to be read before RBR, because the error flags describe the character at the top
      // of the FIFO and go away with it.
      const uint8_t lsr = rd(Uart::LSR);
      const uint8_t data = rd(Uart::RBR);
      if (c.matches) {
        EXPECT_EQ(lsr, 0x61);
        EXPECT_EQ(data, 0x5A);
      } else {
        EXPECT_EQ(lsr, 0xE9) << "RDR, FE, RXFE";
        EXPECT_NE(data, 0x5A);
      }
      EXPECT_EQ(rd(Uart::LSR), 0x60) << "errors clear once read and the character is gone";
      if (run == 0) {
        first_run.push_back(data);
      } else {
        // c is a reference into cases, so the pointer difference is the row index.
        EXPECT_EQ(data, first_run[static_cast<size_t>(&c - cases)]) << "same frame, same garbage";
      }
    }
  }
  // Half the rate: each received bit samples a sender bit twice as long.
  EXPECT_EQ(first_run[3], 0x80 | 0x18) << std::hex << int(first_run[3]);
}

TEST_F(UartModel, ErrorFlagsBelongToTheCharacterAtTheTop) {
  program(26);
  uart.receive_frame(sim::SerialFrame{'g', uart.bit_time()});
  uart.receive_frame(sim::SerialFrame{'x', sim::bit_time_for_baud(9600)});
  sim::SerialFrame with_parity{'p', uart.bit_time()};
  with_parity.parity = true;
  uart.receive_frame(with_parity);
  EXPECT_EQ(rd(Uart::LSR), 0xE1) << "RXFE: an erroneous character waits; the top one is good";
  EXPECT_EQ(rd(Uart::RBR), 'g');
  EXPECT_EQ(rd(Uart::LSR), 0xE9) << "FE of the new top character";
  // Removes the character with the framing error, which brings the one with the parity error to
  // the top.
  rd(Uart::RBR);
  EXPECT_EQ(rd(Uart::LSR), 0xE5) << "PE of the last one";
  EXPECT_EQ(rd(Uart::RBR), 'p');
  EXPECT_EQ(rd(Uart::LSR), 0x60);
}

TEST_F(UartModel, ReceiveFifoResetEmptiesIt) {
  program(26);
  uart.receive_frame(sim::SerialFrame{'1', uart.bit_time()});
  uart.receive_frame(sim::SerialFrame{'2', sim::bit_time_for_baud(1200)});
  // 0x03 sets the receive FIFO reset (bit 1) beside the enable (bit 0). The reset bit is not
  // retained, so fifo_control() shows 0x01, and RXFE goes away with the damaged character.
  wr(Uart::FCR, 0x03);
  EXPECT_EQ(rd(Uart::LSR), 0x60);
  EXPECT_EQ(uart.fifo_control(), 0x01);
}

TEST_F(UartModel, InterruptIdentification) {
  program(26);
  EXPECT_EQ(rd(Uart::IIR), 0xC1) << "FIFOs on, nothing pending";
  wr(Uart::IER, Uart::IER_THRE);
  EXPECT_EQ(rd(Uart::IIR), 0xC2) << "THRE raised on enable with an empty holding register";
  EXPECT_EQ(rd(Uart::IIR), 0xC1) << "reading IIR cleared it";
  // Leaves THRE out of the enables, so the identifications below come from the receiver alone.
  wr(Uart::IER, Uart::IER_RBR | Uart::IER_RLS);
  uart.receive_frame(sim::SerialFrame{'k', uart.bit_time()});
  EXPECT_EQ(rd(Uart::IIR), 0xC4);
  uart.receive_frame(sim::SerialFrame{'k', sim::bit_time_for_baud(1200)});
  // Takes the good character off, leaving the damaged one on top. It counts both as received data
  // and as a line status error, and IIR reports the latter.
  rd(Uart::RBR);
  EXPECT_EQ(rd(Uart::IIR), 0xC6) << "line status outranks data";
}

TEST_F(UartModel, ThreInterruptRisesWhenTheLastQueuedByteStarts) {
  program(26);
  wr(Uart::IER, Uart::IER_THRE);
  rd(Uart::IIR);  // takes the THRE raised on enable
  const sim::Picos t0 = clock.now();
  const sim::Picos frame = 10 * uart.bit_time();
  wr(Uart::THR, 'a');  // straight into the shift register
  wr(Uart::THR, 'b');  // waits in the FIFO
  EXPECT_EQ(rd(Uart::IIR), 0xC1);
  clock.advance_to(t0 + frame - 1);
  EXPECT_EQ(rd(Uart::IIR), 0xC1) << "b still in the holding register";
  // At this instant 'a' ends and 'b' leaves the FIFO. The holding register is empty, but 'b' is
  // still being shifted out, so LSR shows THRE without TEMT.
  clock.advance_to(t0 + frame);
  EXPECT_EQ(rd(Uart::IIR), 0xC2) << "b moved into the shift register";
  EXPECT_EQ(rd(Uart::LSR) & 0x60, 0x20);
}

// Receive data available follows the FCR trigger level; below it, a character left
// waiting for 4 character times raises the time-out; reading RBR clears either. The
// request line follows IIR.
TEST_F(UartModel, TriggerLevelsAndCharacterTimeOut) {
  struct Case {
    uint8_t fcr;
    size_t level;
  };
  // Bits 6 and 7 of FCR choose the trigger level, and bit 0 keeps the FIFOs on.
  for (const Case c : {Case{0x01, 1}, Case{0x41, 4}, Case{0x81, 8}, Case{0xC1, 14}}) {
    SCOPED_TRACE(testing::Message() << "trigger " << c.level);
    // The same UART serves the four levels, so the FIFO and enables of the previous one must go
    // first.
    uart.reset();
    std::vector<bool> requests;
    uart.connect_request([&](bool level) { requests.push_back(level); });
    program(26);
    wr(Uart::FCR, c.fcr);
    wr(Uart::IER, Uart::IER_RBR);
    const sim::Picos character = 10 * uart.bit_time();
    // Stops one short of the trigger level; for level 1 the loop does not run. The clock stays
    // put, so no time-out can build up here.
    for (size_t n = 1; n < c.level; ++n) uart.receive_frame(sim::SerialFrame{'a', uart.bit_time()});
    EXPECT_EQ(rd(Uart::IIR), 0xC1) << "below the trigger level";
    uart.receive_frame(sim::SerialFrame{'z', uart.bit_time()});
    EXPECT_EQ(rd(Uart::IIR), 0xC4);
    EXPECT_TRUE(uart.request());
    for (size_t n = 0; n < c.level; ++n) rd(Uart::RBR);
    EXPECT_EQ(rd(Uart::IIR), 0xC1);
    EXPECT_FALSE(uart.request());
    // At level 1 a single character already meets the trigger, so there is no character waiting
    // below it to time out.
    if (c.level == 1) continue;
    uart.receive_frame(sim::SerialFrame{'t', uart.bit_time()});
    const sim::Picos received = clock.now();
    // Four characters of 10 bits at 8,666,666 ps make 346,666,640 ps, counted from the arrival of
    // 't'. The checks one picosecond before and exactly at that point pin down the moment.
    clock.advance_to(received + Uart::kTimeoutCharacters * character - 1);
    EXPECT_EQ(rd(Uart::IIR), 0xC1);
    clock.advance_to(received + Uart::kTimeoutCharacters * character);
    EXPECT_EQ(rd(Uart::IIR), 0xCC) << "character time-out";
    EXPECT_TRUE(uart.request());
    EXPECT_EQ(rd(Uart::RBR), 't');
    EXPECT_EQ(rd(Uart::IIR), 0xC1);
    // After the initial low level there are two pulses, one for the trigger level and one for the
    // time-out. Reading the FIFO further down after a request has risen adds no entries, since the
    // level does not change.
    EXPECT_EQ(requests, (std::vector<bool>{false, true, false, true, false}));
  }
}

TEST_F(UartModel, FractionalDividerStretchesTheBitTime) {
  struct Case {
    uint8_t fdr;
    uint64_t numerator, denominator;  // of the bit time over 16 x divisor PCLK periods
  };
  // The factor is 1 + low nibble / high nibble: 0x21 gives 1 + 1/2 = 3/2 and 0xF5 gives 1 + 5/15 =
  // 20/15. A zero in either nibble leaves the bit time unstretched. With divisor 4, 0x21 makes a
  // bit 2,000,000 ps long.
  for (const Case c : {Case{0x10, 1, 1}, Case{0x21, 3, 2}, Case{0xF5, 20, 15}, Case{0x03, 1, 1},
                       Case{0xE0, 1, 1}}) {
    wr(Uart::LCR, 0x80);
    wr(Uart::DLL, 4);
    wr(Uart::LCR, 0x03);
    wr(Uart::FDR, c.fdr);
    EXPECT_EQ(rd(Uart::FDR), c.fdr);
    EXPECT_EQ(uart.bit_time(),
              sim::kPicosPerSecond * 16 * 4 * c.numerator / (kPclk * c.denominator))
        << std::hex << int{c.fdr};
  }
}

TEST(SerialSource, DeliversOneFrameTimeApartAndFollowsARate) {
  sim::Clock clock;
  boardtest::SerialCapture sink{clock};
  sim::SerialSource source(clock, &sink, 1000);
  source.send("ab");
  EXPECT_EQ(source.pending(), 2u);
  EXPECT_EQ(source.done_time(), 20'000u);
  sim::Picos bit = 2000;
  // The rate is a callable asked when a frame starts. 'a' is already under way and keeps 1000 ps
  // per bit, ending at 10,000; 'b' starts there with 2000 ps and ends at 30,000, and 'c' follows
  // at 50,000.
  source.set_bit_time([&bit] { return bit; });
  clock.advance_to(10'000);
  source.send('c');  // starts after 'b', at the rate in force then
  clock.advance_to(100'000);
  ASSERT_EQ(sink.text(), "abc");
  EXPECT_EQ(sink.frames()[0].time, 10'000u);
  EXPECT_EQ(sink.frames()[1].time, 30'000u) << "b started at 10 us, with the new rate";
  EXPECT_EQ(sink.frames()[2].time, 50'000u);
  EXPECT_EQ(sink.frames()[1].bit_time, 2000u);
  EXPECT_TRUE(source.idle());
  source.send('d');
  // Clearing also cancels the frame of 'd', although the source was idle and could start it at
  // once.
  source.clear();
  clock.advance_to(200'000);
  EXPECT_EQ(sink.text(), "abc");
}

}  // namespace
