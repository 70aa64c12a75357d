// Card identification: CID and CSD as the card sends them, decoded by sd_raw_get_info.
#include <cstring>

#include "test_sd_fixture.h"

namespace sdtest {
namespace {

// Checks how sd_raw_get_info turns the card's CID and CSD registers into an sd_raw_info record,
// and what that record holds after a failure. SetUp starts the card first, and the tests then load
// registers or faults into the card model. The decoding and failure tests pass in a record filled
// with 0xA5, so a field the driver leaves unwritten shows up. The last test watches the block log
// instead, to show that reading the registers leaves a dirty cached block alone.
class SdInfo : public SdBoardTest {
 protected:
  void SetUp() override { ASSERT_EQ(sd_raw_init(), 1); }

  // A CSD 1.0 with the given capacity fields and byte 14.
  static sim::sd::Register csd(unsigned read_bl_len, unsigned c_size, unsigned c_size_mult,
                               uint8_t byte14) {
    // c_size is spread over bytes 6 to 8 and c_size_mult over bytes 9 and 10. For c_size 3839
    // (0xEFF) the three bytes become 0x83, 0xBF and 0xF6. The constants ORed in set neighbouring
    // bits, so a decoder that fails to mask a field gets a wrong capacity.
    sim::sd::Register r{};
    r[5] = static_cast<uint8_t>(0x50 | read_bl_len);
    r[6] = static_cast<uint8_t>(0x80 | (c_size >> 10));
    r[7] = static_cast<uint8_t>(c_size >> 2);
    r[8] = static_cast<uint8_t>((c_size & 3) << 6 | 0x36);
    r[9] = static_cast<uint8_t>(0xD8 | (c_size_mult >> 1));
    r[10] = static_cast<uint8_t>((c_size_mult & 1) << 7 | 0x7F);
    r[14] = byte14;
    return r;
  }
  sd_raw_info poisoned() {
    sd_raw_info info;
    std::memset(&info, 0xA5, sizeof info);
    return info;
  }
};

TEST_F(SdInfo, DecodesTheCidExample) {
  board.card.set_cid({0x03, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x80, 0x00, 0x00, 0x01, 0x02,
                      0x00, 0x6A, 0});
  sd_raw_info info = poisoned();
  ASSERT_EQ(sd_raw_get_info(&info), 1);
  EXPECT_EQ(info.manufacturer, 3);
  // Three bytes are compared so that the terminating zero is checked too; the filler would leave
  // 0xA5 there.
  EXPECT_EQ(std::memcmp(info.oem, "AB", 3), 0);
  EXPECT_EQ(std::memcmp(info.product, "CDEFG", 6), 0);
  EXPECT_EQ(info.revision, 0x80);
  // Bytes 9 to 12, high byte first: 0x00000102 is 258.
  EXPECT_EQ(info.serial, 258u);
  // Byte 14 is 0x6A: its high nibble is the low part of the year, 6, and its low nibble the month,
  // 10.
  EXPECT_EQ(info.manufacturing_year, 6);
  EXPECT_EQ(info.manufacturing_month, 10);

  // The high nibble of byte 13 falls out of the 8-bit year.
  board.card.set_cid({0x03, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x80, 0x12, 0x34, 0x56, 0x78,
                      0xF0, 0x6A, 0});
  ASSERT_EQ(sd_raw_get_info(&info), 1);
  EXPECT_EQ(info.manufacturing_year, 6);
  EXPECT_EQ(info.serial, 0x12345678u);
}

TEST_F(SdInfo, DecodesCapacityAndFlagsFromTheCsd) {
  // The capacity is (c_size + 1) * 2^(c_size_mult + 2) * 2^read_bl_len, so the first case gives
  // 3840 * 512 * 512 = 1006632960. In byte 14, 0x70 sets the three flags and 0x0C gives format 3.
  struct Case {
    unsigned read_bl_len, c_size, c_size_mult;
    uint8_t byte14;
    uint32_t capacity;
    uint8_t copy, wp, wp_temp, format;
  } cases[] = {
      {9, 3839, 7, 0x00, 1006632960u, 0, 0, 0, 0}, {10, 4095, 7, 0x00, 2147483648u, 0, 0, 0, 0},
      {11, 4095, 7, 0x00, 0u, 0, 0, 0, 0},  // 4 GiB: modulo 2^32
      {9, 0, 0, 0x00, 2048u, 0, 0, 0, 0},          {9, 4095, 7, 0x70, 1073741824u, 1, 1, 1, 0},
      {9, 4095, 7, 0x0C, 1073741824u, 0, 0, 0, 3}, {9, 4095, 7, 0x40, 1073741824u, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.read_bl_len << "/" << c.c_size << "/" << c.c_size_mult
                                    << "/" << int(c.byte14));
    board.card.set_csd(csd(c.read_bl_len, c.c_size, c.c_size_mult, c.byte14));
    sd_raw_info info = poisoned();
    ASSERT_EQ(sd_raw_get_info(&info), 1);
    EXPECT_EQ(info.capacity, c.capacity);
    EXPECT_EQ(info.flag_copy, c.copy);
    EXPECT_EQ(info.flag_write_protect, c.wp);
    EXPECT_EQ(info.flag_write_protect_temp, c.wp_temp);
    EXPECT_EQ(info.format, c.format);
  }
}

TEST_F(SdInfo, DefaultCardDescribesItsImage) {
  sd_raw_info info = poisoned();
  ASSERT_EQ(sd_raw_get_info(&info), 1);
  EXPECT_EQ(info.capacity, 1u << 30);
  EXPECT_EQ(std::memcmp(info.product, "SIM1G", 6), 0);
  EXPECT_EQ(info.oem[2], 0);
}

TEST_F(SdInfo, Failures) {
  // The CID is read before the CSD, so the point of failure decides what the record holds. A
  // refused SEND_CSD leaves the CID part filled, while a register fault already stops the CID
  // read.
  struct Case {
    const char* name;
    std::function<void(sim::SdCard&)> arrange;
    bool touched;     // the record was cleared
    bool cid_filled;  // the CID part holds the card's CID
  } cases[] = {
      {"no card", [](sim::SdCard& c) { c.set_inserted(false); }, false, false},
      {"SEND_CID refused", [](sim::SdCard& c) { c.set_faults({.refused_commands = 1u << 10}); },
       true, false},
      {"SEND_CSD refused", [](sim::SdCard& c) { c.set_faults({.refused_commands = 1u << 9}); },
       true, true},
      {"register token never comes",
       [](sim::SdCard& c) { c.set_faults({.register_fault = sim::SdReadFault::kNoToken}); }, true,
       false},
      {"error token for the registers",
       [](sim::SdCard& c) { c.set_faults({.register_fault = sim::SdReadFault::kErrorToken}); },
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults and card removal outlast a case, so both are undone before sd_raw_init, which needs a
    // working card.
    board.card.clear_faults();
    board.card.set_inserted(true);
    ASSERT_EQ(sd_raw_init(), 1);
    c.arrange(board.card);
    sd_raw_info info = poisoned();
    const sim::Picos start = board.clock.now();
    EXPECT_EQ(sd_raw_get_info(&info), 0);
    EXPECT_LT(board.clock.now() - start, sim::kPicosPerSecond);
    EXPECT_TRUE(board.gpio.level(0, 7));
    if (!c.touched) {
      // Without a card the record is not even cleared, so the filler survives.
      EXPECT_EQ(info.manufacturer, 0xA5);
      continue;
    }
    EXPECT_EQ(info.capacity, 0u) << "CSD part stays zero";
    EXPECT_EQ(info.manufacturer, c.cid_filled ? 0x02 : 0x00);
    EXPECT_EQ(info.product[0], c.cid_filled ? 'S' : 0);
  }
  board.card.clear_faults();
  board.card.set_inserted(true);
  // A null record must be turned down before a single byte is clocked to the card.
  const size_t clocked = tap.bytes.size();
  EXPECT_EQ(sd_raw_get_info(nullptr), 0);
  EXPECT_EQ(tap.bytes.size(), clocked);
}

TEST_F(SdInfo, DoesNotTouchTheCache) {
  const uint8_t news[3] = {7, 7, 7};
  ASSERT_EQ(sd_raw_write(40, news, 3), 1);
  // Byte 40 lies in block 0, which is now dirty in the cache. With the log cleared here, the one
  // write seen at the end must come from the sync.
  clear_logs();
  sd_raw_info info;
  ASSERT_EQ(sd_raw_get_info(&info), 1);
  EXPECT_TRUE(block_log().empty());
  ASSERT_EQ(sd_raw_sync(), 1);
  EXPECT_EQ(block_log(), (std::vector<sim::SdCard::BlockOp>{{true, 0}}));
}

}  // namespace
}  // namespace sdtest
