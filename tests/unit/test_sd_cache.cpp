// The one-block cache and byte-addressed access, with the card model's block log as the
// oracle of what reaches the card and when; and every failure of a block transfer.
#include <algorithm>
#include <cstring>
#include <functional>

#include "test_sd_fixture.h"

namespace sim {
inline void PrintTo(const SdCard::BlockOp& op, std::ostream* os) {
  *os << (op.write ? "W" : "R") << op.address;
}
}  // namespace sim

namespace sdtest {
namespace {

using Op = sim::SdCard::BlockOp;
constexpr Op R(uint32_t a) { return {false, a}; }
constexpr Op W(uint32_t a) { return {true, a}; }

class SdCache : public SdBoardTest {
 protected:
  void SetUp() override {
    for (uint32_t b = 0; b < 8; ++b) fill_block(b * 512, static_cast<uint8_t>(0x10 * b + 1));
    ASSERT_EQ(sd_raw_init(), 1);  // leaves block 0 cached, clean
    clear_logs();
  }
  static uint8_t seed(uint32_t block) { return static_cast<uint8_t>(0x10 * block + 1); }
  // What the card held at byte `address` before the test wrote anything.
  static uint8_t original(uint32_t address) { return pattern(seed(address / 512), address % 512); }
};

// Cache cases: the operations (which check their own results and data) and the block
// transfers they cause, in order.
struct CacheCase {
  const char* name;
  std::function<void()> run;
  std::vector<Op> transfers;
};

TEST_F(SdCache, WhatReachesTheCardAndWhen) {
  static uint8_t buf[2048];
  static const uint8_t ten[10] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  static uint8_t big[1000];
  for (int i = 0; i < 1000; ++i) big[i] = static_cast<uint8_t>(i * 3);

  const CacheCase cases[] = {
      {"zero lengths cost nothing",
       [] {
         EXPECT_EQ(sd_raw_read(100, buf, 0), 1);
         EXPECT_EQ(sd_raw_write(700, buf, 0), 1);
       },
       {}},
      {"hit on the cached block", [] { EXPECT_EQ(sd_raw_read(511, buf, 1), 1); }, {}},
      {"bytes on both sides of a border fetch two blocks, the second replacing the first",
       [] {
         EXPECT_EQ(sd_raw_read(1023, buf, 1), 1);
         EXPECT_EQ(sd_raw_read(1024, buf + 1, 1), 1);
         EXPECT_EQ(sd_raw_read(1023, buf + 2, 1), 1);
         EXPECT_EQ(buf[0], original(1023));
         EXPECT_EQ(buf[1], original(1024));
         EXPECT_EQ(buf[2], original(1023));
       },
       {R(512), R(1024), R(512)}},
      {"600 bytes from block 0 cached: 512 from the cache, 88 fetched behind them",
       [] {
         std::memset(buf, 0, sizeof buf);
         EXPECT_EQ(sd_raw_read(0, buf, 600), 1);
         for (uint32_t i = 0; i < 600; ++i) ASSERT_EQ(buf[i], original(i)) << i;
       },
       {R(512)}},
      {"a whole aligned block is written into the cache without reading it",
       [] {
         EXPECT_EQ(sd_raw_write(1536, big, 512), 1);
         EXPECT_EQ(sd_raw_read(1536, buf, 512), 1);  // from the cache
         EXPECT_EQ(std::memcmp(buf, big, 512), 0);
       },
       {}},
      {"10 bytes into an uncached block: the dirty block goes back, the new one is read",
       [] {
         EXPECT_EQ(sd_raw_write(3, ten, 1), 1);  // block 0 dirty
         EXPECT_EQ(sd_raw_write(2048 + 5, ten, 10), 1);
       },
       {W(0), R(2048)}},
      {"whole blocks written while another block is dirty go past the cache, which keeps it",
       [] {
         EXPECT_EQ(sd_raw_write(10, ten, 10), 1);      // block 0 dirty
         EXPECT_EQ(sd_raw_write(1536, big, 512), 1);   // straight to the card
         EXPECT_EQ(sd_raw_write(2048, big, 1000), 1);  // 2048 too; 2560 is read, stays dirty
         EXPECT_EQ(sd_raw_read(1536, buf, 512), 1);    // from the card: the cache holds 2560
         EXPECT_EQ(std::memcmp(buf, big, 512), 0);
       },
       {W(1536), W(2048), W(0), R(2560), W(2560), R(1536)}},
      {"1,000 bytes at 0: block 0 goes to the card at once, the tail is read and stays dirty",
       [] { EXPECT_EQ(sd_raw_write(0, big, 1000), 1); },
       {W(0), R(512)}},
      {"sync of a clean cache does nothing", [] { EXPECT_EQ(sd_raw_sync(), 1); }, {}},
      {"two syncs after a write write once",
       [] {
         EXPECT_EQ(sd_raw_write(10, ten, 10), 1);
         EXPECT_EQ(sd_raw_sync(), 1);
         EXPECT_EQ(sd_raw_sync(), 1);
       },
       {W(0)}},
      {"written bytes read back from the cache before any sync",
       [] {
         EXPECT_EQ(sd_raw_write(2500, ten, 10), 1);
         EXPECT_EQ(sd_raw_read(2500, buf, 10), 1);
         EXPECT_EQ(std::memcmp(buf, ten, 10), 0);
       },
       {R(2048)}},
      {"a read of another block evicts the dirty one first",
       [] {
         EXPECT_EQ(sd_raw_write(20, ten, 10), 1);
         EXPECT_EQ(sd_raw_read(3000, buf, 4), 1);
       },
       {W(0), R(2560)}},
  };
  for (const CacheCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Start each case from a clean block 0 in the cache.
    ASSERT_EQ(sd_raw_sync(), 1);
    ASSERT_EQ(sd_raw_read(0, buf, 1), 1);
    clear_logs();
    c.run();
    EXPECT_EQ(block_log(), c.transfers);
  }
}

TEST_F(SdCache, WriteSpanningBlocksLandsInOrderAndSyncFinishesIt) {
  std::vector<uint8_t> data(1500);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i ^ 0x5A);
  ASSERT_EQ(sd_raw_write(300, data.data(), static_cast<uint16_t>(data.size())), 1);
  // Block 0 (cached, so not read) and block 512 (whole) are written at once; the last
  // partial block is read and stays in the cache.
  EXPECT_EQ(block_log(), (std::vector<Op>{W(0), W(512), W(1024), R(1536)}));
  // The last chunk is not on the card yet.
  for (uint32_t a = 1536; a < 1800; ++a) ASSERT_EQ(image_bytes(a, 1)[0], original(a)) << a;
  ASSERT_EQ(sd_raw_sync(), 1);
  const std::vector<uint8_t> on_card = image_bytes(300, data.size());
  EXPECT_EQ(on_card, data);
  EXPECT_EQ(image_bytes(0, 1)[0], original(0));
  EXPECT_EQ(image_bytes(1800, 1)[0], original(1800));
}

struct IntervalCall {
  uint32_t offset;
  std::vector<uint8_t> data;
};
struct IntervalLog {
  std::vector<IntervalCall> calls;
  size_t stop_after = SIZE_MAX;
};
uint8_t record_interval(uint8_t* buffer, uint32_t offset, void* p) {
  auto* log = static_cast<IntervalLog*>(p);
  log->calls.push_back({offset, std::vector<uint8_t>(buffer, buffer + 32)});
  return log->calls.size() < log->stop_after;
}

TEST_F(SdCache, IntervalReadWalksWholeIntervalsOnly) {
  uint8_t buf[32];
  IntervalLog intervals;
  // The tail (bytes 96 to 99 of the range) lies in block 512: it is never fetched.
  ASSERT_EQ(sd_raw_read_interval(416, buf, 32, 100, record_interval, &intervals), 1);
  ASSERT_EQ(intervals.calls.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const uint32_t expected_offset = 416 + 32 * static_cast<uint32_t>(i);
    EXPECT_EQ(intervals.calls[i].offset, expected_offset);
    for (uint32_t j = 0; j < 32; ++j)
      EXPECT_EQ(intervals.calls[i].data[j], original(expected_offset + j));
  }
  EXPECT_TRUE(block_log().empty());

  IntervalLog stopper;
  stopper.stop_after = 1;
  ASSERT_EQ(sd_raw_read_interval(1024, buf, 32, 512, record_interval, &stopper), 1);
  EXPECT_EQ(stopper.calls.size(), 1u);
  EXPECT_EQ(block_log(), std::vector<Op>{R(1024)});
}

TEST_F(SdCache, IntervalReadRefusesBadArguments) {
  uint8_t buf[32];
  IntervalLog intervals;
  struct Bad {
    const char* name;
    uint8_t* buffer;
    uint16_t interval, length;
    sd_raw_interval_handler callback;
  } cases[] = {
      {"null buffer", nullptr, 32, 100, record_interval},
      {"zero interval", buf, 0, 100, record_interval},
      {"length below interval", buf, 32, 31, record_interval},
      {"null callback", buf, 32, 100, nullptr},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sd_raw_read_interval(2048, c.buffer, c.interval, c.length, c.callback, &intervals),
              0);
  }
  EXPECT_TRUE(intervals.calls.empty());
  EXPECT_TRUE(tap.bytes.empty());
}

// ---- Failures ---------------------------------------------------------------------------

// Emulated time an operation may take when the card fails: the driver's longest bound
// (50,000 bytes of 10 us) with room to spare.
constexpr sim::Picos kFailureTimeLimit = sim::kPicosPerSecond;

TEST_F(SdCache, FailedBlockWritesLeaveTheBlockDirtyForTheNextSync) {
  struct WriteFailure {
    const char* name;
    std::function<void(sim::SdCard&)> arrange;
  } cases[] = {
      {"data rejected",
       [](sim::SdCard& c) {
         c.set_faults({.write_faults = {{1536, sim::SdWriteFault::kReject}}});
       }},
      {"busy never ends",
       [](sim::SdCard& c) {
         c.set_faults({.write_faults = {{1536, sim::SdWriteFault::kEndlessBusy}}});
       }},
      {"card silent", [](sim::SdCard& c) { c.set_faults({.silent = true}); }},
      {"never leaves busy on any block",
       [](sim::SdCard& c) {
         c.set_faults(
             {.write_faults = {{sim::SdFaultPlan::kAnyBlock, sim::SdWriteFault::kEndlessBusy}}});
       }},
  };
  uint8_t data[512];
  for (const WriteFailure& f : cases) {
    SCOPED_TRACE(f.name);
    for (int i = 0; i < 512; ++i) data[i] = static_cast<uint8_t>(i + f.name[0]);
    ASSERT_EQ(sd_raw_write(1536, data, 512), 1);  // lands in the cache
    f.arrange(board.card);

    const sim::Picos start = board.clock.now();
    EXPECT_EQ(sd_raw_sync(), 0);
    EXPECT_LT(board.clock.now() - start, kFailureTimeLimit);
    EXPECT_NE(image_bytes(1536, 512), std::vector<uint8_t>(data, data + 512));
    EXPECT_TRUE(board.gpio.level(0, 7)) << "card left selected";

    board.card.clear_faults();
    EXPECT_EQ(sd_raw_sync(), 1) << "the dirty block is written on the next sync";
    EXPECT_EQ(image_bytes(1536, 512), std::vector<uint8_t>(data, data + 512));
  }
}

// A whole block that goes past the cache and fails: the write fails, the dirty block it
// passed stays cached and reaches the card on the next sync.
TEST_F(SdCache, AFailedBlockPastTheCacheKeepsTheDirtyOne) {
  const uint8_t news[4] = {1, 2, 3, 4};
  uint8_t data[512];
  for (int i = 0; i < 512; ++i) data[i] = static_cast<uint8_t>(i ^ 0x5A);
  ASSERT_EQ(sd_raw_write(8, news, 4), 1);  // block 0 dirty
  board.card.set_faults({.write_faults = {{1536, sim::SdWriteFault::kReject}}});
  clear_logs();
  EXPECT_EQ(sd_raw_write(1536, data, 512), 0);
  EXPECT_TRUE(block_log().empty()) << "nothing stored, block 0 not written back";
  EXPECT_NE(image_bytes(1536, 512), std::vector<uint8_t>(data, data + 512));
  board.card.clear_faults();
  EXPECT_EQ(sd_raw_sync(), 1);
  EXPECT_EQ(image_bytes(8, 4), std::vector<uint8_t>(news, news + 4));
}

TEST_F(SdCache, FailedReadsKeepTheCachedBlock) {
  struct ReadFailure {
    const char* name;
    sim::SdReadFault fault;
  } cases[] = {
      {"error token", sim::SdReadFault::kErrorToken},
      {"token never comes", sim::SdReadFault::kNoToken},
  };
  uint8_t buf[16];
  for (const ReadFailure& f : cases) {
    SCOPED_TRACE(f.name);
    board.card.clear_faults();
    board.card.set_faults({.read_faults = {{2048, f.fault}}});
    ASSERT_EQ(sd_raw_read(0, buf, 1), 1);  // block 0 cached
    clear_logs();

    const sim::Picos start = board.clock.now();
    EXPECT_EQ(sd_raw_read(2050, buf, 4), 0);
    EXPECT_LT(board.clock.now() - start, kFailureTimeLimit);
    EXPECT_TRUE(board.gpio.level(0, 7));
    // A write needing the block fails the same way, and writes nothing.
    EXPECT_EQ(sd_raw_write(2050, buf, 4), 0);

    // Block 0 is still the cached block: reading it costs nothing.
    clear_logs();
    EXPECT_EQ(sd_raw_read(100, buf, 16), 1);
    EXPECT_TRUE(tap.bytes.empty());
    EXPECT_EQ(buf[0], original(100));
  }
  EXPECT_EQ(board.card.counters().blocks_written, 0u);
}

TEST_F(SdCache, FailedEvictionKeepsTheDirtyBlockAndDoesNothingElse) {
  const uint8_t news[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  ASSERT_EQ(sd_raw_write(8, news, 4), 1);
  board.card.set_faults({.write_faults = {{0, sim::SdWriteFault::kReject}}});
  uint8_t buf[4];
  EXPECT_EQ(sd_raw_read(1030, buf, 4), 0);
  EXPECT_EQ(sd_raw_write(1030, news, 4), 0);
  EXPECT_EQ(block_log(), std::vector<Op>{}) << "nothing read after the failed write-back";
  ASSERT_EQ(sd_raw_read(8, buf, 4), 1);  // still cached, still the new bytes
  EXPECT_EQ(std::memcmp(buf, news, 4), 0);

  board.card.clear_faults();
  clear_logs();
  ASSERT_EQ(sd_raw_read(1030, buf, 4), 1);
  EXPECT_EQ(block_log(), (std::vector<Op>{W(0), R(1024)}));
  EXPECT_EQ(image_bytes(8, 4), std::vector<uint8_t>(news, news + 4));
}

TEST_F(SdCache, WriteRefusedByTheCardOrOutsideTheAddressSpaceFails) {
  use_memory_card(1 << 20);
  ASSERT_EQ(sd_raw_init(), 1);
  uint8_t data[512] = {1};
  // Past the card's end the card refuses the command: the block stays dirty.
  ASSERT_EQ(sd_raw_write(1 << 20, data, 512), 1);
  EXPECT_EQ(sd_raw_sync(), 0);
  EXPECT_EQ(sd_raw_sync(), 0);
  // A request that would run past the last byte address is refused before any traffic.
  clear_logs();
  EXPECT_EQ(sd_raw_read(0xFFFFFF00u, data, 0x200), 0);
  EXPECT_EQ(sd_raw_write(0xFFFFFFF0u, data, 0x20), 0);
  EXPECT_TRUE(tap.bytes.empty());
}

TEST_F(SdCache, PowerLossMidWriteLosesNothingReportedWritten) {
  // Three whole blocks and a partial one; the card dies after two block writes.
  std::vector<uint8_t> data(1700);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 11);
  board.card.set_faults({.power_cut_after_writes = 2});
  const sim::Picos start = board.clock.now();
  EXPECT_EQ(sd_raw_write(0, data.data(), static_cast<uint16_t>(data.size())), 0);
  EXPECT_EQ(sd_raw_sync(), 0);
  EXPECT_LT(board.clock.now() - start, 2 * kFailureTimeLimit);
  EXPECT_EQ(board.card.counters().blocks_written, 2u);
  // What the card took is in the image, whole.
  EXPECT_EQ(image_bytes(0, 1024), std::vector<uint8_t>(data.begin(), data.begin() + 1024));
  EXPECT_EQ(image_bytes(1024, 1)[0], original(1024));
}

// Random writes, reads and syncs over a few blocks while the card now and then rejects a
// block, never ends a busy period, or sends an error token. Whatever the driver reported
// as written must be on the card once a sync reports success, and every read that
// reports success must return the newest bytes.
TEST_F(SdCache, NothingReportedWrittenIsLostUnderFaults) {
  constexpr uint32_t kSpan = 6 * 512;
  std::vector<uint8_t> shadow(kSpan);
  std::vector<bool> known(kSpan, true);  // false: a failed write may or may not have landed
  for (uint32_t a = 0; a < kSpan; ++a) shadow[a] = original(a);

  uint32_t rng = 12345;
  auto next = [&rng](uint32_t n) {
    rng = rng * 1103515245u + 12345u;
    return (rng >> 8) % n;
  };
  std::vector<uint8_t> buf(1200);
  for (int step = 0; step < 160; ++step) {
    SCOPED_TRACE(step);
    board.card.clear_faults();
    switch (next(6)) {
      case 0:
        board.card.set_faults({.write_faults = {{next(6) * 512, sim::SdWriteFault::kReject}}});
        break;
      case 1:
        board.card.set_faults({.write_faults = {{next(6) * 512, sim::SdWriteFault::kEndlessBusy}}});
        break;
      case 2:
        board.card.set_faults({.read_faults = {{next(6) * 512, sim::SdReadFault::kErrorToken}}});
        break;
      default:
        break;
    }
    const uint32_t offset = next(kSpan - 1);
    const uint16_t length =
        static_cast<uint16_t>(1 + next(std::min<uint32_t>(1200, kSpan - offset)));
    switch (next(3)) {
      case 0: {
        for (uint16_t i = 0; i < length; ++i) buf[i] = static_cast<uint8_t>(next(256));
        const bool ok = sd_raw_write(offset, buf.data(), length);
        for (uint16_t i = 0; i < length; ++i) {
          shadow[offset + i] = buf[i];
          known[offset + i] = ok;
        }
        break;
      }
      case 1:
        if (sd_raw_read(offset, buf.data(), length)) {
          for (uint16_t i = 0; i < length; ++i) {
            if (known[offset + i]) {
              ASSERT_EQ(buf[i], shadow[offset + i]) << offset + i;
            }
          }
        }
        break;
      default:
        if (sd_raw_sync()) {
          for (uint32_t a = 0; a < kSpan; ++a) {
            if (known[a]) {
              ASSERT_EQ(image_bytes(a, 1)[0], shadow[a]) << a;
            }
          }
        }
        break;
    }
  }
  board.card.clear_faults();
  ASSERT_EQ(sd_raw_sync(), 1);
  for (uint32_t a = 0; a < kSpan; ++a) {
    if (known[a]) {
      ASSERT_EQ(image_bytes(a, 1)[0], shadow[a]) << a;
    }
  }
}

}  // namespace
}  // namespace sdtest
