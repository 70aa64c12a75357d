// cardtool against the standard FAT tools on the same images: what one writes, the
// other reads back byte for byte, listings agree, and fsck.fat finds nothing after any
// change cardtool makes. Failures print one line, exit non-zero and change nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "card_slot.h"
#include "commands.h"
#include "e2e_support.h"

namespace {

using e2e::quote;
using e2e::RunResult;

constexpr uint64_t kClusterSize = 8192;

class CardtoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_.file("card.img");
    const RunResult r = cardtool("format " + quote(image_));
    ASSERT_EQ(r.status, 0) << r.err;
  }

  static RunResult cardtool(const std::string& args) {
    return e2e::run(std::string(CARDTOOL_PATH) + " " + args);
  }

  std::string mtools(const std::string& tool) const {
    return e2e::mtools(tool, image_, e2e::partition_offset());
  }

  std::string local(const std::string& name) const { return dir_.file(name); }

  // fsck.fat finds nothing (its output is read too: it exits 0 on bad long-name
  // checksums).
  void expect_clean_volume() const {
    const RunResult fsck = e2e::fsck_partition(image_, dir_.path());
    EXPECT_EQ(e2e::fsck_findings(fsck), std::vector<std::string>{}) << fsck.out << fsck.err;
  }

  // What mtools reads for `path` on the card.
  std::string mcopy_out(const std::string& path) const {
    const std::string out = local("mcopy.out");
    std::remove(out.c_str());
    const RunResult r = e2e::run(mtools("mcopy") + " " + quote("::" + path) + " " + quote(out));
    EXPECT_EQ(r.status, 0) << r.err;
    return e2e::read_file(out);
  }

  void mcopy_in(const std::string& bytes, const std::string& path) const {
    const std::string in = local("mcopy.in");
    e2e::write_file(in, bytes);
    const RunResult r = e2e::run(mtools("mcopy") + " " + quote(in) + " " + quote("::" + path));
    ASSERT_EQ(r.status, 0) << r.err;
  }

  void put(const std::string& bytes, const std::string& path) const {
    const std::string in = local("put.in");
    e2e::write_file(in, bytes);
    const RunResult r = cardtool("put " + quote(image_) + " " + quote(in) + " " + quote(path));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }

  // Names and sizes of a directory as cardtool ls prints them (directories -1).
  std::map<std::string, int64_t> ls(const std::string& path) const {
    const RunResult r = cardtool("ls " + quote(image_) + " " + quote(path));
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, int64_t> listing;
    for (const std::string& line : e2e::lines_of(r.out)) {
      EXPECT_GE(line.size(), 14u) << line;
      if (line.size() < 14) continue;
      listing[line.substr(13)] = line[0] == 'd' ? -1 : std::stoll(line.substr(2, 10));
    }
    return listing;
  }

  e2e::TempDir dir_;
  std::string image_;
};

TEST_F(CardtoolTest, FormatLaysTheFixedLayoutThatTheStandardToolsAccept) {
  const RunResult info = cardtool("info " + quote(image_));
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("capacity 536870912 bytes"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("partition 0: type 0x06, first sector 1024, 1002496 sectors"),
            std::string::npos)
      << info.out;
  EXPECT_NE(info.out.find("62622 clusters of 8192 bytes"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("root directory at 0xC0000, data at 0xC4000"), std::string::npos)
      << info.out;

  const RunResult df = cardtool("df " + quote(image_));
  ASSERT_EQ(df.status, 0) << df.err;
  EXPECT_NE(df.out.find("512999424            0    512999424"), std::string::npos) << df.out;

  const RunResult mdir = e2e::run(mtools("mdir") + " ::");
  EXPECT_EQ(mdir.status, 0) << mdir.err;
  EXPECT_TRUE(e2e::mdir_listing(mdir.out).empty()) << mdir.out;
  expect_clean_volume();
}

TEST_F(CardtoolTest, FilesPutByCardtoolReadBackIdenticallyWithMcopy) {
  // Sizes around block and cluster borders, and one file of many clusters.
  const struct {
    const char* path;
    size_t size;
  } cases[] = {
      {"/empty.dat", 0},
      {"/ONE.BIN", 1},
      {"/BlockLessOne.bin", 511},
      {"/block.bin", 512},
      {"/cluster.bin", 8192},
      {"/Cluster and one.bin", 8193},
      {"/three.bin", 3 * 8192 + 5},
      {"/A longer name here.dat", 200000},
      {"/Thirty-one characters long.name", 3},
  };
  uint32_t seed = 1;
  std::map<std::string, int64_t> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string bytes = e2e::random_bytes(c.size, seed++);
    put(bytes, c.path);
    EXPECT_EQ(mcopy_out(c.path), bytes);
    expect_clean_volume();
    expected[std::string(c.path).substr(1)] = static_cast<int64_t>(c.size);
  }
  EXPECT_EQ(ls("/"), expected);
  EXPECT_EQ(e2e::mdir_listing(e2e::run(mtools("mdir") + " ::").out), expected);
}

TEST_F(CardtoolTest, FilesCopiedInByMcopyReadBackIdenticallyWithGetAndCat) {
  ASSERT_EQ(e2e::run(mtools("mmd") + " ::/Logs").status, 0);
  const struct {
    const char* path;
    size_t size;
  } cases[] = {
      {"/README.TXT", 700},
      {"/Mixed Case Name.log", 9000},
      {"/Logs/DAY1.CSV", 20000},
      {"/Logs/Second day.csv", 1},
  };
  uint32_t seed = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string bytes = e2e::random_bytes(c.size, seed++);
    mcopy_in(bytes, c.path);
    const std::string out = local("get.out");
    const RunResult get = cardtool("get " + quote(image_) + " " + quote(c.path) + " " + quote(out));
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(e2e::read_file(out), bytes);
    const RunResult cat = cardtool("cat " + quote(image_) + " " + quote(c.path));
    ASSERT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(cat.out, bytes);
  }
  for (const char* dir : {"/", "/Logs"}) {
    SCOPED_TRACE(dir);
    const RunResult mdir = e2e::run(mtools("mdir") + " " + quote(std::string("::") + dir));
    ASSERT_EQ(mdir.status, 0) << mdir.err;
    EXPECT_EQ(ls(dir), e2e::mdir_listing(mdir.out));
  }
  // A file put into the sub-directory made by mmd.
  const std::string bytes = e2e::random_bytes(12345, 7);
  put(bytes, "/Logs/From cardtool.bin");
  EXPECT_EQ(mcopy_out("/Logs/From cardtool.bin"), bytes);
  expect_clean_volume();
}

TEST_F(CardtoolTest, ReplaceRemoveAndTruncateKeepTheVolumeClean) {
  const std::string first = e2e::random_bytes(20000, 11);
  put(first, "/data.bin");
  // Replacing with a shorter and then a longer content.
  const std::string shorter = e2e::random_bytes(3000, 12);
  put(shorter, "/data.bin");
  EXPECT_EQ(mcopy_out("/data.bin"), shorter);
  expect_clean_volume();
  const std::string longer = e2e::random_bytes(30000, 13);
  put(longer, "/data.bin");
  EXPECT_EQ(mcopy_out("/data.bin"), longer);
  EXPECT_EQ(ls("/").size(), 1u);
  expect_clean_volume();

  // Truncating: shorter keeps the start, longer reads zeros behind the old end.
  const struct { uint64_t size; } sizes[] = {{10000}, {10000 + 2 * kClusterSize + 3}, {0}, {100}};
  std::string expected = longer;
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.size);
    const RunResult r =
        cardtool("truncate " + quote(image_) + " /data.bin " + std::to_string(s.size));
    ASSERT_EQ(r.status, 0) << r.err;
    expected.resize(s.size, '\0');
    EXPECT_EQ(mcopy_out("/data.bin"), expected);
    expect_clean_volume();
  }

  const RunResult rm = cardtool("rm " + quote(image_) + " /data.bin");
  ASSERT_EQ(rm.status, 0) << rm.err;
  EXPECT_TRUE(ls("/").empty());
  EXPECT_NE(cardtool("df " + quote(image_)).out.find("512999424            0    512999424"),
            std::string::npos);
  expect_clean_volume();
}

TEST_F(CardtoolTest, FailuresPrintOneLineExitNonZeroAndChangeNothing) {
  ASSERT_EQ(e2e::run(mtools("mmd") + " ::/Dir").status, 0);
  put("hello", "/file.txt");
  const std::string some_local = local("local.bin");
  e2e::write_file(some_local, "content");
  const std::string before = local("before.img");
  ASSERT_EQ(e2e::run("cp --sparse=always " + quote(image_) + " " + quote(before)).status, 0);

  const std::string img = quote(image_);
  const struct {
    std::string args;
    std::string names;  // what the line must name: the operation and the path
  } cases[] = {
      {"ls " + img + " /missing", "ls: /missing:"},
      {"ls " + img + " /file.txt/x", "ls: /file.txt/x:"},
      {"cat " + img + " /Dir", "cat: /Dir: is a directory"},
      {"cat " + img + " /missing", "cat: /missing: no such file"},
      {"get " + img + " /missing " + quote(local("never")), "get: /missing:"},
      {"put " + img + " " + quote(some_local) + " /NoDir/x.bin", "put: /NoDir/x.bin:"},
      {"put " + img + " " + quote(local("absent")) + " /x.bin", "put: "},
      {"put " + img + " " + quote(some_local) + " /Dir", "put: /Dir: is a directory"},
      {"put " + img + " " + quote(some_local) + " " + quote("/" + std::string(32, 'n')),
       "put: /nnn"},
      {"put " + img + " " + quote(some_local) + " " + quote("/a:b"), "put: /a:b:"},
      {"rm " + img + " /missing", "rm: /missing:"},
      {"rm " + img + " /Dir", "rm: /Dir: is a directory"},
      {"rm " + img + " /", "rm: /: cannot remove the root directory"},
      {"truncate " + img + " /missing 10", "truncate: /missing:"},
      {"truncate " + img + " /file.txt 12Q", "truncate: /file.txt: bad size"},
      {"truncate " + img + " /file.txt 600M", "truncate: /file.txt: not enough space"},
      {"ls --partition 1 " + img, "ls: " + image_ + ": no partition 1"},
      {"ls --partition -1 " + img, "ls: " + image_ + ": no FAT16 volume"},
      {"info " + quote(local("absent.img")), "info: "},
      {"format " + img + " --size 1M", "format: " + image_ + ": image exists with another size"},
      {"format " + quote(local("small.img")) + " --size 64M", "is smaller than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const RunResult r = cardtool(c.args);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    const auto lines = e2e::lines_of(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0].rfind("cardtool: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.names), std::string::npos) << lines[0];
  }
  EXPECT_EQ(e2e::run("cmp -s " + quote(image_) + " " + quote(before)).status, 0)
      << "the image changed";
  EXPECT_FALSE(std::filesystem::exists(local("never")));
  EXPECT_FALSE(std::filesystem::exists(local("small.img")));
}

TEST_F(CardtoolTest, HelpListsTheSubcommands) {
  const RunResult r = cardtool("--help");
  EXPECT_EQ(r.status, 0);
  for (const char* sub :
       {"format", "info", "ls", "cat", "put", "get", "rm", "truncate", "df", "--partition"}) {
    EXPECT_NE(r.out.find(sub), std::string::npos) << sub;
  }
}

// A small whole-card volume made by mkfs.fat, reached with --partition -1.
class WholeCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_.file("small.img");
    // 4,400 clusters of 512 bytes: FAT16, about 2.2 MB.
    const RunResult r =
        e2e::run("mkfs.fat -C -F 16 -s 1 -S 512 " + quote(image_) + " 2304 >/dev/null");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static RunResult cardtool(const std::string& args) {
    return e2e::run(std::string(CARDTOOL_PATH) + " " + args);
  }

  e2e::TempDir dir_;
  std::string image_;
};

TEST_F(WholeCardTest, PutFitsOrFailsBeforeWritingAnything) {
  const std::string fits = e2e::random_bytes(100000, 21);
  e2e::write_file(dir_.file("fits.bin"), fits);
  RunResult r = cardtool("--partition -1 put " + quote(image_) + " " +
                         quote(dir_.file("fits.bin")) + " /Fits.bin");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = dir_.file("fits.out");
  ASSERT_EQ(e2e::run(e2e::mtools("mcopy", image_, 0) + " ::/Fits.bin " + quote(out)).status, 0);
  EXPECT_EQ(e2e::read_file(out), fits);

  const std::string before = dir_.file("before.img");
  ASSERT_EQ(e2e::run("cp " + quote(image_) + " " + quote(before)).status, 0);
  e2e::write_file(dir_.file("big.bin"), e2e::random_bytes(3 << 20, 22));
  r = cardtool("put --partition -1 " + quote(image_) + " " + quote(dir_.file("big.bin")) +
               " /Big.bin");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("put: /Big.bin: not enough space"), std::string::npos) << r.err;
  EXPECT_EQ(e2e::run("cmp -s " + quote(image_) + " " + quote(before)).status, 0)
      << "the image changed";
  const RunResult fsck = e2e::fsck_volume(image_, 0, 4608, dir_.path());
  EXPECT_EQ(fsck.status, 0) << fsck.out;
  EXPECT_EQ(e2e::fsck_findings(fsck), std::vector<std::string>{}) << fsck.out;
}

// A put whose data cannot reach the card after its entry was created takes the entry
// and its clusters away again.
TEST(CardtoolPutFailure, AWriteErrorAfterCreationLeavesNoEntry) {
  e2e::TempDir dir;
  const std::string image = dir.file("card.img");
  cardtool::Options options{image, 0, /*through_card=*/true};
  ASSERT_EQ(cardtool::cmd_format(options, ""), 0);
  const std::string data = dir.file("data.bin");
  e2e::write_file(data, e2e::random_bytes(5 * kClusterSize, 31));

  // The file's clusters start with cluster 2 at 0xC4000; the first block of its second
  // cluster is refused once. The driver keeps a refused block in its cache and tries it
  // again on the next eviction: by then the fault has passed, as a passing glitch would.
  cardtool::CardSlot::on_insert = [](sim::Board& board) {
    board.card.set_faults({.write_faults = {{0xC4000 + kClusterSize, sim::SdWriteFault::kReject}}});
    sim::SdCard& card = board.card;
    board.bus.add_observer([&card](const sim::BusAccess&) {
      const auto& n = card.counters();
      // Two block writes begun but not stored: the refused one and its retry.
      if (n.commands[24] - n.blocks_written >= 2) card.clear_faults();
    });
  };
  testing::internal::CaptureStderr();
  const int status = cardtool::cmd_put(options, data, "/victim.bin");
  const std::string err = testing::internal::GetCapturedStderr();
  cardtool::CardSlot::on_insert = nullptr;
  EXPECT_NE(status, 0);
  EXPECT_NE(err.find("put: /victim.bin: write failed"), std::string::npos) << err;

  const RunResult mdir = e2e::run(e2e::mtools("mdir", image, e2e::partition_offset()) + " ::");
  EXPECT_TRUE(e2e::mdir_listing(mdir.out).empty()) << mdir.out;
  const RunResult fsck = e2e::fsck_partition(image, dir.path());
  EXPECT_EQ(e2e::fsck_findings(fsck), std::vector<std::string>{}) << fsck.out;
}

}  // namespace
