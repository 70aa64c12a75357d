// The SPI0 model and the SD card model, driven directly (no firmware): registers and
// timing of SPI0; the card's protocol, registers, checks, presence and image files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sim/board.h"
#include "support/scratch_dir.h"
#include "support/time_units.h"

namespace {

namespace sd = sim::sd;
using sim::SdCard;
using sim::Spi0;

// ---- SPI0 ---------------------------------------------------------------------------

class Echo : public sim::SpiDevice {
 public:
  // Records each byte sent and answers with it XOR 0xA5, so a reply differs from the byte that
  // caused it: 0x5A comes back as 0xFF. `seen` tells a test which transfers reached the device,
  // and in what order.
  uint8_t exchange(uint8_t mosi) override {
    seen.push_back(mosi);
    return static_cast<uint8_t>(mosi ^ 0xA5);
  }
  std::vector<uint8_t> seen;
};

// Runs the SPI0 model against an echoing device with no firmware. With a divider of 1 the
// peripheral clock equals the 48 MHz CPU clock, so one pclk period is 1/48 us. `clock` must be
// declared before `spi`, which is constructed from it; the echo is attached in the constructor
// body, when all members exist.
class Spi0Model : public ::testing::Test {
 protected:
  Spi0Model() {
    clock.set_cclk_hz(48'000'000);
    clock.set_vpb_divider(1);
    spi.attach(&echo);
  }
  // Fails the test if the model refuses the offset, and then returns 0. A read is also an action
  // here: reading SPSR and then SPDR clears status flags, so adding or moving an `rd` call can
  // change what a test proves.
  uint32_t rd(uint32_t off) {
    uint32_t v = 0;
    EXPECT_TRUE(spi.read(off, 1, v));
    return v;
  }
  void wr(uint32_t off, uint32_t v) { EXPECT_TRUE(spi.write(off, v, 1)); }

  sim::Clock clock;
  Spi0 spi{clock};
  Echo echo;
};

TEST_F(Spi0Model, ResetValuesAreZero) {
  for (uint32_t off : {Spi0::SPCR, Spi0::SPSR, Spi0::SPDR, Spi0::SPCCR, Spi0::SPINT})
    EXPECT_EQ(rd(off), 0u) << off;
  // Offset 0x10 belongs to no register of the model, so the read must report failure instead of a
  // value.
  uint32_t v;
  EXPECT_FALSE(spi.read(0x10, 1, v));
}

// Checks both edges of the completion time: SPIF is still clear one picosecond before the eighth
// bit ends and set exactly at its end. For a counter of 0x3C that is 8 * 60 = 480 pclk periods, or
// 10 us at 48 MHz.
TEST_F(Spi0Model, TransferTakesEightClocksOfPclkOverTheCounter) {
  struct Case {
    uint32_t counter;
    // What the counter is expected to give: its own value, except that 2 is raised to 8.
    unsigned pclk_periods_per_bit;
  } cases[] = {{0x3C, 60}, {0x96, 150}, {8, 8}, {2, 8} /* below the minimum */};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counter);
    wr(Spi0::SPCCR, c.counter);
    wr(Spi0::SPCR, Spi0::SPCR_MSTR);
    rd(Spi0::SPSR);
    wr(Spi0::SPDR, 0x5A);
    const sim::Picos end = clock.now() + clock.pclk_periods(8 * c.pclk_periods_per_bit);
    clock.advance_to(end - 1);
    EXPECT_EQ(rd(Spi0::SPSR) & Spi0::SPSR_SPIF, 0u);
    clock.advance_to(end);
    // This status read and the data read after it form the sequence that clears SPIF, so the next
    // case starts with the flag down.
    EXPECT_EQ(rd(Spi0::SPSR) & Spi0::SPSR_SPIF, Spi0::SPSR_SPIF);
    EXPECT_EQ(rd(Spi0::SPDR), 0x5Au ^ 0xA5u);
  }
}

// Clearing SPIF takes two steps in a fixed order. The data read at the start has no status read
// before it and changes nothing; the two status reads then arm the clearing, and only the last
// data read completes it.
TEST_F(Spi0Model, SpifClearsOnlyAfterStatusReadThenDataAccess) {
  wr(Spi0::SPCCR, 8);
  wr(Spi0::SPCR, Spi0::SPCR_MSTR);
  wr(Spi0::SPDR, 1);
  clock.advance_to(clock.now() + spi.transfer_time());
  rd(Spi0::SPDR);  // data access without a status read first: SPIF stays
  EXPECT_TRUE(rd(Spi0::SPSR) & Spi0::SPSR_SPIF);
  EXPECT_TRUE(rd(Spi0::SPSR) & Spi0::SPSR_SPIF);  // a status read alone: SPIF stays
  rd(Spi0::SPDR);
  EXPECT_FALSE(rd(Spi0::SPSR) & Spi0::SPSR_SPIF);
}

TEST_F(Spi0Model, WriteDuringTransferCollidesAndIsLost) {
  wr(Spi0::SPCCR, 8);
  // SPIE lets the end of the transfer raise the flag in SPINT, which is checked below.
  wr(Spi0::SPCR, Spi0::SPCR_MSTR | Spi0::SPCR_SPIE);
  wr(Spi0::SPDR, 1);
  // The clock has not moved since the first write, so byte 1 is still shifting. Byte 2 sets WCOL
  // and must not reach the device.
  wr(Spi0::SPDR, 2);
  EXPECT_TRUE(rd(Spi0::SPSR) & Spi0::SPSR_WCOL);
  clock.advance_to(clock.now() + spi.transfer_time());
  EXPECT_EQ(echo.seen, std::vector<uint8_t>{1});
  EXPECT_EQ(rd(Spi0::SPINT), Spi0::SPINT_FLAG);
  // Writing 1 to SPINT clears its flag; SPSR needs its own sequence below, status read and then
  // data read, which drops WCOL together with SPIF.
  wr(Spi0::SPINT, 1);
  EXPECT_EQ(rd(Spi0::SPINT), 0u);
  rd(Spi0::SPSR);
  rd(Spi0::SPDR);
  EXPECT_EQ(rd(Spi0::SPSR), 0u);
}

TEST_F(Spi0Model, SlaveModeStartsNothingAndLsbFirstReversesBits) {
  wr(Spi0::SPCCR, 8);
  // SPCR still holds its reset value 0, so MSTR is off and a data write must start no transfer.
  wr(Spi0::SPDR, 0x01);
  EXPECT_FALSE(spi.busy());
  EXPECT_TRUE(echo.seen.empty());
  // LSBF reverses both directions: 0x01 reaches the device as 0x80, it answers 0x80 ^ 0xA5 = 0x25,
  // and that is reversed again on the way into SPDR.
  wr(Spi0::SPCR, Spi0::SPCR_MSTR | Spi0::SPCR_LSBF);
  wr(Spi0::SPDR, 0x01);
  clock.advance_to(clock.now() + spi.transfer_time());
  EXPECT_EQ(echo.seen, std::vector<uint8_t>{0x80});
  EXPECT_EQ(rd(Spi0::SPDR), 0xA4u);  // the echo's 0x25, bit-reversed
}

// ---- The card -----------------------------------------------------------------------

using boardtest::kMs;
using boardtest::kUs;

// Drives the card's chip select and clocks bytes the way a host does, each byte
// `byte_time` after the one before on the clock.
class CardHost : public ::testing::Test {
 protected:
  void select() { card.set_chip_select(true); }
  void deselect() { card.set_chip_select(false); }
  // The byte is exchanged at the current time and the clock moves afterwards, so the first byte of
  // a sequence goes at its start and byte k goes k * `byte_time` later. The default 0xFF keeps
  // MOSI high, which is how the host clocks out an answer.
  uint8_t x(uint8_t b = 0xFF) {
    const uint8_t miso = card.exchange(b);
    clock.advance_to(clock.now() + byte_time);
    return miso;
  }
  void power_up() {
    // Ten bytes give 80 clocks, above the 74 the SD standard asks for. They count as power-up
    // clocks with the card deselected, so callers select it only afterwards.
    for (int i = 0; i < 10; ++i) x();
  }
  // Sends a frame; returns the bytes read until the first non-0xFF (at most 10).
  std::vector<uint8_t> command(uint8_t index, uint32_t arg, int crc = -1) {
    // The frame is the start bits 01 with the command index, then the argument with its high byte
    // first, then the CRC byte.
    uint8_t f[6] = {static_cast<uint8_t>(0x40 | index), static_cast<uint8_t>(arg >> 24),
                    static_cast<uint8_t>(arg >> 16),    static_cast<uint8_t>(arg >> 8),
                    static_cast<uint8_t>(arg),          0};
    // A negative `crc` asks for the right one: the 7-bit CRC of the first five bytes, shifted up,
    // with the end bit set. For CMD0 with argument 0 that is 0x95. A value of 0 or more is sent as
    // it is, so a test can send a wrong one.
    f[5] = crc >= 0 ? static_cast<uint8_t>(crc) : static_cast<uint8_t>((sd::crc7(f, 5) << 1) | 1);
    // One filler byte goes before the frame. Tests that compute event times must count it.
    x();
    for (uint8_t b : f) x(b);
    std::vector<uint8_t> got;
    // Ten reads cover the longest response delay used here, 8 filler bytes and then R1. If nothing
    // answers, the last byte is 0xFF, and that is what callers compare against to see silence.
    for (int i = 0; i < 10; ++i) {
      got.push_back(x());
      if (got.back() != 0xFF) break;
    }
    return got;
  }
  uint8_t r1(uint8_t index, uint32_t arg) { return command(index, arg).back(); }
  // Brings the card from any powered, inserted state to the ready state: power-up clocks while
  // deselected, CMD0 into SPI mode, then CMD1 until the idle bit drops. An ASSERT in here leaves
  // only this helper, and the calling test goes on.
  void ready() {
    deselect();
    power_up();
    select();
    ASSERT_EQ(r1(0, 0), 0x01);
    // The card may answer 0x01 several times first; how often is set by `op_cond_tries` in its
    // timing.
    while (r1(1, 0) != 0x00) {
    }
  }
  // Reads a data block of n bytes after its token; false if the token did not come
  // within `wait` bytes.
  bool data_block(size_t n, std::vector<uint8_t>& out, uint16_t& crc, int wait = 100) {
    // A byte that is neither 0xFF nor the start token, such as an error token, ends the wait at
    // once with false. `out` and `crc` are written only after the token came.
    for (int i = 0; i < wait; ++i) {
      const uint8_t b = x();
      if (b == 0xFE) {
        out.clear();
        for (size_t j = 0; j < n; ++j) out.push_back(x());
        // The CRC arrives with its high byte first. It is handed back unchecked, for the caller to
        // compare.
        crc = static_cast<uint16_t>(x() << 8);
        crc = static_cast<uint16_t>(crc | x());
        return true;
      }
      if (b != 0xFF) return false;
    }
    return false;
  }
  // Sends a whole block after an accepted WRITE_BLOCK; returns the data response.
  uint8_t send_block(uint8_t fill) {
    // The order is start token, 512 data bytes, two CRC bytes, and one more byte to read the data
    // response. The CRC bytes are 0xFF whatever the fill, so callers that expect acceptance rely
    // on the card not refusing the block for them.
    x(0xFE);
    for (int i = 0; i < 512; ++i) x(fill);
    x(0xFF);
    x(0xFF);
    return x();
  }
  // Busy bytes after a data response, up to `limit`.
  int busy_bytes(int limit = 100000) {
    // The read that ends the loop takes the first byte that is not 0x00 off the bus, and that byte
    // is not counted. If the result equals `limit`, the card was still busy at the last read.
    int n = 0;
    while (n < limit && x() == 0x00) ++n;
    return n;
  }

  sim::Clock clock;
  // With 0 the clock stands still and only byte counts decide how long the card waits or stays
  // busy. Timing tests set a real byte time.
  sim::Picos byte_time = 0;
  // The image has 1 MiB, or 2048 blocks, so byte address 1 << 20 is the first one past the end.
  SdCard card{clock, std::make_unique<sim::MemoryCardStorage>(1 << 20)};
};

TEST_F(CardHost, AnswersOnlyAfterPowerUpClocksAndAValidCmd0) {
  select();
  EXPECT_EQ(r1(0, 0), 0xFF) << "no power-up clocks yet";
  deselect();
  power_up();
  select();
  EXPECT_EQ(command(0, 0, 0x01).back(), 0xFF) << "bad CRC: the card stays out of SPI mode";
  EXPECT_EQ(r1(16, 512), 0xFF) << "nothing but CMD0 before SPI mode";
  EXPECT_EQ(command(0, 0, 0x95).back(), 0x01);
  // The same bad frame that met silence before is answered now, because the card is in SPI mode.
  // The idle bit is still set since no CMD1 has been sent.
  EXPECT_EQ(command(0, 0, 0x01).back(), 0x01 | sd::R1_COM_CRC_ERROR);
}

TEST_F(CardHost, IdleStateAcceptsOnlyResetAndWakeUp) {
  // Two tries mean CMD1 answers 0x01 twice and 0x00 the third time, which is why the counter for
  // CMD1 ends at 3.
  card.set_timing({.op_cond_tries = 2});
  power_up();
  select();
  ASSERT_EQ(r1(0, 0), 0x01);
  // Each of these gets 0x05, the idle bit 0x01 together with the illegal-command bit 0x04. After
  // CMD1 has finished, CMD55 is still illegal but the idle bit is gone. Refused commands are
  // counted too.
  for (const uint8_t index : {uint8_t{9}, uint8_t{10}, uint8_t{16}, uint8_t{17}, uint8_t{24}})
    EXPECT_EQ(r1(index, 0), 0x05) << int(index);
  EXPECT_EQ(r1(1, 0), 0x01);
  EXPECT_EQ(r1(1, 0), 0x01);
  EXPECT_EQ(r1(1, 0), 0x00);
  EXPECT_EQ(r1(55, 0), sd::R1_ILLEGAL_COMMAND);
  EXPECT_EQ(card.counters().commands[1], 3u);
  EXPECT_EQ(card.counters().commands[55], 1u);
}

TEST_F(CardHost, ResponseComesAfterTheSettableDelay) {
  power_up();
  select();
  for (unsigned ncr = 1; ncr <= 8; ++ncr) {
    // `ncr_bytes` filler bytes come before R1, so the command helper returns one byte more than
    // that.
    card.set_timing({.ncr_bytes = ncr});
    EXPECT_EQ(command(0, 0).size(), ncr + 1) << ncr;
  }
}

// All cases run in order on one ready card. The two refused CMD16 must leave the block length at
// 512, or the writes after them would fail for the length instead of the address. A read of 512
// bytes from address 100 would run to 611, across the boundary at 512.
TEST_F(CardHost, CommandChecks) {
  ready();
  struct Case {
    const char* name;
    uint8_t index;
    uint32_t arg;
    uint8_t r1;
  } cases[] = {
      {"block length 0", 16, 0, sd::R1_PARAMETER_ERROR},
      {"block length 513", 16, 513, sd::R1_PARAMETER_ERROR},
      {"read past the end", 17, 1 << 20, sd::R1_PARAMETER_ERROR},
      {"write past the end", 24, 1 << 20, sd::R1_PARAMETER_ERROR},
      {"misaligned write", 24, 100, sd::R1_ADDRESS_ERROR},
      {"misaligned 512-byte read crosses a block", 17, 100, sd::R1_ADDRESS_ERROR},
      {"unknown command", 8, 0, sd::R1_ILLEGAL_COMMAND},
  };
  for (const Case& c : cases) EXPECT_EQ(r1(c.index, c.arg), c.r1) << c.name;
}

TEST_F(CardHost, ReadsBlocksWithTheirCrcAndPartialBlocksAfterSetBlocklen) {
  uint8_t block[512];
  // Since 13 is odd, any 256 consecutive bytes of this pattern are all different, so a slipped or
  // swapped byte shows up in the comparison.
  for (int i = 0; i < 512; ++i) block[i] = static_cast<uint8_t>(i * 13 + 1);
  // The block goes straight into the image, past the protocol, so the card does not count it as
  // written.
  card.storage().write_block(3, block);
  ready();
  std::vector<uint8_t> data;
  uint16_t crc = 0;
  ASSERT_EQ(r1(17, 3 * 512), 0x00);
  ASSERT_TRUE(data_block(512, data, crc));
  EXPECT_EQ(data, std::vector<uint8_t>(block, block + 512));
  EXPECT_EQ(crc, sd::crc16(block, 512));

  ASSERT_EQ(r1(16, 16), 0x00);
  // Addresses are in bytes. Sixteen bytes from offset 496 end on the last byte of block 3;
  // starting at 497 they would need a byte of block 4, which is refused below.
  ASSERT_EQ(r1(17, 3 * 512 + 496), 0x00);
  ASSERT_TRUE(data_block(16, data, crc));
  EXPECT_EQ(data, std::vector<uint8_t>(block + 496, block + 512));
  EXPECT_EQ(r1(17, 3 * 512 + 497), sd::R1_ADDRESS_ERROR);
  EXPECT_EQ(r1(24, 0), sd::R1_PARAMETER_ERROR) << "writes need 512-byte blocks";
  // Only the two blocks that were delivered count, not the refused read.
  EXPECT_EQ(card.counters().blocks_read, 2u);
}

TEST_F(CardHost, WriteBlockAnswersAcceptedThenBusyThenStoresTheBlock) {
  card.set_timing({.busy_bytes = 7});
  ready();
  ASSERT_EQ(r1(24, 1024), 0x00);
  // The card must pass over filler bytes until the start token arrives.
  x(0xFF);
  x(0xFE);
  for (int i = 0; i < 512; ++i) x(static_cast<uint8_t>(i));
  // This is the first CRC byte. The exchange after it carries the second one, so the data response
  // can appear only on the byte after that.
  x(0xFF);
  EXPECT_EQ(x(0xFF), 0xFF) << "no answer before the CRC's second byte is in";
  EXPECT_EQ(x(), sd::kDataAccepted);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(x(), 0x00) << "busy " << i;
  EXPECT_EQ(x(), 0xFF);
  uint8_t stored[512];
  card.storage().read_block(2, stored);
  for (int i = 0; i < 512; ++i) ASSERT_EQ(stored[i], static_cast<uint8_t>(i));
  EXPECT_EQ(card.counters().blocks_written, 1u);
}

TEST_F(CardHost, MisoStaysHighWhileDeselectedAndDeselectDropsAResponse) {
  ready();
  ASSERT_EQ(r1(17, 0), 0x00);  // the block would follow
  deselect();
  // 600 bytes are more than the token, the 512 data bytes and the CRC together, so a block still
  // being sent would show. Zero bytes on MOSI are mixed in, and they must not be taken for input
  // either.
  for (int i = 0; i < 600; ++i) ASSERT_EQ(x(i & 1 ? 0x00 : 0xFF), 0xFF);
  select();
  EXPECT_EQ(r1(16, 512), 0x00) << "the card takes commands again";
}

TEST_F(CardHost, ABusyCardStaysBusyAcrossADeselect) {
  card.set_timing({.busy_bytes = 5});
  ready();
  ASSERT_EQ(r1(24, 0), 0x00);
  ASSERT_EQ(send_block(1), sd::kDataAccepted);
  // Two of the five busy bytes are read here. The byte clocked while deselected uses up none, so
  // three remain after the card is selected again.
  EXPECT_EQ(x(), 0x00);
  EXPECT_EQ(x(), 0x00);
  deselect();
  EXPECT_EQ(x(), 0xFF) << "a deselected card leaves MISO high";
  select();
  EXPECT_EQ(busy_bytes(), 3) << "the rest of the busy period";
}

TEST_F(CardHost, RemovedCardAnswersNothingAndComesBackAtPowerUp) {
  std::vector<bool> presence;
  // The callback runs once on connecting, with the present state. That is the first `true` in the
  // expected list; removal and insertion add the other two.
  card.connect_presence([&presence](bool present) { presence.push_back(present); });
  ready();
  card.set_inserted(false);
  EXPECT_EQ(r1(0, 0), 0xFF) << "no card, no answer";
  card.set_inserted(true);
  EXPECT_EQ(r1(0, 0), 0xFF) << "a new card needs its power-up clocks";
  deselect();
  power_up();
  select();
  EXPECT_EQ(r1(0, 0), 0x01);
  EXPECT_EQ(presence, (std::vector<bool>{true, false, true}));
}

// Power loss as an attribute of the case: the card dies with the Nth block it stores.
TEST_F(CardHost, PowerLossAfterNWritesKeepsExactlyNBlocks) {
  // The count goes down with each stored block: the plan reads 2 before the first write and 1
  // before the second. When it runs out the power goes, and the third command meets silence.
  card.set_faults({.power_cut_after_writes = 2});
  card.set_timing({.busy_bytes = 0});
  ready();
  uint8_t got_response[3] = {};
  for (uint32_t block = 0; block < 3; ++block) {
    ASSERT_EQ(r1(24, block * 512), block < 2 ? 0x00 : 0xFF) << block;
    if (block == 2) break;
    EXPECT_EQ(card.faults().power_cut_after_writes, std::optional<uint64_t>(2 - block));
    x(0xFE);
    // 514 bytes are the 512 data bytes and the two CRC bytes, all with the same value. The value
    // is 0x40 plus the block number, so the image shows which write stored what.
    for (int i = 0; i < 514; ++i) x(static_cast<uint8_t>(0x40 + block));
    got_response[block] = x();
  }
  EXPECT_EQ(got_response[0], sd::kDataAccepted);
  EXPECT_EQ(got_response[1], 0xFF) << "power went with the second block";
  EXPECT_FALSE(card.powered());
  EXPECT_FALSE(card.faults().power_cut_after_writes) << "the cut happens once";
  uint8_t b[512];
  for (uint64_t block = 0; block < 3; ++block) {
    card.storage().read_block(block, b);
    // Blocks 0 and 1 hold 0x40 and 0x41. The second is stored although its data response was lost
    // with the power. Block 2 still has the zeros of a fresh image.
    EXPECT_EQ(b[0], block < 2 ? 0x40 + block : 0) << block;
  }
  // The card starts from nothing after this, so it needs the whole start-up sequence again. The
  // used-up cut does not come back.
  card.power_cycle();
  ready();
  ASSERT_EQ(r1(24, 2 * 512), 0x00);
  EXPECT_EQ(send_block(0x42), sd::kDataAccepted) << "power-cycled, the card works again";
}

TEST_F(CardHost, APlanWithNoWritesLeftCutsThePowerAtOnce) {
  ready();
  // With 0 writes left the cut happens inside this call, not at the next write.
  card.set_faults({.power_cut_after_writes = 0});
  EXPECT_FALSE(card.powered());
  EXPECT_EQ(r1(16, 512), 0xFF);
}

TEST_F(CardHost, ABlocksOwnFaultWinsOverTheFaultForEveryBlock) {
  card.set_timing({.busy_bytes = 0});
  ready();
  // Faults are keyed by the byte address of the block, with `kAnyBlock` as the fallback. Address 0
  // gets the fallback and is rejected, while 1024 has its own entry and stays busy.
  card.set_faults({.write_faults = {{sim::SdFaultPlan::kAnyBlock, sim::SdWriteFault::kReject},
                                    {1024, sim::SdWriteFault::kEndlessBusy}}});
  struct Case {
    uint32_t address;
    uint8_t response;
    bool stuck;
  } cases[] = {{0, sd::kDataWriteError, false}, {1024, sd::kDataAccepted, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    ASSERT_EQ(r1(24, c.address), 0x00);
    EXPECT_EQ(send_block(7), c.response);
    // The limit of 1000 makes an endless busy measurable: the card is still busy at the last read.
    EXPECT_EQ(busy_bytes(1000), c.stuck ? 1000 : 0);
  }
  // A new plan replaces the old one and acts at once on a card that is already stuck.
  card.set_faults({.write_faults = {{1024, sim::SdWriteFault::kReject}}});
  EXPECT_EQ(busy_bytes(), 0) << "the plan no longer holds the block: busy ends";
  EXPECT_EQ(card.counters().blocks_written, 0u) << "a faulty write stores nothing";
}

// An image that cannot move a block: the card says so instead of claiming success.
class BrokenStorage : public sim::CardStorage {
 public:
  // The size matches a normal 1 MiB image, so the addresses used pass the range check and the only
  // thing that can fail is moving the block.
  uint64_t size_bytes() const override { return 1 << 20; }
  bool read_block(uint64_t, uint8_t* out) override {
    std::memset(out, 0, kBlockSize);
    return false;
  }
  bool write_block(uint64_t, const uint8_t*) override { return false; }
};

TEST_F(CardHost, ImageErrorsAreAnErrorTokenAndAWriteError) {
  card.set_storage(std::make_unique<BrokenStorage>());
  ready();
  ASSERT_EQ(r1(17, 512), 0x00);
  int wait = 0;
  uint8_t token = 0xFF;
  // The loop skips filler until the first other byte. It reads the token itself because
  // `data_block` returns only false for an error token.
  while (wait++ < 100 && (token = x()) == 0xFF) {
  }
  EXPECT_EQ(token, sd::kErrorTokenError);
  // The command is still accepted, since the image is not written until the data is in. The
  // failure appears only in the data response.
  ASSERT_EQ(r1(24, 512), 0x00);
  EXPECT_EQ(send_block(1), sd::kDataWriteError);
  EXPECT_EQ(card.counters().blocks_read, 0u);
  EXPECT_EQ(card.counters().blocks_written, 0u);
}

// ---- Timing on the clock ------------------------------------------------------------------

// The card holds its data token and its busy period for a time as well as for a byte
// count, whichever ends later; the host clocks a byte every 10 us. The read access time
// runs from the frame's last byte, so the frame's end, NCR and R1 take 3 bytes of it;
// the busy time runs from the last CRC byte, so that byte and the data response take 2.
TEST_F(CardHost, ReadAccessAndBusyLastTheirTimeOnTheBoardClock) {
  struct Case {
    const char* name;
    sim::SdTiming timing;
    int read_wait;  // 0xFF bytes between R1 and the start-block token
    int busy;       // busy bytes after the data response
  } cases[] = {
      {"byte counts alone", {.read_access_bytes = 3, .busy_bytes = 6}, 3, 6},
      {"times longer than the counts",
       {.read_access_bytes = 3,
        .read_access_time = 99 * kMs,
        .busy_bytes = 6,
        .busy_time = 249 * kMs},
       9897,
       24898},
      {"counts longer than the times",
       {.read_access_bytes = 40,
        .read_access_time = 100 * kUs,
        .busy_bytes = 50,
        .busy_time = 100 * kUs},
       40,
       50},
  };
  // At 10 us a byte, 99 ms are 9900 bytes, less 3 gives 9897 waits; 249 ms are 24900 bytes, less 2
  // gives 24898 busy bytes. In the last case 100 us are only 10 bytes, so the counts of 40 and 50
  // decide.
  byte_time = 10 * kUs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    card.set_timing(c.timing);
    ready();
    ASSERT_EQ(r1(17, 0), 0x00);
    // The byte that ends this loop is the start token, so only filler is counted. The 514 reads
    // after it take the data and CRC off the bus before the next command.
    int wait = 0;
    while (wait < 20000 && x() == 0xFF) ++wait;
    EXPECT_EQ(wait, c.read_wait);
    for (int i = 0; i < 514; ++i) x();
    ASSERT_EQ(r1(24, 0), 0x00);
    ASSERT_EQ(send_block(3), sd::kDataAccepted);
    EXPECT_EQ(busy_bytes(), c.busy);
  }
}

// ---- Watching the card --------------------------------------------------------------------

TEST_F(CardHost, TraceShowsCommandsResponsesAndTokensInOrderWithTheirTimes) {
  std::vector<SdCard::TraceEvent> events;
  card.add_tracer([&events](const SdCard::TraceEvent& e) { events.push_back(e); });
  byte_time = kUs;
  ready();
  // Drops the events of the start-up commands, so the list and the times begin with the read.
  events.clear();
  const sim::Picos start = clock.now();
  ASSERT_EQ(r1(17, 512), 0x00);
  std::vector<uint8_t> data;
  uint16_t crc;
  ASSERT_TRUE(data_block(512, data, crc));
  ASSERT_EQ(r1(24, 1024), 0x00);
  EXPECT_EQ(send_block(9), sd::kDataAccepted);
  EXPECT_EQ(busy_bytes(), 4);
  EXPECT_EQ(r1(8, 0x1AA), sd::R1_ILLEGAL_COMMAND);

  std::vector<std::string> lines;
  lines.reserve(events.size());
  // Only commands, R1 and tokens become events. The data, CRC and busy bytes exchanged in between
  // leave no line.
  for (const SdCard::TraceEvent& e : events) lines.push_back(SdCard::describe(e));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "CMD17 READ_SINGLE_BLOCK 0x00000200",
                       "R1 0x00",
                       "token 0xFE start block",
                       "CMD24 WRITE_BLOCK 0x00000400",
                       "R1 0x00",
                       "host token 0xFE start block",
                       "token 0x05 data accepted",
                       "CMD8 (unknown) 0x000001AA",
                       "R1 0x04",
                   }));
  // Stops the test here if the count is wrong, since the checks below index into the list.
  ASSERT_EQ(events.size(), 9u);
  // The filler byte and 6 frame bytes, then NCR: the frame's last byte went at +6 us,
  // the response at +8 us, and the token after the 2 access bytes.
  EXPECT_EQ(events[0].time, start + 6 * kUs);
  EXPECT_EQ(events[1].time, start + 8 * kUs);
  // The bytes at +9 and +10 us are the access bytes, so the token goes at +11.
  EXPECT_EQ(events[2].time, start + 11 * kUs);
  // A response or token carries the index of the command it belongs to, also when the host sent
  // it.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(events[i].command, 17) << i;
  for (size_t i = 3; i < 7; ++i) EXPECT_EQ(events[i].command, 24) << i;
  EXPECT_TRUE(events[5].from_host);
}

TEST_F(CardHost, StatusFollowsTheSlotAndTheTransfer) {
  using Activity = SdCard::Activity;
  // Puts the status flags into one string, so each check covers all four at once. Loss of power is
  // the one shown by its absence: ",dead" appears when `powered` is false.
  auto slot = [this] {
    const SdCard::Status s = card.status();
    return std::string(s.inserted ? "in" : "out") + (s.selected ? ",selected" : "") +
           (s.ready ? ",ready" : "") + (s.powered ? "" : ",dead");
  };
  EXPECT_EQ(slot(), "in");
  ready();
  EXPECT_EQ(slot(), "in,selected,ready");
  EXPECT_EQ(card.status().activity, Activity::kIdle);
  ASSERT_EQ(r1(17, 0), 0x00);
  EXPECT_EQ(card.status().activity, Activity::kReading);
  std::vector<uint8_t> data;
  uint16_t crc;
  ASSERT_TRUE(data_block(512, data, crc));
  EXPECT_EQ(card.status().activity, Activity::kIdle) << "the CRC is out";
  card.set_timing({.busy_bytes = 2});
  ASSERT_EQ(r1(24, 0), 0x00);
  EXPECT_EQ(card.status().activity, Activity::kWriting);
  EXPECT_EQ(send_block(1), sd::kDataAccepted);
  EXPECT_EQ(card.status().activity, Activity::kWriting) << "busy";
  // The count includes reading the first 0xFF after the busy bytes, and with that the activity
  // returns to idle.
  EXPECT_EQ(busy_bytes(), 2);
  EXPECT_EQ(card.status().activity, Activity::kIdle);
  deselect();
  // The cut leaves the card in the slot and its ready flag as it was. Removal then clears both the
  // flag and the dead mark.
  card.set_faults({.power_cut_after_writes = 0});
  EXPECT_EQ(slot(), "in,ready,dead");
  card.set_inserted(false);
  EXPECT_EQ(slot(), "out");
  EXPECT_EQ(card.counters().blocks_read, 1u);
  EXPECT_EQ(card.counters().blocks_written, 1u);
  EXPECT_EQ(card.counters().commands[17] + card.counters().commands[24], 2u);
}

// ---- On the board -------------------------------------------------------------------------

class CardOnBoard : public ::testing::Test {
 protected:
  void write(uint32_t offset, uint32_t value) { board.gpio.write(offset, value, 4); }
  sim::Board board;
};

TEST_F(CardOnBoard, P0_7SelectsTheCardWhenLowAndSensesItAsAnInput) {
  EXPECT_TRUE(board.gpio.level(0, 7)) << "an input: the card pulls it high";
  EXPECT_FALSE(board.card.selected());
  board.card.set_inserted(false);
  // The pull-up belongs to the card, so an empty slot reads low.
  EXPECT_FALSE(board.gpio.level(0, 7));
  board.card.set_inserted(true);
  // The latch is set high before the pin becomes an output. In the other order the pin could drive
  // low first and select the card.
  write(sim::Gpio::IOSET, 0x80);
  write(sim::Gpio::IODIR, 0x80);
  EXPECT_TRUE(board.gpio.level(0, 7)) << "an output shows its latch (high)";
  EXPECT_FALSE(board.card.selected());
  write(sim::Gpio::IOCLR, 0x80);
  EXPECT_TRUE(board.card.selected());
  write(sim::Gpio::IOSET, 0x80);
  EXPECT_FALSE(board.card.selected());
}

TEST_F(CardOnBoard, AChipResetDeselectsTheCardAndKeepsItPresent) {
  write(sim::Gpio::IODIR, 0x80);
  write(sim::Gpio::IOCLR, 0x80);
  ASSERT_TRUE(board.card.selected());
  // The reset stops the pin from driving low, so the card's pull-up raises the line and deselects
  // it.
  board.reset();
  EXPECT_FALSE(board.card.selected());
  EXPECT_TRUE(board.gpio.level(0, 7)) << "the card still pulls its line high";
  EXPECT_TRUE(board.card.inserted());
}

// ---- Registers --------------------------------------------------------------------------

uint64_t csd_capacity(const sd::Register& csd) {
  // Decodes the CSD 1.0 fields separately from the code that packs them. The size field has 12
  // bits over three bytes and the multiplier 3 bits over two. For 1 GiB they are 4095 and 7 with a
  // block length exponent of 9: 4096 << 18.
  const unsigned bl = csd[5] & 0x0F;
  const unsigned c_size = (csd[6] & 3u) << 10 | unsigned{csd[7]} << 2 | unsigned{csd[8]} >> 6;
  const unsigned mult = (csd[9] & 3u) << 1 | unsigned{csd[10]} >> 7;
  // The widening must come before the shift: 4096 << 20 for 4 GiB does not fit in 32 bits.
  return uint64_t(c_size + 1) << (mult + 2 + bl);
}

TEST(SdCardRegisters, DefaultCsdCapacityFollowsTheImage) {
  struct Case {
    uint64_t image;
    uint64_t capacity;
    unsigned read_bl_len;
  } cases[] = {
      {uint64_t(1) << 30, uint64_t(1) << 30, 9},   {uint64_t(2) << 30, uint64_t(2) << 30, 10},
      {uint64_t(4) << 30, uint64_t(4) << 30, 11},  {1 << 20, 1 << 20, 9},
      {513802240, 513802240 / 131072 * 131072, 9},  // the layout's minimum, rounded down
      {uint64_t(8) << 30, uint64_t(4) << 30, 11},   // more than a 1.0 CSD can say
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    const sd::Register csd = sd::csd_for_capacity(c.image);
    EXPECT_EQ(csd_capacity(csd), c.capacity);
    EXPECT_EQ(csd[5] & 0x0F, c.read_bl_len);
    // The last byte of the register is the CRC7 of the 15 before it, shifted up, with the end bit
    // set.
    EXPECT_EQ(csd[15], (sd::crc7(csd.data(), 15) << 1) | 1);
  }
}

// The default CID names the size of the card's image, whatever it is, and a CID set by
// hand stays when the image changes.
TEST(SdCardRegisters, DefaultCidNamesTheImagesSize) {
  // The name always fills five characters: the size in the largest binary unit that divides it,
  // with as much of "SIM" in front as fits. 1536 MiB is no whole number of GiB and stays "1536M";
  // 1536 bytes are no whole number of KiB and get no unit.
  struct Case {
    uint64_t image;
    const char* product;
  } cases[] = {
      {uint64_t(1) << 30, "SIM1G"},
      {uint64_t(2) << 30, "SIM2G"},
      {512ull << 20, "S512M"},
      {64ull << 20, "SI64M"},
      {1536ull << 20, "1536M"},
      {1000ull * 512, "S500K"},
      {1536, "S1536"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product);
    sim::Clock clock;
    SdCard card(clock, std::make_unique<sim::MemoryCardStorage>(c.image));
    // The name sits in bytes 3 to 7 with no terminator, so the length is given.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&card.cid()[3]), 5), c.product);
    EXPECT_EQ(card.cid()[15], (sd::crc7(card.cid().data(), 15) << 1) | 1);
  }
  sim::Clock clock;
  SdCard card(clock);
  sd::Register own = card.cid();
  own[3] = 'X';
  card.set_cid(own);
  // A default CID would now name this image "SI64M" and start with 'S'.
  card.set_storage(std::make_unique<sim::MemoryCardStorage>(64ull << 20));
  EXPECT_EQ(card.cid()[3], 'X');
}

TEST(SdCardRegisters, CrcsMatchTheStandardsExamples) {
  // CMD0 with argument 0 carries 0x95; CMD17 with argument 0 carries 0x55.
  const uint8_t cmd0[5] = {0x40, 0, 0, 0, 0};
  // 0x51 is 0x40 | 17, the first byte of a CMD17 frame.
  const uint8_t cmd17[5] = {0x51, 0, 0, 0, 0};
  EXPECT_EQ((sd::crc7(cmd0, 5) << 1) | 1, 0x95);
  EXPECT_EQ((sd::crc7(cmd17, 5) << 1) | 1, 0x55);
  // A block of 512 bytes of 0xFF has CRC16 0x7FA1.
  const std::vector<uint8_t> ones(512, 0xFF);
  EXPECT_EQ(sd::crc16(ones.data(), ones.size()), 0x7FA1);
}

// ---- Image files --------------------------------------------------------------------------

TEST(FileCardStorage, CreatesASparseImageAndKeepsWhatIsWritten) {
  const test_support::ScratchDir dir;
  const std::string path_text = dir.file("card.img");
  const char* path = path_text.c_str();
  {
    // The inner scope ends the storage object before the file is examined and opened again.
    sim::FileCardStorage storage(path, uint64_t(1) << 30);
    ASSERT_TRUE(storage.ok()) << storage.error();
    EXPECT_TRUE(storage.created());
    EXPECT_EQ(storage.size_bytes(), uint64_t(1) << 30);
    uint8_t block[512];
    std::memset(block, 0xC3, sizeof block);
    storage.write_block(1000, block);
  }
  struct stat st {};
  ASSERT_EQ(stat(path, &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), uint64_t(1) << 30);
  // `st_blocks` counts units of 512 bytes. One block was written at byte 512000, so far less than
  // 1 MiB is allocated although the file is 1 GiB long.
  EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t(1) << 20) << "the image is sparse";
  {
    sim::FileCardStorage storage(path, 4096);  // exists: its own size counts
    ASSERT_TRUE(storage.ok());
    EXPECT_FALSE(storage.created());
    EXPECT_EQ(storage.size_bytes(), uint64_t(1) << 30);
    uint8_t block[512];
    storage.read_block(1000, block);
    EXPECT_EQ(block[0], 0xC3);
    EXPECT_EQ(block[511], 0xC3);
    // The neighbouring block lies in the unwritten part and must read as zeros.
    storage.read_block(999, block);
    EXPECT_EQ(block[0], 0);
  }
  // The directory does not exist, so the image cannot be created. The error must contain the path.
  const std::string in_missing_dir = dir.file("missing/card.img");
  sim::FileCardStorage missing_dir(in_missing_dir, 4096);
  EXPECT_FALSE(missing_dir.ok());
  EXPECT_NE(missing_dir.error().find(in_missing_dir), std::string::npos);
}

}  // namespace
