// FAT16 cluster chains: following, claiming, releasing and cutting, with every change
// mirrored into the second FAT copy and never a write outside the FAT.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "storage/fat16.h"
#include "storage/fat16_internal.h"
#include "support/image_device.h"

namespace {

using test_support::BootSector;
using test_support::ImageDevice;
using test_support::make_fat16_image;
using test_support::MountedVolume;

constexpr uint32_t kFat = 512;                 // first copy
constexpr uint32_t kFatCopy = 512 + 17 * 512;  // second copy
constexpr uint16_t kClusterMax = 4102;         // 4100 data clusters

class Chains : public ::testing::Test {
 protected:
  Chains() : device_(make_fat16_image(BootSector{}, 4167 * 512)), volume_(-1) {
    device_.restrict_writes(kFat, kFatCopy + 17 * 512);  // the two FATs only
  }
  ~Chains() override {
    EXPECT_EQ(device_.writes_outside, 0u);
    for (uint32_t n = 0; n < kClusterMax; ++n) {
      if (fat(n) != fat(n, kFatCopy)) {
        ADD_FAILURE() << "FAT copies differ at entry " << n;
        break;
      }
    }
  }
  uint16_t fat(uint32_t n, uint32_t copy = kFat) const {
    const auto& b = device_.bytes();
    return static_cast<uint16_t>(b[copy + 2 * n] | b[copy + 2 * n + 1] << 8);
  }
  void set(const std::vector<std::pair<uint16_t, uint16_t>>& entries) {
    for (auto [n, v] : entries) {
      for (uint32_t copy : {kFat, kFatCopy}) {
        device_.bytes()[copy + 2 * n] = static_cast<uint8_t>(v);
        device_.bytes()[copy + 2 * n + 1] = static_cast<uint8_t>(v >> 8);
      }
    }
  }
  void use_clusters(uint16_t from, uint16_t to) {
    for (uint16_t n = from; n <= to; ++n) set({{n, 0xFFFF}});
  }
  std::vector<uint8_t> fat_bytes() const {
    return {device_.bytes().begin() + kFat, device_.bytes().begin() + kFat + 2 * kClusterMax};
  }
  fat16_fs_struct* fs() { return volume_.fs; }

  ImageDevice device_;
  MountedVolume volume_;
};

TEST_F(Chains, NextClusterOfEveryKindOfValue) {
  const std::pair<uint16_t, uint16_t> cases[] = {
      {0x0003, 3},
      {0x0000, 0},
      {0xFFF0, 0},
      {0xFFF6, 0},
      {0xFFF7, 0},
      {0xFFF8, 0},
      {0xFFFF, 0},
      {0x0001, 0},  // names no data cluster
      {kClusterMax, 0},
      {0x9000, 0},                         // beyond the table
      {kClusterMax - 1, kClusterMax - 1},  // the last data cluster
  };
  for (auto [value, next] : cases) {
    set({{10, value}});
    EXPECT_EQ(fat16_get_next_cluster(fs(), 10), next) << std::hex << value;
  }
  device_.reads = 0;
  EXPECT_EQ(fat16_get_next_cluster(fs(), 0), 0);
  EXPECT_EQ(fat16_get_next_cluster(fs(), 1), 0);
  EXPECT_EQ(fat16_get_next_cluster(fs(), kClusterMax), 0);
  EXPECT_EQ(fat16_get_next_cluster(nullptr, 5), 0);
  EXPECT_EQ(device_.reads, 0u);
  device_.fail_reads_from(0);
  set({{10, 3}});
  EXPECT_EQ(fat16_get_next_cluster(fs(), 10), 0);
}

TEST_F(Chains, AppendClaimsLowestFreeClustersAsAChainDownwards) {
  device_.log_accesses = true;
  EXPECT_EQ(fat16_append_clusters(fs(), 0, 1), 2);
  EXPECT_EQ(fat(2), 0xFFFF);
  ASSERT_EQ(device_.write_log.size(), 2u);  // entry 2 of each copy, nothing else
  EXPECT_EQ(device_.write_log[0].offset, kFat + 4);
  EXPECT_EQ(device_.write_log[1].offset, kFatCopy + 4);
  EXPECT_EQ(fat(3), 0);
}

TEST_F(Chains, AppendBehindAnExistingChain) {
  use_clusters(5, 9);
  // The new clusters follow each other in ascending order, as a sequential read goes.
  EXPECT_EQ(fat16_append_clusters(fs(), 9, 3), 2);
  EXPECT_EQ(fat(2), 3);
  EXPECT_EQ(fat(3), 4);
  EXPECT_EQ(fat(4), 0xFFFF);
  EXPECT_EQ(fat(9), 2);
}

TEST_F(Chains, AppendSkipsUsedClusters) {
  use_clusters(2, 4);
  set({{6, 0xFFFF}});
  EXPECT_EQ(fat16_append_clusters(fs(), 0, 3), 5);
  EXPECT_EQ(fat(5), 7);
  EXPECT_EQ(fat(7), 8);
  EXPECT_EQ(fat(8), 0xFFFF);
}

// A long claim goes upwards through used clusters, FAT sectors and the end of the FAT
// (wrapping to the start), so that a sequential read follows it in order.
TEST_F(Chains, ALongAppendAscendsAcrossSectorsAndAroundTheEnd) {
  use_clusters(2, 9);
  use_clusters(300, 309);
  fs()->free_hint = kClusterMax - 12;
  std::vector<uint16_t> expected;
  for (uint16_t n = kClusterMax - 12; n < kClusterMax; ++n) expected.push_back(n);
  for (uint16_t n = 10; expected.size() < 600; ++n)
    if (n < 300 || n > 309) expected.push_back(n);
  ASSERT_EQ(fat16_append_clusters(fs(), 0, 600), expected.front());
  for (size_t i = 0; i + 1 < expected.size(); ++i)
    ASSERT_EQ(fat(expected[i]), expected[i + 1]) << "at " << expected[i];
  EXPECT_EQ(fat(expected.back()), 0xFFFF);
}

TEST_F(Chains, AppendFailuresLeaveTheFatAsItWas) {
  use_clusters(2, kClusterMax - 4);  // three free clusters left
  set({{2, 0xFFFF}});
  const auto before = fat_bytes();
  EXPECT_EQ(fat16_append_clusters(fs(), 2, 4), 0);  // more than are free
  EXPECT_EQ(fat_bytes(), before);
  EXPECT_EQ(fat16_append_clusters(fs(), 2, 0), 0);            // nothing asked
  EXPECT_EQ(fat16_append_clusters(fs(), kClusterMax, 1), 0);  // no such chain
  EXPECT_EQ(fat16_append_clusters(nullptr, 0, 1), 0);
  EXPECT_EQ(fat_bytes(), before);
  // The linking write fails: the new chain is released, the old one still ends.
  device_.fail_writes_from(2, 1);  // the claim, one write to each copy, then the link
  EXPECT_EQ(fat16_append_clusters(fs(), 2, 3), 0);
  device_.fail_writes_from(-1);
  EXPECT_EQ(fat(2), 0xFFFF);
  for (uint16_t n = kClusterMax - 3; n < kClusterMax; ++n) EXPECT_EQ(fat(n), 0) << n;
  // A write that reaches the first FAT copy but not the second: the claim's (write 1)
  // or the link's (write 3). Every copy ends as it was.
  for (long failing : {1, 3}) {
    SCOPED_TRACE(failing);
    device_.fail_writes_from(failing, 1);
    EXPECT_EQ(fat16_append_clusters(fs(), 2, 3), 0);
    device_.fail_writes_from(-1);
    EXPECT_EQ(fat_bytes(), before);
  }
}

// A write's claim: free clusters in a row behind the hint, at most up to the end of
// their FAT sector or the first used one, as one change written copy after copy.
TEST_F(Chains, ClaimRunTakesFreeClustersInARowOneCopyAfterTheOther) {
  use_clusters(2, 9);
  set({{30, 0xFFFF}, {300, 0xFFFF}});
  struct Case {
    const char* what;
    uint16_t tail;
    uint16_t count;
    uint16_t hint;
    uint16_t first;
    uint16_t last;
  } cases[] = {
      {"as many as asked", 9, 3, 2, 10, 12},
      {"up to a used cluster", 12, 40, 13, 13, 29},
      {"no more than 32", 29, 200, 31, 31, 62},
      {"up to the end of the FAT sector", 62, 200, 250, 250, 255},
      {"behind a used cluster", 255, 50, 256, 256, 287},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs()->free_hint = c.hint;
    device_.log_accesses = true;
    device_.write_log.clear();
    uint16_t last = 0;
    ASSERT_EQ(fat16_claim_run(fs(), c.tail, c.count, &last), c.first);
    EXPECT_EQ(last, c.last);
    EXPECT_EQ(fat(c.tail), c.first);
    for (uint16_t n = c.first; n < c.last; ++n) ASSERT_EQ(fat(n), n + 1) << n;
    EXPECT_EQ(fat(c.last), 0xFFFF);
    EXPECT_EQ(fs()->free_hint, c.last + 1);
    // The run, then the link, in the first copy; then the same in the second.
    const uint32_t run_bytes = 2u * (c.last - c.first + 1u);
    ASSERT_EQ(device_.write_log.size(), 4u);
    for (uint32_t copy = 0; copy < 2; ++copy) {
      const uint32_t base = copy == 0 ? kFat : kFatCopy;
      EXPECT_EQ(device_.write_log[2 * copy].offset, base + 2u * c.first);
      EXPECT_EQ(device_.write_log[2 * copy].length, run_bytes);
      EXPECT_EQ(device_.write_log[2 * copy + 1].offset, base + 2u * c.tail);
    }
  }
}

TEST_F(Chains, AFailedClaimRunLeavesEveryCopyAsItWas) {
  use_clusters(2, 9);
  uint16_t last = 7;
  EXPECT_EQ(fat16_claim_run(fs(), 9, 0, &last), 0);  // nothing asked
  EXPECT_EQ(last, 0);
  EXPECT_EQ(fat16_claim_run(fs(), 0, 1, &last), 0);  // no chain to hang it on
  const auto before = fat_bytes();
  // The first copy's run, its link, the second copy's run or its link fails.
  for (long failing = 0; failing < 4; ++failing) {
    SCOPED_TRACE(failing);
    device_.fail_writes_from(failing, 1);
    EXPECT_EQ(fat16_claim_run(fs(), 9, 3, &last), 0);
    device_.fail_writes_from(-1);
    EXPECT_EQ(last, 0);
    EXPECT_EQ(fat_bytes(), before);
  }
  device_.fail_reads_from(0);
  EXPECT_EQ(fat16_claim_run(fs(), 9, 3, &last), 0);
  EXPECT_EQ(fat_bytes(), before);
}

struct FreeCase {
  const char* what;
  std::vector<std::pair<uint16_t, uint16_t>> chain;
  uint16_t first;
  uint8_t result;
  std::vector<std::pair<uint16_t, uint16_t>> after;
};

TEST_F(Chains, FreeReleasesUpToTheEndOrAnError) {
  const FreeCase cases[] = {
      {"chain ending in 0xFFF8", {{5, 6}, {6, 7}, {7, 0xFFF8}}, 5, 1, {{5, 0}, {6, 0}, {7, 0}}},
      {"already free", {}, 5, 1, {{5, 0}}},
      {"bad cluster inside", {{5, 6}, {6, 0xFFF7}}, 5, 0, {{5, 0}, {6, 0xFFF7}}},
      {"reserved value inside", {{5, 6}, {6, 0xFFF3}}, 5, 0, {{5, 0}, {6, 0xFFF3}}},
      {"link to cluster 1", {{5, 6}, {6, 1}}, 5, 0, {{5, 0}, {6, 0}, {1, 0xFFFF}}},
      {"link beyond the table", {{5, 0x9000}}, 5, 0, {{5, 0}}},
      {"loop", {{5, 6}, {6, 7}, {7, 5}}, 5, 1, {{5, 0}, {6, 0}, {7, 0}}},
      {"cluster 1", {}, 1, 0, {{1, 0xFFFF}}},
      {"beyond the table", {}, kClusterMax, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set(c.chain);
    EXPECT_EQ(fat16_free_clusters(fs(), c.first), c.result);
    for (auto [n, v] : c.after) EXPECT_EQ(fat(n), v) << n;
    set({{5, 0}, {6, 0}, {7, 0}});
  }
  EXPECT_EQ(fat16_free_clusters(nullptr, 5), 0);
}

TEST_F(Chains, TerminateCutsBehindACluster) {
  set({{5, 6}, {6, 7}, {7, 0xFFFF}});
  // The mark reaches the first FAT copy only: the chain stays whole in both.
  const auto before = fat_bytes();
  device_.fail_writes_from(1, 1);
  EXPECT_EQ(fat16_terminate_clusters(fs(), 5), 0);
  device_.fail_writes_from(-1);
  EXPECT_EQ(fat_bytes(), before);
  EXPECT_EQ(fat16_terminate_clusters(fs(), 7), 1);
  EXPECT_EQ(fat(7), 0xFFFF);
  EXPECT_EQ(fat(6), 7);
  EXPECT_EQ(fat16_terminate_clusters(fs(), 5), 1);
  EXPECT_EQ(fat(5), 0xFFFF);
  EXPECT_EQ(fat(6), 0);
  EXPECT_EQ(fat(7), 0);
  EXPECT_EQ(fat16_terminate_clusters(fs(), 1), 0);
  EXPECT_EQ(fat16_terminate_clusters(nullptr, 5), 0);
}

TEST_F(Chains, TerminateNeverReleasesTheKeptPartOfALoop) {
  set({{5, 6}, {6, 7}, {7, 8}, {8, 6}});
  EXPECT_EQ(fat16_terminate_clusters(fs(), 7), 0);
  EXPECT_EQ(fat(5), 6);
  EXPECT_EQ(fat(6), 7);
  EXPECT_EQ(fat(7), 0xFFFF);
}

}  // namespace
