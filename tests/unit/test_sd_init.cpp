// Card start-up on the card model: the command sequence, its frames, the SPI clocks,
// and every way start-up fails.
#include <functional>

#include "card_slot.h"
#include "platform/lpc214x.h"
#include "test_sd_fixture.h"

namespace sdtest {
namespace {

class SdInit : public SdBoardTest {
 protected:
  SdInit() {
    board.bus.add_observer([this](const sim::BusAccess& a) {
      if (a.is_write && a.address == S0SPCCR.address)
        spccr_writes.push_back({a.value, tap.bytes.size()});
      if (a.is_write && a.address == S0SPCR.address) spcr_writes.push_back(a.value);
    });
  }
  uint64_t commands(unsigned index) const { return board.card.counters().commands[index]; }
  bool card_deselected() const { return board.gpio.is_output(0, 7) && board.gpio.level(0, 7); }

  struct Write {
    uint32_t value;
    size_t spi_bytes_before;  // bytes clocked when the register was written
  };
  std::vector<Write> spccr_writes;
  std::vector<uint32_t> spcr_writes;
};

TEST_F(SdInit, WorkingCardIsReadyWithBlockZeroCachedAndNothingPrinted) {
  fill_block(0, 0x30);
  ASSERT_EQ(sd_raw_init(), 1);
  EXPECT_EQ(console_text(), "");
  EXPECT_TRUE(card_deselected());
  EXPECT_EQ(board.card.counters().commands[17], 1u);

  // Block 0 is in the cache: reading it costs no card traffic.
  const size_t clocked = tap.bytes.size();
  uint8_t buf[512];
  ASSERT_EQ(sd_raw_read(0, buf, sizeof buf), 1);
  EXPECT_EQ(tap.bytes.size(), clocked);
  for (uint32_t i = 0; i < 512; ++i) ASSERT_EQ(buf[i], pattern(0x30, i)) << i;
}

TEST_F(SdInit, CommandSequenceFramesFillerAndCrc) {
  board.card.set_timing({.op_cond_tries = 3});
  ASSERT_EQ(sd_raw_init(), 1);

  // 80 clocks with the card deselected and MOSI high come first.
  ASSERT_GE(tap.bytes.size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_FALSE(tap.bytes[i].selected);
    EXPECT_EQ(tap.bytes[i].mosi, 0xFF);
  }
  EXPECT_TRUE(tap.bytes[10].selected);

  const std::vector<Frame> frames = frames_in(tap.bytes);
  struct Expected {
    uint8_t index;
    uint32_t arg;
  };
  const std::vector<Expected> expected = {{0, 0}, {1, 0},    {1, 0}, {1, 0},
                                          {1, 0}, {16, 512}, {17, 0}};
  ASSERT_EQ(frames.size(), expected.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].index, expected[i].index);
    EXPECT_EQ(frames[i].arg, expected[i].arg);
    EXPECT_EQ(frames[i].before, 0xFF) << "filler byte";
    EXPECT_EQ(frames[i].crc, frames[i].index == 0 ? 0x95 : 0xFF);
  }
  // The filler byte is the first byte of each command: the one after the 80 clocks is
  // the filler of CMD0.
  EXPECT_EQ(frames[0].at, 11u);
}

TEST_F(SdInit, SlowClockUntilBlockLengthSetThenFast) {
  ASSERT_EQ(sd_raw_init(), 1);
  const std::vector<Frame> frames = frames_in(tap.bytes);
  ASSERT_EQ(frames.size(), 5u);  // CMD0, CMD1 (idle once), CMD1, CMD16, CMD17
  ASSERT_EQ(spccr_writes.size(), 2u);
  EXPECT_EQ(spccr_writes[0].value, 0x96u);
  EXPECT_EQ(spccr_writes[0].spi_bytes_before, 0u);
  EXPECT_EQ(spccr_writes[1].value, 0x3Cu);
  // The fast clock comes after SET_BLOCKLEN's answer and before READ_SINGLE_BLOCK.
  const Frame& set_blocklen = frames[3];
  const Frame& read_block = frames[4];
  ASSERT_EQ(set_blocklen.index, 16);
  ASSERT_EQ(read_block.index, 17);
  EXPECT_GT(spccr_writes[1].spi_bytes_before, set_blocklen.at + 6);
  EXPECT_LT(spccr_writes[1].spi_bytes_before, read_block.at);
  EXPECT_EQ(spcr_writes, std::vector<uint32_t>{0x38});
  EXPECT_EQ(board.spi0.transfer_time(), board.clock.pclk_periods(60 * 8));
}

TEST_F(SdInit, SetUpWritesBeforeTheFirstByteInOrder) {
  struct RegisterWrite {
    uint32_t address, value;
    bool operator==(const RegisterWrite&) const = default;
  };
  std::vector<RegisterWrite> writes;
  const uint32_t watched[] = {IO0DIR.address,  IO0SET.address,  IO0CLR.address,
                              PINSEL0.address, S0SPCCR.address, S0SPCR.address};
  board.bus.add_observer([&](const sim::BusAccess& a) {
    if (!a.is_write || !tap.bytes.empty()) return;
    for (uint32_t w : watched)
      if (a.address == w) writes.push_back({a.address, a.value});
  });
  ASSERT_EQ(sd_raw_init(), 1);
  const std::vector<RegisterWrite> expected = {
      {IO0DIR.address, 0x80},    {PINSEL0.address, 0x1000},
      {PINSEL0.address, 0x1400}, {PINSEL0.address, 0x1500},
      {IO0SET.address, 0x80},    {S0SPCCR.address, 0x96},
      {S0SPCR.address, 0x38},    {IO0DIR.address, 0x00},
      {IO0DIR.address, 0x80},                             // presence test
      {IO0DIR.address, 0x80},    {IO0SET.address, 0x80},  // deselected again
  };
  ASSERT_EQ(writes.size(), expected.size());
  for (size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].address, expected[i].address) << i;
    EXPECT_EQ(writes[i].value, expected[i].value) << i;
  }
}

TEST_F(SdInit, EveryResponseDelayTheStandardAllows) {
  for (unsigned ncr = 1; ncr <= 8; ++ncr) {
    SCOPED_TRACE(ncr);
    board.card.set_timing({.ncr_bytes = ncr});
    EXPECT_EQ(sd_raw_init(), 1);
  }
  EXPECT_EQ(console_text(), "");
}

// Each failure of start-up: its message (as it reaches the console, a carriage return
// before every line feed), the commands sent, and the clock left behind.
struct InitFailure {
  const char* name;
  std::function<void(sim::SdCard&)> arrange;
  const char* message;
  uint64_t go_idle, op_cond, blocklen, read_block;
  uint8_t spccr;
};

TEST_F(SdInit, FailuresReportAndReturnZero) {
  const InitFailure cases[] = {
      {"silent card", [](sim::SdCard& c) { c.set_faults({.silent = true}); },
       "\r\n\rresponse: 255\r\n\r", 512, 0, 0, 0, 0x96},
      {"CMD0 answered 0x00", [](sim::SdCard& c) { c.set_faults({.cmd0_response = 0x00}); },
       "\r\n\rresponse: 0\r\n\r", 512, 0, 0, 0, 0x96},
      {"CMD0 answered 0x05", [](sim::SdCard& c) { c.set_faults({.cmd0_response = 0x05}); },
       "\r\n\rresponse: 5\r\n\r", 512, 0, 0, 0, 0x96},
      {"stays idle", [](sim::SdCard& c) { c.set_faults({.stays_idle = true}); }, "i = 0x7fff\r\n\r",
       1, 32768, 0, 0, 0x96},
      {"refuses CMD16", [](sim::SdCard& c) { c.set_faults({.refuse_blocklen = true}); },
       "BLOCK SIZE SET ERR \r\n\r", 1, 2, 1, 0, 0x96},
      {"error token for block 0",
       [](sim::SdCard& c) {
         c.set_faults({.read_faults = {{0, sim::SdReadFault::kErrorToken}}});
       },
       "sd_raw_read borks\r\n\r", 1, 2, 1, 1, 0x3C},
      {"no token for block 0",
       [](sim::SdCard& c) {
         c.set_faults({.read_faults = {{0, sim::SdReadFault::kNoToken}}});
       },
       "sd_raw_read borks\r\n\r", 1, 2, 1, 1, 0x3C},
  };
  // A card that stays idle is asked 32768 times at the slow start-up clock: the polls of
  // each SPI transfer are folded into one, as the host tool does.
  cardtool::CardSeam fast_seam{board};
  for (const InitFailure& f : cases) {
    SCOPED_TRACE(f.name);
    board.card.clear_faults();
    board.card.reset_counters();
    board.card.power_cycle();
    f.arrange(board.card);
    console_text().clear();

    EXPECT_EQ(sd_raw_init(), 0);
    EXPECT_EQ(console_text(), f.message);
    EXPECT_EQ(commands(0), f.go_idle);
    EXPECT_EQ(commands(1), f.op_cond);
    EXPECT_EQ(commands(16), f.blocklen);
    EXPECT_EQ(commands(17), f.read_block);
    EXPECT_EQ(S0SPCCR.read(), f.spccr);
    EXPECT_TRUE(card_deselected());
  }
}

TEST_F(SdInit, NoCardPrintsAndClocksNothing) {
  board.card.set_inserted(false);
  EXPECT_EQ(sd_raw_init(), 0);
  EXPECT_EQ(console_text(), "SD RAW NOT AVAILABLE\r\n\r");
  EXPECT_EQ(board.spi0.transfers(), 0u);
  EXPECT_TRUE(card_deselected());
  EXPECT_EQ(sd_raw_available(), 0);
  board.card.set_inserted(true);
  EXPECT_EQ(sd_raw_available(), 1);
}

TEST_F(SdInit, PresenceTestTurnsTheSelectLineAroundAndBack) {
  IO0DIR = 0x00200000;  // another output on port 0 that must stay one
  std::vector<uint32_t> dir_writes;
  board.bus.add_observer([&](const sim::BusAccess& a) {
    if (a.is_write && a.address == IO0DIR.address) dir_writes.push_back(a.value);
  });
  EXPECT_EQ(sd_raw_available(), 1);
  EXPECT_EQ(dir_writes, (std::vector<uint32_t>{0x00200000, 0x00200080}));
}

TEST_F(SdInit, SecondInitDropsADirtyBlock) {
  fill_block(0, 0x11);
  ASSERT_EQ(sd_raw_init(), 1);
  const uint8_t news[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_EQ(sd_raw_write(5, news, sizeof news), 1);
  clear_logs();

  ASSERT_EQ(sd_raw_init(), 1);
  // Nothing was written back; block 0 was read again and is what the card holds.
  ASSERT_EQ(block_log().size(), 1u);
  EXPECT_FALSE(block_log()[0].write);
  uint8_t b = 0;
  ASSERT_EQ(sd_raw_read(5, &b, 1), 1);
  EXPECT_EQ(b, pattern(0x11, 5));
  EXPECT_EQ(sd_raw_sync(), 1);
  EXPECT_EQ(board.card.counters().blocks_written, 0u);
}

TEST_F(SdInit, FailedPrimingReadLeavesTheCacheEmpty) {
  ASSERT_EQ(sd_raw_init(), 1);
  board.card.set_faults({.read_faults = {{0, sim::SdReadFault::kErrorToken}}});
  ASSERT_EQ(sd_raw_init(), 0);
  board.card.clear_faults();
  clear_logs();
  uint8_t b;
  ASSERT_EQ(sd_raw_read(0, &b, 1), 1);
  EXPECT_EQ(block_log(), (std::vector<sim::SdCard::BlockOp>{{false, 0}}))
      << "block 0 is fetched: nothing was cached";
}

TEST_F(SdInit, LockedAlwaysAndOffReleasesOnlyTheSpiPins) {
  EXPECT_EQ(sd_raw_locked(), 1);
  board.card.set_inserted(false);
  EXPECT_EQ(sd_raw_locked(), 1);

  PINSEL0 = 0xFFFFFFFF;
  SDoff();
  EXPECT_EQ(PINSEL0.read(), 0xFFFFEAFFu);
  PINSEL0 = 0x00005505;  // UART0 and SPI0 as start-up sets them
  SDoff();
  EXPECT_EQ(PINSEL0.read(), 0x00004005u);

  // It also clears direction bit 7 of port 1 (no pin behind it) and keeps the others.
  board.bus.write(IO1DIR.address, 0x80620080, 4);
  SDoff();
  EXPECT_EQ(board.gpio.direction(1), 0x80620000u);
}

}  // namespace
}  // namespace sdtest
