// Power lost after any block write while the FAT16 library writes, grows, truncates,
// creates and deletes files, in the root and in sub-directories, on volumes that
// mkfs.fat and mtools made: each scenario runs clean, then once per cut point with the
// card's power cut right after that block write (power_cut.h says what is checked).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fat_tools.h"
#include "support/power_cut.h"

namespace {

using test_support::CutRun;
using test_support::pattern;
using test_support::PowerCutScenario;

using test_support::kPartitioned;
using test_support::kSmall;
// A root directory of 64 slots: every creation scans the whole root, and the scenarios run
// once per cut point.
constexpr const char* kSmallRoot = "-r 64";

// Each name also becomes part of a GoogleTest test name, so it must be unique in this table and
// use only letters, digits and underscores.
const PowerCutScenario kScenarios[] = {
    {"appends_in_the_root_synced_after_each",
     kSmall,
     "",
     {},
     {},
     [](CutRun& r) {
       r.create("/log.txt");
       r.sync();
       for (unsigned i = 0; i < 6; ++i) {
         // Each append starts where the last one ended: at 0, 300, 750, 1350, 2100 and 3000, for
         // 4050 bytes in the end.
         r.append("/log.txt", pattern(300 + 150 * i, i));  // across blocks and clusters
         r.sync();
       }
     }},
    {"appends_in_a_sub_directory_synced_now_and_then",
     kPartitioned,
     kSmallRoot,
     {"/Sub"},
     {{"/Sub/old.txt", pattern(1500, 40)}},
     [](CutRun& r) {
       // Nothing is synced until both appends are done, so a cut in this stretch finds the
       // creation and all 4000 bytes still unpromised.
       r.create("/Sub/data.bin");
       r.append("/Sub/data.bin", pattern(1500, 1));
       r.append("/Sub/data.bin", pattern(2500, 2));
       r.sync();
       // Two files grow before one sync: data.bin from 4000 to 7000 bytes, old.txt from 1500 to
       // 2200.
       r.append("/Sub/data.bin", pattern(3000, 3));
       r.append("/Sub/old.txt", pattern(700, 4));
       r.sync();
     }},
    {"truncation_in_the_root_and_a_sub_directory",
     kSmall,
     kSmallRoot,
     {"/Sub"},
     {{"/Sub/big.bin", pattern(9000, 10)},
      {"/keep.txt", pattern(700, 11)},
      {"/cut.txt", pattern(2600, 12)}},
     [](CutRun& r) {
       r.resize("/Sub/big.bin", 2000);
       r.sync();
       // Truncations in two different directories share the next sync, so a cut can fall between
       // them.
       r.resize("/cut.txt", 1000);
       r.resize("/Sub/big.bin", 0);
       r.sync();
       r.append("/Sub/big.bin", pattern(1200, 13));  // into the clusters just released
       r.sync();
     }},
    {"growth_by_resize_then_append",
     kPartitioned,
     kSmallRoot,
     {"/Sub"},
     {{"/grow.bin", pattern(800, 20)}},
     [](CutRun& r) {
       // Growing by resize does not clear the new bytes, so the content from 800 to 5000 is not
       // defined by this step.
       r.resize("/grow.bin", 5000);
       r.sync();
       r.create("/Sub/grown.bin");
       r.resize("/Sub/grown.bin", 3000);
       r.append("/Sub/grown.bin", pattern(600, 21));
       r.sync();
     }},
    {"creation_grows_a_sub_directory_past_its_cluster",
     kSmall,
     kSmallRoot,
     {"/Sub"},
     {},
     [](CutRun& r) {
       for (int i = 0; i < 12; ++i) {
         const std::string path = "/Sub/file-" + std::to_string(10 + i) + ".txt";
         r.create(path);
         r.append(path, pattern(100 + 37 * static_cast<size_t>(i), static_cast<unsigned>(i)));
         // Syncs follow i = 2, 5, 8 and 11. The last one ends the loop, so a file count that is
         // not a multiple of 3 would leave the final files unsynced.
         if (i % 3 == 2) r.sync();
       }
     }},
    {"creation_and_deletion_in_the_root",
     kSmall,
     kSmallRoot,
     {},
     {{"/first.txt", pattern(1800, 30)}},
     [](CutRun& r) {
       for (int i = 0; i < 5; ++i) {
         const std::string path = "/new-" + std::to_string(i) + ".log";
         r.create(path);
         // Seeds 31 to 35 differ from the 30 of first.txt and the 36 of last.log, so each file has
         // its own pattern seed.
         r.append(path, pattern(400, static_cast<unsigned>(31 + i)));
       }
       r.sync();
       r.remove("/new-1.log");
       r.remove("/first.txt");
       r.sync();
       // No sync separates this deletion from the creation and append after it, so cuts also land
       // while space is being released and claimed again.
       r.remove("/new-3.log");
       r.create("/last.log");
       r.append("/last.log", pattern(2500, 36));  // into released clusters
       r.sync();
     }},
    {"deletion_in_a_sub_directory",
     kPartitioned,
     kSmallRoot,
     {"/Sub", "/Sub/Inner"},
     {{"/Sub/a.txt", pattern(3000, 50)},
      {"/Sub/Inner/b.txt", pattern(5000, 51)},
      {"/Sub/Inner/c.txt", pattern(100, 52)}},
     [](CutRun& r) {
       r.remove("/Sub/Inner/b.txt");
       r.sync();
       // The deletion in the parent directory and the new file in the inner one are covered by a
       // single sync; c.txt is left untouched throughout.
       r.remove("/Sub/a.txt");
       r.create("/Sub/Inner/d.txt");
       r.append("/Sub/Inner/d.txt", pattern(4000, 53));
       r.sync();
     }},
};

class PowerCuts : public ::testing::TestWithParam<PowerCutScenario> {};

TEST_P(PowerCuts, LeaveWhatASyncPromisedAndAVolumeFsckAccepts) {
  const auto coverage = test_support::run_power_cuts(GetParam());
  // Without a block write there would be no cut point, and the scenario would pass having tested
  // nothing.
  EXPECT_GT(coverage.block_writes, 0u);
  RecordProperty("block_writes", std::to_string(coverage.block_writes));
  RecordProperty("cut_points", std::to_string(coverage.cuts.size()));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, PowerCuts, ::testing::ValuesIn(kScenarios),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(PowerCutPlan, EveryPointWhenFewElseASeededSampleWithBothEnds) {
  EXPECT_EQ(test_support::choose_cuts(4, 10, 1), (std::vector<uint64_t>{1, 2, 3, 4}));
  // A limit of 0 means no limit, not an empty plan.
  EXPECT_EQ(test_support::choose_cuts(4, 0, 1), (std::vector<uint64_t>{1, 2, 3, 4}));
  const auto sample = test_support::choose_cuts(500, 20, 7);
  ASSERT_EQ(sample.size(), 20u);
  // Cut points count from 1: cut 1 follows the first block write and cut 500 the last.
  EXPECT_EQ(sample.front(), 1u);
  EXPECT_EQ(sample.back(), 500u);
  EXPECT_TRUE(std::is_sorted(sample.begin(), sample.end()));
  // In a sorted sample duplicates would be neighbours, so finding none proves 20 distinct cuts.
  EXPECT_EQ(std::adjacent_find(sample.begin(), sample.end()), sample.end());
  // The same seed must give the same cuts, so that a failing run can be repeated.
  EXPECT_EQ(test_support::choose_cuts(500, 20, 7), sample);
  EXPECT_NE(test_support::choose_cuts(500, 20, 8), sample);
}

}  // namespace
