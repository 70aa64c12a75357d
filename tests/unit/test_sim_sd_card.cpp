// The SPI0 model and the SD card model, driven directly (no firmware): registers and
// timing of SPI0; the card's protocol, registers, checks, presence and image files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/board.h"

namespace {

using sim::SdCard;
using sim::Spi0;

// ---- SPI0 ---------------------------------------------------------------------------

class Echo : public sim::SpiDevice {
 public:
  uint8_t exchange(uint8_t mosi) override {
    seen.push_back(mosi);
    return static_cast<uint8_t>(mosi ^ 0xA5);
  }
  std::vector<uint8_t> seen;
};

class Spi0Model : public ::testing::Test {
 protected:
  Spi0Model() {
    clock.set_cclk_hz(48'000'000);
    clock.set_vpb_divider(1);
    spi.attach(&echo);
  }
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
  uint32_t v;
  EXPECT_FALSE(spi.read(0x10, 1, v));
}

TEST_F(Spi0Model, TransferTakesEightClocksOfPclkOverTheCounter) {
  struct Case {
    uint32_t counter;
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
    EXPECT_EQ(rd(Spi0::SPSR) & Spi0::SPSR_SPIF, Spi0::SPSR_SPIF);
    EXPECT_EQ(rd(Spi0::SPDR), 0x5Au ^ 0xA5u);
  }
}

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
  wr(Spi0::SPCR, Spi0::SPCR_MSTR | Spi0::SPCR_SPIE);
  wr(Spi0::SPDR, 1);
  wr(Spi0::SPDR, 2);
  EXPECT_TRUE(rd(Spi0::SPSR) & Spi0::SPSR_WCOL);
  clock.advance_to(clock.now() + spi.transfer_time());
  EXPECT_EQ(echo.seen, std::vector<uint8_t>{1});
  EXPECT_EQ(rd(Spi0::SPINT), Spi0::SPINT_FLAG);
  wr(Spi0::SPINT, 1);
  EXPECT_EQ(rd(Spi0::SPINT), 0u);
  rd(Spi0::SPSR);
  rd(Spi0::SPDR);
  EXPECT_EQ(rd(Spi0::SPSR), 0u);
}

TEST_F(Spi0Model, SlaveModeStartsNothingAndLsbFirstReversesBits) {
  wr(Spi0::SPCCR, 8);
  wr(Spi0::SPDR, 0x01);
  EXPECT_FALSE(spi.busy());
  EXPECT_TRUE(echo.seen.empty());
  wr(Spi0::SPCR, Spi0::SPCR_MSTR | Spi0::SPCR_LSBF);
  wr(Spi0::SPDR, 0x01);
  clock.advance_to(clock.now() + spi.transfer_time());
  EXPECT_EQ(echo.seen, std::vector<uint8_t>{0x80});
  EXPECT_EQ(rd(Spi0::SPDR), 0xA4u);  // the echo's 0x25, bit-reversed
}

// ---- The card -----------------------------------------------------------------------

// Drives the card's select line and clocks bytes the way a host does.
class CardHost : public ::testing::Test {
 protected:
  CardHost() {
    gpio.write(sim::Gpio::IODIR, 0x80, 4);
    deselect();
  }
  void select() { gpio.write(sim::Gpio::IOCLR, 0x80, 4); }
  void deselect() { gpio.write(sim::Gpio::IOSET, 0x80, 4); }
  uint8_t x(uint8_t b = 0xFF) { return card.exchange(b); }
  void power_up() {
    for (int i = 0; i < 10; ++i) x();
  }
  // Sends a frame; returns the bytes read until the first non-0xFF (at most 10).
  std::vector<uint8_t> command(uint8_t index, uint32_t arg, int crc = -1) {
    uint8_t f[6] = {static_cast<uint8_t>(0x40 | index), static_cast<uint8_t>(arg >> 24),
                    static_cast<uint8_t>(arg >> 16),    static_cast<uint8_t>(arg >> 8),
                    static_cast<uint8_t>(arg),          0};
    f[5] =
        crc >= 0 ? static_cast<uint8_t>(crc) : static_cast<uint8_t>((SdCard::crc7(f, 5) << 1) | 1);
    x();
    for (uint8_t b : f) x(b);
    std::vector<uint8_t> got;
    for (int i = 0; i < 10; ++i) {
      got.push_back(x());
      if (got.back() != 0xFF) break;
    }
    return got;
  }
  uint8_t r1(uint8_t index, uint32_t arg) { return command(index, arg).back(); }
  void ready() {
    power_up();
    select();
    ASSERT_EQ(r1(0, 0), 0x01);
    while (r1(1, 0) != 0x00) {
    }
  }
  // Reads a data block of n bytes after its token; false if the token did not come.
  bool data_block(size_t n, std::vector<uint8_t>& out, uint16_t& crc) {
    for (int i = 0; i < 100; ++i) {
      const uint8_t b = x();
      if (b == 0xFE) {
        out.clear();
        for (size_t j = 0; j < n; ++j) out.push_back(x());
        crc = static_cast<uint16_t>(x() << 8);
        crc = static_cast<uint16_t>(crc | x());
        return true;
      }
      if (b != 0xFF) return false;
    }
    return false;
  }

  sim::Clock clock;
  sim::Gpio gpio{clock};
  SdCard card{gpio, std::make_unique<sim::MemoryCardStorage>(1 << 20)};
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
  EXPECT_EQ(command(0, 0, 0x01).back(), 0x01 | SdCard::R1_COM_CRC_ERROR);
}

TEST_F(CardHost, IdleStateAcceptsOnlyResetAndWakeUp) {
  card.set_op_cond_tries(2);
  power_up();
  select();
  ASSERT_EQ(r1(0, 0), 0x01);
  for (const uint8_t index : {uint8_t{9}, uint8_t{10}, uint8_t{16}, uint8_t{17}, uint8_t{24}})
    EXPECT_EQ(r1(index, 0), 0x05) << int(index);
  EXPECT_EQ(r1(1, 0), 0x01);
  EXPECT_EQ(r1(1, 0), 0x01);
  EXPECT_EQ(r1(1, 0), 0x00);
  EXPECT_EQ(r1(55, 0), SdCard::R1_ILLEGAL_COMMAND);
  EXPECT_EQ(card.counters().commands[1], 3u);
  EXPECT_EQ(card.counters().commands[55], 1u);
}

TEST_F(CardHost, ResponseComesAfterTheSettableDelay) {
  power_up();
  select();
  for (unsigned ncr = 1; ncr <= 8; ++ncr) {
    card.set_ncr(ncr);
    EXPECT_EQ(command(0, 0).size(), ncr + 1) << ncr;
  }
}

TEST_F(CardHost, CommandChecks) {
  ready();
  struct Case {
    const char* name;
    uint8_t index;
    uint32_t arg;
    uint8_t r1;
  } cases[] = {
      {"block length 0", 16, 0, SdCard::R1_PARAMETER_ERROR},
      {"block length 513", 16, 513, SdCard::R1_PARAMETER_ERROR},
      {"read past the end", 17, 1 << 20, SdCard::R1_PARAMETER_ERROR},
      {"write past the end", 24, 1 << 20, SdCard::R1_PARAMETER_ERROR},
      {"misaligned write", 24, 100, SdCard::R1_ADDRESS_ERROR},
      {"misaligned 512-byte read crosses a block", 17, 100, SdCard::R1_ADDRESS_ERROR},
      {"unknown command", 8, 0, SdCard::R1_ILLEGAL_COMMAND},
  };
  for (const Case& c : cases) EXPECT_EQ(r1(c.index, c.arg), c.r1) << c.name;
}

TEST_F(CardHost, ReadsBlocksWithTheirCrcAndPartialBlocksAfterSetBlocklen) {
  uint8_t block[512];
  for (int i = 0; i < 512; ++i) block[i] = static_cast<uint8_t>(i * 13 + 1);
  card.storage().write_block(3, block);
  ready();
  std::vector<uint8_t> data;
  uint16_t crc = 0;
  ASSERT_EQ(r1(17, 3 * 512), 0x00);
  ASSERT_TRUE(data_block(512, data, crc));
  EXPECT_EQ(data, std::vector<uint8_t>(block, block + 512));
  EXPECT_EQ(crc, SdCard::crc16(block, 512));

  ASSERT_EQ(r1(16, 16), 0x00);
  ASSERT_EQ(r1(17, 3 * 512 + 496), 0x00);
  ASSERT_TRUE(data_block(16, data, crc));
  EXPECT_EQ(data, std::vector<uint8_t>(block + 496, block + 512));
  EXPECT_EQ(r1(17, 3 * 512 + 497), SdCard::R1_ADDRESS_ERROR);
  EXPECT_EQ(r1(24, 0), SdCard::R1_PARAMETER_ERROR) << "writes need 512-byte blocks";
  EXPECT_EQ(card.counters().blocks_read, 2u);
}

TEST_F(CardHost, WriteBlockAnswersAcceptedThenBusyThenStoresTheBlock) {
  card.set_busy_bytes(7);
  ready();
  ASSERT_EQ(r1(24, 1024), 0x00);
  x(0xFF);
  x(0xFE);
  for (int i = 0; i < 512; ++i) x(static_cast<uint8_t>(i));
  x(0xFF);
  EXPECT_EQ(x(0xFF), 0xFF) << "no answer before the CRC's second byte is in";
  EXPECT_EQ(x(), SdCard::kDataAccepted);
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
  for (int i = 0; i < 600; ++i) ASSERT_EQ(x(i & 1 ? 0x00 : 0xFF), 0xFF);
  select();
  EXPECT_EQ(r1(16, 512), 0x00) << "the card takes commands again";
}

TEST_F(CardHost, PresenceDrivesTheLineWhileItIsAnInput) {
  gpio.write(sim::Gpio::IODIR, 0, 4);
  EXPECT_TRUE(gpio.level(0, 7));
  card.set_inserted(false);
  EXPECT_FALSE(gpio.level(0, 7));
  gpio.write(sim::Gpio::IODIR, 0x80, 4);
  EXPECT_TRUE(gpio.level(0, 7)) << "an output shows its latch (high)";
  select();
  EXPECT_EQ(r1(0, 0), 0xFF) << "no card, no answer";
}

TEST_F(CardHost, PowerLossAfterNWritesKeepsExactlyNBlocks) {
  card.set_power_loss_after_writes(2);
  card.set_busy_bytes(0);
  ready();
  uint8_t got_response[3] = {};
  for (uint32_t block = 0; block < 3; ++block) {
    ASSERT_EQ(r1(24, block * 512), block < 2 ? 0x00 : 0xFF) << block;
    if (block == 2) break;
    x(0xFE);
    for (int i = 0; i < 514; ++i) x(static_cast<uint8_t>(0x40 + block));
    got_response[block] = x();
  }
  EXPECT_EQ(got_response[0], SdCard::kDataAccepted);
  EXPECT_EQ(got_response[1], 0xFF) << "power went with the second block";
  EXPECT_FALSE(card.powered());
  uint8_t b[512];
  for (uint64_t block = 0; block < 3; ++block) {
    card.storage().read_block(block, b);
    EXPECT_EQ(b[0], block < 2 ? 0x40 + block : 0) << block;
  }
}

// ---- Registers --------------------------------------------------------------------------

uint64_t csd_capacity(const SdCard::Register& csd) {
  const unsigned bl = csd[5] & 0x0F;
  const unsigned c_size = (csd[6] & 3u) << 10 | unsigned{csd[7]} << 2 | unsigned{csd[8]} >> 6;
  const unsigned mult = (csd[9] & 3u) << 1 | unsigned{csd[10]} >> 7;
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
    const SdCard::Register csd = SdCard::csd_for_capacity(c.image);
    EXPECT_EQ(csd_capacity(csd), c.capacity);
    EXPECT_EQ(csd[5] & 0x0F, c.read_bl_len);
    EXPECT_EQ(csd[15], (SdCard::crc7(csd.data(), 15) << 1) | 1);
  }
}

TEST(SdCardRegisters, CrcsMatchTheStandardsExamples) {
  // CMD0 with argument 0 carries 0x95; CMD17 with argument 0 carries 0x55.
  const uint8_t cmd0[5] = {0x40, 0, 0, 0, 0};
  const uint8_t cmd17[5] = {0x51, 0, 0, 0, 0};
  EXPECT_EQ((SdCard::crc7(cmd0, 5) << 1) | 1, 0x95);
  EXPECT_EQ((SdCard::crc7(cmd17, 5) << 1) | 1, 0x55);
  // A block of 512 bytes of 0xFF has CRC16 0x7FA1.
  const std::vector<uint8_t> ones(512, 0xFF);
  EXPECT_EQ(SdCard::crc16(ones.data(), ones.size()), 0x7FA1);
}

// ---- Image files --------------------------------------------------------------------------

TEST(FileCardStorage, CreatesASparseImageAndKeepsWhatIsWritten) {
  const std::string path_text = ::testing::TempDir() + "sdcard-image-" + std::to_string(getpid());
  const char* path = path_text.c_str();
  unlink(path);
  {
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
    storage.read_block(999, block);
    EXPECT_EQ(block[0], 0);
  }
  unlink(path);
  sim::FileCardStorage missing_dir("/nonexistent-dir/card.img", 4096);
  EXPECT_FALSE(missing_dir.ok());
  EXPECT_NE(missing_dir.error().find("/nonexistent-dir/card.img"), std::string::npos);
}

}  // namespace
