// cardtool check and repair against fsck.fat: on volumes damaged by hand (each damage an
// attribute of a case) and by power cuts in the middle of the storage code's writes, check
// finds what fsck.fat -n finds, one line each, and after repair fsck.fat finds nothing and
// every file that the damage did not touch reads as before.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "storage/disk_codec.h"
#include "support/fat_tools.h"
#include "support/image_device.h"
#include "support/power_cut.h"

namespace cardtool_check_test {

using e2e::quote;
using e2e::RunResult;
using test_support::pattern;
using test_support::ToolImage;

e2e::RunResult cardtool(const std::string& args) {
  return e2e::run(std::string(CARDTOOL_PATH) + " --partition -1 " + args);
}

// The files of the volume every case starts from (512-byte clusters): A.BIN of three
// clusters, B.BIN of two, and SUB/C.BIN of two in a sub-directory.
const std::map<std::string, std::vector<uint8_t>>& fixture_files() {
  static const std::map<std::string, std::vector<uint8_t>> files{
      {"/A.BIN", pattern(1500, 1)}, {"/B.BIN", pattern(1000, 2)}, {"/SUB/C.BIN", pattern(700, 3)}};
  return files;
}

// A volume of the fixture as bytes, with the places of its FATs and entries, to damage.
class Volume {
 public:
  explicit Volume(const ToolImage& image) : bytes_(read(image.path())) {
    const RunResult info = cardtool("info " + quote(image.path().string()));
    unsigned fat = 0, in_use = 0, root = 0, data = 0;
    const size_t at = info.out.find("volume: FAT at ");
    EXPECT_NE(at, std::string::npos) << info.out << info.err;
    EXPECT_EQ(std::sscanf(info.out.c_str() + at,
                          "volume: FAT at 0x%X (%u bytes in use), root directory at 0x%X, "
                          "data at 0x%X",
                          &fat, &in_use, &root, &data),
              4)
        << info.out;
    fat_ = fat;
    fat_copy_ = (root - fat) / 2;  // two copies lie between the reserved sectors and the root
    root_ = root;
    data_ = data;
  }

  uint16_t fat(uint32_t cluster) const { return disk::get_le16(&bytes_[fat_ + 2 * cluster]); }
  // Sets a FAT entry in every copy, or in copy `only` alone.
  void set_fat(uint32_t cluster, uint16_t value, int only = -1) {
    for (int copy = 0; copy < 2; ++copy) {
      if (only < 0 || only == copy)
        disk::put_le16(&bytes_[fat_ + static_cast<size_t>(copy) * fat_copy_ + 2 * cluster], value);
    }
  }
  // The clusters of a fixture file, from its entry and the first FAT.
  std::vector<uint16_t> chain(const std::string& path) const {
    std::vector<uint16_t> clusters;
    for (uint16_t c = disk::get_le16(&bytes_[entry(path) + disk::dir::kCluster]);
         c >= 2 && c < disk::fat::kReservedFirst && clusters.size() < 100; c = fat(c))
      clusters.push_back(c);
    return clusters;
  }
  void set_size(const std::string& path, uint32_t size) {
    disk::put_le32(&bytes_[entry(path) + disk::dir::kSize], size);
  }
  void set_start(const std::string& path, uint16_t cluster) {
    disk::put_le16(&bytes_[entry(path) + disk::dir::kCluster], cluster);
  }
  void save(const std::filesystem::path& path) const { test_support::write_file(path, bytes_); }

 private:
  static std::vector<uint8_t> read(const std::filesystem::path& path) {
    const std::string text = e2e::read_file(path.string());
    return {text.begin(), text.end()};
  }
  // Offset of the short entry of "/NAME.EXT" or "/SUB/NAME.EXT".
  size_t entry(const std::string& path) const {
    const size_t slash = path.rfind('/');
    size_t dir = root_;
    if (slash != 0) {
      const size_t sub = entry(path.substr(0, slash));
      dir = data_ + (disk::get_le16(&bytes_[sub + disk::dir::kCluster]) - 2u) * 512u;
    }
    std::string name = path.substr(slash + 1);
    const size_t dot = name.find('.');
    std::string short_name = name.substr(0, dot);
    short_name.resize(8, ' ');
    short_name += dot == std::string::npos ? "   " : name.substr(dot + 1);
    short_name.resize(11, ' ');
    for (size_t at = dir;; at += disk::dir::kSlotSize) {
      if (bytes_[at] == 0 || at >= bytes_.size()) {
        ADD_FAILURE() << "no entry " << path;
        return root_;
      }
      if (bytes_[at + disk::dir::kAttributes] != FAT16_ATTRIB_LFN &&
          std::string(reinterpret_cast<const char*>(&bytes_[at]), 11) == short_name)
        return at;
    }
  }

  std::vector<uint8_t> bytes_;
  size_t fat_ = 0, fat_copy_ = 0, root_ = 0, data_ = 0;
};

// Free clusters far behind the fixture's.
constexpr uint16_t kFree = 4000;

// Links the free cluster `extra` behind the last cluster of `path`.
void lengthen(Volume& v, const std::string& path, uint16_t extra) {
  v.set_fat(v.chain(path).back(), extra);
  v.set_fat(extra, disk::fat::kLast);
}

struct Damage {
  const char* name;
  // Damages the volume and gives the lines check must print for it.
  std::function<std::vector<std::string>(Volume&)> apply;
  std::vector<std::string> intact;  // files that read as before after the repair
};

std::string n(uint32_t value) { return std::to_string(value); }

const Damage kDamages[] = {
    {"none",
     [](Volume&) { return std::vector<std::string>{}; },
     {"/A.BIN", "/B.BIN", "/SUB/C.BIN"}},
    {"lost_chain",
     [](Volume& v) {
       v.set_fat(kFree, kFree + 1);
       v.set_fat(kFree + 1, disk::fat::kLast);
       v.set_fat(kFree + 5, disk::fat::kLast);
       return std::vector<std::string>{"3 lost clusters (1536 bytes) in 2 chains"};
     },
     {"/A.BIN", "/B.BIN", "/SUB/C.BIN"}},
    {"second_fat_differs",
     [](Volume& v) {
       v.set_fat(kFree, disk::fat::kLast, 1);
       v.set_fat(v.chain("/B.BIN")[0], disk::fat::kFree, 1);
       return std::vector<std::string>{"FAT copy 2 of 2 differs from the first in 2 entries"};
     },
     {"/A.BIN", "/B.BIN", "/SUB/C.BIN"}},
    {"chain_longer_than_the_file",
     [](Volume& v) {
       lengthen(v, "/A.BIN", kFree);
       return std::vector<std::string>{
           "/A.BIN: the cluster chain holds 4 clusters, more than its 1500 bytes need"};
     },
     {"/A.BIN", "/B.BIN", "/SUB/C.BIN"}},
    {"chain_longer_than_a_file_in_a_sub_directory",
     [](Volume& v) {
       lengthen(v, "/SUB/C.BIN", kFree);
       return std::vector<std::string>{
           "/SUB/C.BIN: the cluster chain holds 3 clusters, more than its 700 bytes need"};
     },
     {"/A.BIN", "/B.BIN", "/SUB/C.BIN"}},
    {"empty_file_with_a_cluster",
     [](Volume& v) {
       v.set_size("/B.BIN", 0);
       return std::vector<std::string>{
           "/B.BIN: the cluster chain holds 2 clusters, more than its 0 bytes need"};
     },
     {"/A.BIN", "/SUB/C.BIN"}},
    {"shared_clusters",
     [](Volume& v) {
       const auto a = v.chain("/A.BIN");
       const auto b = v.chain("/B.BIN");
       v.set_fat(b[0], a[1]);  // B's second cluster is lost
       return std::vector<std::string>{
           "/B.BIN: shares cluster " + n(a[1]) + " with /A.BIN",
           "/B.BIN: 1000 bytes, more than its 1 cluster hold (512 bytes)",
           "1 lost cluster (512 bytes) in 1 chain"};
     },
     {"/A.BIN", "/SUB/C.BIN"}},
    {"chain_loops",
     [](Volume& v) {
       const auto a = v.chain("/A.BIN");
       v.set_fat(a.back(), a[0]);
       return std::vector<std::string>{"/A.BIN: the cluster chain loops back to cluster " +
                                       n(a[0])};
     },
     {"/A.BIN", "/B.BIN", "/SUB/C.BIN"}},
    {"chain_points_out_of_range",
     [](Volume& v) {
       const auto a = v.chain("/A.BIN");
       v.set_fat(a[1], 0xFFF0);
       return std::vector<std::string>{
           "/A.BIN: cluster " + n(a[1]) + " points out of range (0xFFF0)",
           "/A.BIN: 1500 bytes, more than its 2 clusters hold (1024 bytes)",
           "1 lost cluster (512 bytes) in 1 chain"};
     },
     {"/B.BIN", "/SUB/C.BIN"}},
    {"chain_runs_into_a_free_cluster",
     [](Volume& v) {
       const auto b = v.chain("/B.BIN");
       v.set_fat(b[1], disk::fat::kFree);
       return std::vector<std::string>{
           "/B.BIN: the cluster chain runs into free cluster " + n(b[1]),
           "/B.BIN: 1000 bytes, more than its 1 cluster hold (512 bytes)"};
     },
     {"/A.BIN", "/SUB/C.BIN"}},
    {"size_beyond_the_chain",
     [](Volume& v) {
       v.set_size("/A.BIN", 5000);
       return std::vector<std::string>{
           "/A.BIN: 5000 bytes, more than its 3 clusters hold (1536 bytes)"};
     },
     {"/B.BIN", "/SUB/C.BIN"}},
    {"first_cluster_out_of_range",
     [](Volume& v) {
       const auto b = v.chain("/B.BIN");
       v.set_start("/B.BIN", 0xFF00);
       return std::vector<std::string>{
           "/B.BIN: the first cluster 65280 is out of range",
           "/B.BIN: 1000 bytes, more than its 0 clusters hold (0 bytes)",
           "2 lost clusters (1024 bytes) in 1 chain"};
     },
     {"/A.BIN", "/SUB/C.BIN"}},
    {"several_at_once",
     [](Volume& v) {
       v.set_fat(kFree, disk::fat::kLast);
       lengthen(v, "/A.BIN", kFree + 1);
       v.set_fat(kFree + 2, disk::fat::kLast, 1);
       return std::vector<std::string>{
           "FAT copy 2 of 2 differs from the first in 1 entry",
           "/A.BIN: the cluster chain holds 4 clusters, more than its 1500 bytes need",
           "1 lost cluster (512 bytes) in 1 chain"};
     },
     {"/A.BIN", "/B.BIN", "/SUB/C.BIN"}},
};

void PrintTo(const Damage& damage, std::ostream* os) { *os << damage.name; }

// The lines of a check's or repair's standard output that report problems.
std::vector<std::string> findings_of(const RunResult& r) {
  std::vector<std::string> lines;
  for (const std::string& line : e2e::lines_of(r.out)) {
    if (line.find(": clean: ") == std::string::npos && line.find(" mended") == std::string::npos)
      lines.push_back(line);
  }
  return lines;
}

// What mtools reads of `path`; empty when it cannot.
std::string mcopy_out(const ToolImage& image, const std::string& path) {
  const RunResult r = e2e::run("MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null mcopy -n -i " +
                               image.target() + " " + quote("::" + path) + " -");
  return r.status == 0 ? r.out : "";
}

// Check, repair and check again on the image, each against fsck.fat: `expected` are the
// lines check must print (none for a clean volume).
void check_and_repair(const ToolImage& image, const std::vector<std::string>& expected) {
  const std::string img = quote(image.path().string());
  const auto fsck_before = image.fsck();
  const RunResult check = cardtool("check " + img);
  EXPECT_EQ(findings_of(check), expected) << check.out << check.err;
  EXPECT_EQ(check.status, expected.empty() ? 0 : 1) << check.err;
  // Through the SD driver and the card model, check sees the same.
  const RunResult through_card = cardtool("--through-card check " + img);
  EXPECT_EQ(through_card.status, check.status);
  EXPECT_EQ(through_card.out, check.out);
  // fsck.fat finds something exactly when check does.
  EXPECT_EQ(fsck_before.status, expected.empty() ? 0 : 1) << fsck_before.text;
  if (expected.empty()) {
    EXPECT_EQ(check.err, "");
  } else {
    EXPECT_EQ(
        e2e::lines_of(check.err),
        std::vector<std::string>{"cardtool: check: " + image.path().string() + ": " +
                                 n(static_cast<uint32_t>(expected.size())) +
                                 (expected.size() == 1 ? " problem" : " problems") + " found"});
  }

  const RunResult repair = cardtool("repair " + img);
  EXPECT_EQ(repair.status, 0) << repair.err;
  EXPECT_EQ(repair.err, "");
  EXPECT_EQ(findings_of(repair), expected) << repair.out;
  const auto fsck_after = image.fsck();
  EXPECT_EQ(fsck_after.status, 0) << fsck_after.text;
  EXPECT_EQ(fsck_after.findings(), std::vector<std::string>{}) << fsck_after.text;
  const RunResult again = cardtool("check " + img);
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(findings_of(again), std::vector<std::string>{});
}

class CardtoolCheck : public ::testing::TestWithParam<Damage> {};

TEST_P(CardtoolCheck, FindsWhatFsckFindsAndRepairLeavesNothingForIt) {
  test_support::ScratchDir dir;
  ToolImage image(dir, test_support::kSmall);
  image.mmd("/SUB");
  for (const auto& [path, bytes] : fixture_files()) image.put(path, bytes);

  Volume volume(image);
  const std::vector<std::string> expected = GetParam().apply(volume);
  volume.save(image.path());
  check_and_repair(image, expected);
  for (const std::string& path : GetParam().intact) {
    const auto& bytes = fixture_files().at(path);
    EXPECT_EQ(mcopy_out(image, path), std::string(bytes.begin(), bytes.end())) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Damages, CardtoolCheck, ::testing::ValuesIn(kDamages),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Power cut after a block write of the storage code's work on the card: whatever a cut
// leaves, check agrees with fsck.fat, and repair leaves a volume that fsck.fat accepts
// with every file that could be read before the repair reading the same after it.
struct CutScenario {
  const char* name;
  std::map<std::string, std::vector<uint8_t>> files;  // put by mcopy before
  std::function<void(test_support::CutRun&)> run;
};

const CutScenario kCutScenarios[] = {
    {"a_file_grows_across_clusters_unsynced",
     {{"/KEEP.TXT", pattern(900, 5)}},
     [](test_support::CutRun& r) {
       r.create("/GROW.BIN");
       r.append("/GROW.BIN", pattern(2600, 6));
       r.append("/KEEP.TXT", pattern(700, 7));
       r.sync();
     }},
    {"a_file_cut_short_and_another_removed",
     {{"/CUT.BIN", pattern(3000, 8)}, {"/GONE.BIN", pattern(2500, 9)}},
     [](test_support::CutRun& r) {
       r.resize("/CUT.BIN", 600);
       r.remove("/GONE.BIN");
       r.sync();
     }},
};

void PrintTo(const CutScenario& scenario, std::ostream* os) { *os << scenario.name; }

// Each file of the volume as mtools reads it.
std::map<std::string, std::string> contents(const ToolImage& image) {
  std::map<std::string, std::string> files;
  for (const std::string& path : image.mdir_paths()) {
    if (path.back() != '/') files[path] = mcopy_out(image, path);
  }
  return files;
}

class CardtoolCheckAfterPowerCuts : public ::testing::TestWithParam<CutScenario> {};

TEST_P(CardtoolCheckAfterPowerCuts, AgreesWithFsckAndRepairsWithoutLoss) {
  const CutScenario& scenario = GetParam();
  test_support::ScratchDir dir;
  ToolImage image(dir, test_support::kSmall);
  for (const auto& [path, bytes] : scenario.files) image.put(path, bytes);
  const std::vector<uint8_t> start = test_support::ImageDevice::load(image.path());

  uint64_t writes = 0;
  {
    test_support::CutRun clean(start, -1, std::nullopt, scenario.files);
    scenario.run(clean);
    clean.finish();
    writes = clean.storage().writes().size();
  }
  ASSERT_GT(writes, 0u);
  const std::string img = quote(image.path().string());
  uint64_t damaged = 0;
  for (const uint64_t cut : test_support::choose_cuts(writes, 12, 1)) {
    SCOPED_TRACE("power cut after block write " + n(static_cast<uint32_t>(cut)) + " of " +
                 n(static_cast<uint32_t>(writes)));
    {
      test_support::CutRun r(start, -1, cut, scenario.files);
      scenario.run(r);
      test_support::write_file(image.path(), r.storage().image());
    }
    const auto fsck_before = image.fsck();
    const RunResult check = cardtool("check " + img);
    EXPECT_EQ(check.status, fsck_before.status == 0 ? 0 : 1) << check.out << fsck_before.text;
    EXPECT_EQ(findings_of(check).empty(), check.status == 0) << check.out;
    if (check.status != 0) ++damaged;

    const auto readable = contents(image);
    const RunResult repair = cardtool("repair " + img);
    EXPECT_EQ(repair.status, 0) << repair.out << repair.err;
    EXPECT_EQ(findings_of(repair), findings_of(check));
    const auto fsck_after = image.fsck();
    EXPECT_EQ(fsck_after.status, 0) << fsck_after.text;
    EXPECT_EQ(fsck_after.findings(), std::vector<std::string>{}) << fsck_after.text;
    EXPECT_EQ(cardtool("check " + img).status, 0);
    EXPECT_EQ(contents(image), readable);
  }
  // The cuts must have left something to find, or the test shows nothing.
  EXPECT_GT(damaged, 0u);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, CardtoolCheckAfterPowerCuts, ::testing::ValuesIn(kCutScenarios),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace cardtool_check_test
