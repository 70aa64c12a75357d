// The whole board's state: a board saved in the middle of its work and loaded into a
// fresh one goes on exactly as the board it came from. Each case sets the board to work
// (frames on the lines, a conversion, a PLL locking, the GPS talking, the card answering)
// and is cut at several times: the copy must give the same transmitted bytes at the same
// times, the same line changes, and end in the same state, byte for byte.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/state.h"

namespace {

using sim::Board;
using sim::kPicosPerMicro;
using sim::kPicosPerMilli;
using sim::Picos;

void write(Board& b, uint32_t address, uint32_t value) { b.bus.write(address, value, 4); }

// UART at 115200 baud with PCLK 3 MHz: divisor 2 (near enough for the model).
void start_uart(Board& b, uint32_t base) {
  write(b, base + sim::Uart::LCR, 0x83);
  write(b, base + sim::Uart::DLL, 2);
  write(b, base + sim::Uart::LCR, 0x03);
  write(b, base + sim::Uart::FCR, 0x07);
}

void select_channel(Board& b, unsigned channel) {
  write(b, sim::kGpioBase + 0x18, 1u << 22);                        // IO1DIR: P1.22
  write(b, sim::kGpioBase + 0x08, 1u << 16 | 1u << 21 | 1u << 13);  // IO0DIR
  write(b, sim::kGpioBase + ((channel & 1) ? 0x14 : 0x1C), 1u << 22);
  write(b, sim::kGpioBase + ((channel & 2) ? 0x04 : 0x0C), 1u << 16);
}

struct CutCase {
  const char* name;
  std::function<void(Board&)> start;
  std::vector<Picos> cuts = {0, 40 * kPicosPerMicro, 300 * kPicosPerMicro, 700 * kPicosPerMicro};
};

const CutCase kCases[] = {
    {"console frames in flight",
     [](Board& b) {
       start_uart(b, sim::kUart0Base);
       for (char c : std::string("hello, board"))
         write(b, sim::kUart0Base + sim::Uart::THR, static_cast<uint8_t>(c));
     }},
    {"Bluetooth bytes on their way into UART1",
     [](Board& b) {
       start_uart(b, sim::kUart1Base);
       select_channel(b, 2);
       b.bt.send("AT+NAME?\r\n");
     }},
    {"GPS powered and talking",
     [](Board& b) {
       start_uart(b, sim::kUart1Base);
       select_channel(b, 0);
       b.gps.set_startup_time(2 * kPicosPerMilli);
       write(b, sim::kGpioBase + 0x04, 1u << 21);  // IO0SET: GPS power
     }},
    {"cell module pulsed on and answering",
     [](Board& b) {
       start_uart(b, sim::kUart1Base);
       select_channel(b, 1);
       b.cell.set_min_pulse(1 * kPicosPerMilli);
       write(b, sim::kGpioBase + 0x04, 1u << 13);
       b.clock.advance_to(b.clock.now() + 2 * kPicosPerMilli);
       write(b, sim::kGpioBase + 0x0C, 1u << 13);
       for (char c : std::string("AT\rATE0\rAT\r"))
         write(b, sim::kUart1Base + sim::Uart::THR, static_cast<uint8_t>(c));
     }},
    {"ADC conversion and PLL lock pending",
     [](Board& b) {
       write(b, sim::kScbBase + sim::Scb::PLLCFG, 0x24);
       write(b, sim::kScbBase + sim::Scb::PLLCON, 0x01);
       write(b, sim::kScbBase + sim::Scb::PLLFEED, 0xAA);
       write(b, sim::kScbBase + sim::Scb::PLLFEED, 0x55);
       write(b, sim::kAdc0Base + sim::Adc::ADCR, 0x01200302);  // AD0.1, start now
     },
     {0, 2 * kPicosPerMicro, 20 * kPicosPerMicro}},
};

// What a board does from now on: bytes out of both UARTs and every line change.
struct Recorder {
  std::vector<std::string> events;
  explicit Recorder(Board& b) {
    for (sim::Uart* u : {&b.uart0, &b.uart1})
      u->on_transmit([this, u](uint8_t data, Picos t) {
        events.push_back(std::string(u->name()) + " " + std::to_string(data) + " @" +
                         std::to_string(t));
      });
    b.gpio.add_listener([this](const sim::LineChange& c) {
      events.push_back("P" + std::to_string(c.port) + "." + std::to_string(c.line) + "=" +
                       std::to_string(c.level) + " @" + std::to_string(c.time));
    });
  }
};

// What the board's registers hold for the firmware at the end: the received bytes, the
// ADC's result, the PLL's status.
std::vector<uint32_t> registers_read(Board& b) {
  std::vector<uint32_t> values;
  for (uint32_t base : {sim::kUart0Base, sim::kUart1Base})
    while (b.bus.read(base + sim::Uart::LSR, 1) & sim::Uart::LSR_RDR)
      values.push_back(b.bus.read(base + sim::Uart::RBR, 1));
  values.push_back(b.bus.read(sim::kAdc0Base + sim::Adc::ADGDR, 4));
  values.push_back(b.bus.read(sim::kScbBase + sim::Scb::PLLSTAT, 4));
  return values;
}

std::vector<uint8_t> state_of(Board& b) {
  sim::StateWriter w;
  b.visit_state(w);
  return w.take();
}

TEST(BoardState, ACopyCutAtAnyTimeGoesOnAsTheOriginal) {
  const Picos kEnd = 12 * kPicosPerMilli;
  for (const CutCase& c : kCases) {
    for (Picos cut : c.cuts) {
      SCOPED_TRACE(std::string(c.name) + ", cut at " + std::to_string(cut) + " ps");
      Board original;
      c.start(original);
      original.clock.advance_to(original.clock.now() + cut);
      ASSERT_TRUE(original.clock.next_event_time()) << "nothing under way at the cut";
      const std::vector<uint8_t> saved = state_of(original);
      Recorder before(original);
      original.clock.advance_to(kEnd);

      Board copy;
      Recorder after(copy);
      sim::StateReader r(saved);
      copy.visit_state(r);
      ASSERT_TRUE(r.ok()) << r.error();
      ASSERT_TRUE(r.at_end());
      copy.clock.advance_to(kEnd);

      EXPECT_EQ(after.events, before.events);
      EXPECT_EQ(state_of(copy), state_of(original));
      const std::vector<uint32_t> seen = registers_read(original);
      EXPECT_EQ(registers_read(copy), seen);
    }
  }
}

// Without a history to go back in, what the board is given and what it writes leaves
// nothing behind in memory however long it runs; with one, it is kept until the history
// forgets it.
TEST(BoardState, JournalAndInputLogAreKeptOnlyWhileAHistoryNeedsThem) {
  Board b;
  sim::TrackedCardStorage& card = b.card.tracked_storage();
  sim::InputLog& inputs = b.inputs;
  std::string typed;
  const unsigned keys = inputs.add_channel("keys", [&typed](std::string_view k) { typed += k; });
  uint8_t block[512] = {1};
  for (uint64_t n = 0; n < 100; ++n) {
    card.write_block(n % 7, block);
    inputs.input(keys, "k");
  }
  EXPECT_EQ(card.journal_bytes(), 0u);
  EXPECT_EQ(inputs.bytes(), 0u);
  EXPECT_EQ(typed.size(), 100u) << "every input is delivered all the same";

  card.keep_journal(true);
  inputs.keep(true);
  const uint64_t mark = card.mark();
  const size_t delivered = inputs.delivered();
  card.write_block(3, block);
  inputs.input(keys, "kept");
  EXPECT_GT(card.journal_bytes(), 512u);
  EXPECT_GT(inputs.bytes(), 4u);
  card.forget_before(card.mark());
  inputs.forget_before(inputs.delivered());
  EXPECT_EQ(card.journal_bytes(), 0u);
  EXPECT_EQ(inputs.bytes(), 0u);
  EXPECT_FALSE(card.rewind(mark)) << "forgotten";
  EXPECT_EQ(inputs.delivered(), delivered + 1);
}

TEST(BoardState, TheCardJournalTakesWritesBackAndAFileCarriesTheWrittenBlocks) {
  Board b;
  sim::TrackedCardStorage& card = b.card.tracked_storage();
  card.keep_journal(true);
  uint8_t block[512];
  for (int i = 0; i < 512; ++i) block[i] = static_cast<uint8_t>(i);
  card.write_block(7, block);
  const uint64_t mark = card.mark();
  block[0] = 0xEE;
  card.write_block(7, block);
  card.write_block(9, block);
  ASSERT_TRUE(card.rewind(mark));
  uint8_t read[512];
  card.read_block(7, read);
  EXPECT_EQ(read[0], 0);
  card.read_block(9, read);
  EXPECT_EQ(read[0], 0);
  EXPECT_EQ(card.written_blocks().size(), 1u);  // block 9 was written after the mark only

  // A file snapshot carries block 7; loaded on a blank card it lies over the image until
  // the run writes, which puts it into the image first.
  const std::vector<uint8_t> saved = state_of(b);
  Board fresh;
  sim::StateReader r(saved);
  fresh.visit_state(r);
  ASSERT_TRUE(r.ok()) << r.error();
  sim::TrackedCardStorage& copy = fresh.card.tracked_storage();
  EXPECT_EQ(copy.overlay_size(), 1u);
  copy.image().read_block(7, read);
  EXPECT_EQ(read[1], 0) << "loading wrote the image";
  copy.read_block(7, read);
  EXPECT_EQ(read[1], 1);
  copy.write_block(3, block);
  copy.image().read_block(7, read);
  EXPECT_EQ(read[1], 1);
  EXPECT_EQ(copy.overlay_size(), 0u);
}

TEST(BoardState, ACardOfAnotherSizeIsRefused) {
  Board b;
  const std::vector<uint8_t> saved = state_of(b);
  Board other;
  other.card.set_storage(std::make_unique<sim::MemoryCardStorage>(1 << 20));
  sim::StateReader r(saved);
  other.visit_state(r);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error().find("a card of 1073741824 bytes, but the slot holds one of 1048576"),
            std::string::npos)
      << r.error();
}

}  // namespace
