// A slow card: slowed to just under the SD standard's limits (100 ms before a read's data
// token, 250 ms of busy after a written block), start-up, reads, writes and sync succeed;
// slowed to just over the driver's bounds, each fails, in bounded time, with the card
// deselected.
#include <cstring>
#include <functional>
#include <vector>

#include "card_slot.h"
#include "support/time_units.h"
#include "test_sd_fixture.h"

namespace sdtest {
namespace {

using boardtest::kMs;
// The standard's limits for a standard-capacity card, and times just over the driver's
// bounds at the board's PCLK of 48 MHz (200 ms for a data token, 500 ms of busy; the
// driver counts bytes, and each byte takes a little more than its 10 us with the polls).
constexpr sim::Picos kReadLimit = 100 * kMs;
constexpr sim::Picos kBusyLimit = 250 * kMs;
constexpr sim::Picos kReadOver = 220 * kMs;
constexpr sim::Picos kBusyOver = 550 * kMs;

class SlowCard : public SdBoardTest {
 protected:
  SlowCard() {
    tap.recording = false;  // hundreds of thousands of bytes of waiting
    for (uint32_t b = 0; b < 8; ++b) fill_block(b * 512, static_cast<uint8_t>(0x20 + b));
  }
  bool card_deselected() const { return board.gpio.level(0, 7); }
  sim::Picos time_of(const std::function<void()>& step) {
    const sim::Picos start = board.clock.now();
    step();
    return board.clock.now() - start;
  }

  // Folds the polls of an SPI transfer in flight into one, as the host tool does: the
  // waits below are hundreds of milliseconds of polling.
  cardtool::CardSeam fast_seam{board};
};

TEST_F(SlowCard, JustUnderTheStandardsLimitsEveryOperationSucceeds) {
  board.card.set_timing({.read_access_time = 99 * kMs, .busy_time = 249 * kMs});

  EXPECT_GE(time_of([] { ASSERT_EQ(sd_raw_init(), 1); }), 99 * kMs);
  uint8_t buf[16];
  EXPECT_GE(time_of([&] { ASSERT_EQ(sd_raw_read(1030, buf, sizeof buf), 1); }), 99 * kMs);
  for (uint32_t i = 0; i < sizeof buf; ++i) EXPECT_EQ(buf[i], pattern(0x22, 6 + i)) << i;

  // A partial write reads its block first; the sync waits out the busy period.
  const std::vector<uint8_t> data(100, 0xA5);
  EXPECT_GE(time_of([&] { ASSERT_EQ(sd_raw_write(2048 + 7, data.data(), 100), 1); }), 99 * kMs);
  EXPECT_GE(time_of([] { ASSERT_EQ(sd_raw_sync(), 1); }), 249 * kMs);
  EXPECT_EQ(image_bytes(2048 + 7, 100), data);
  // A dirty block written back when another block is needed.
  ASSERT_EQ(sd_raw_write(3072, data.data(), 10), 1);
  EXPECT_GE(time_of([&] { ASSERT_EQ(sd_raw_read(512, buf, 1), 1); }), (249 + 99) * kMs);
  EXPECT_EQ(image_bytes(3072, 10), std::vector<uint8_t>(data.begin(), data.begin() + 10));
  EXPECT_EQ(buf[0], pattern(0x21, 0));
  EXPECT_TRUE(card_deselected());
}

TEST_F(SlowCard, JustOverTheDriversBoundsEveryOperationFailsInBoundedTime) {
  struct Case {
    const char* name;
    bool slow_read;  // the data token comes after the read bound, else the busy period
                     // outlasts the write bound
    std::function<uint8_t()> run;
  };
  static const std::vector<uint8_t> data(512, 0x3C);
  const Case cases[] = {
      {"start-up: block 0 comes too late", true, [] { return sd_raw_init(); }},
      {"a read of an uncached block", true,
       [] {
         uint8_t buf[4];
         return sd_raw_read(1536, buf, sizeof buf);
       }},
      {"a partial write, whose block must be read first", true,
       [] { return sd_raw_write(2048 + 3, data.data(), 5); }},
      {"a sync of the dirty block", false, [] { return sd_raw_sync(); }},
      {"a read that writes the dirty block back first", false,
       [] {
         uint8_t buf[4];
         return sd_raw_read(512, buf, sizeof buf);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    board.card.set_timing({});
    ASSERT_EQ(sd_raw_init(), 1);
    ASSERT_EQ(sd_raw_write(1024, data.data(), 512), 1);  // a whole block: dirty in the cache
    const sim::Picos limit = c.slow_read ? kReadLimit : kBusyLimit;
    const sim::Picos over = c.slow_read ? kReadOver : kBusyOver;
    if (c.slow_read) {
      board.card.set_timing({.read_access_time = over});
    } else {
      board.card.set_timing({.busy_time = over});
    }
    uint8_t result = 1;
    const sim::Picos took = time_of([&] { result = c.run(); });
    EXPECT_EQ(result, 0);
    EXPECT_GE(took, limit) << "gave up before the standard's limit";
    EXPECT_LT(took, over) << "waited for the card past its bound";
    EXPECT_TRUE(card_deselected());
    // The card finishes what it was doing; a sync then succeeds (or has nothing to do).
    run_for(over);
    board.card.set_timing({});
  }
}

}  // namespace
}  // namespace sdtest
