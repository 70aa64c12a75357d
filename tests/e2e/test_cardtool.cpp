// cardtool against the standard FAT tools on the same images: what one writes, the
// other reads back byte for byte, listings agree, and fsck.fat finds nothing after any
// change cardtool makes. Failures print one line, exit non-zero and change nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "block_device.h"
#include "card_slot.h"
#include "commands.h"
#include "e2e_support.h"
#include "image_file.h"
#include "mount.h"
#include "storage/disk_codec.h"

namespace {

using e2e::quote;
using e2e::RunResult;

using e2e::kClusterSize;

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

  test_support::ScratchDir dir_;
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
  // Repeated and trailing slashes name the same directory, for mdir as for cardtool.
  for (const char* dir : {"/", "/Logs", "//Logs//", "Logs/"}) {
    SCOPED_TRACE(dir);
    const RunResult mdir = e2e::run(mtools("mdir") + " " + quote(std::string("::") + dir));
    ASSERT_EQ(mdir.status, 0) << mdir.err;
    EXPECT_EQ(ls(dir), e2e::mdir_listing(mdir.out));
  }
  const RunResult cat = cardtool("cat " + quote(image_) + " //Logs//DAY1.CSV");
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(cat.out.size(), 20000u);
  // A file put into the sub-directory made by mmd.
  const std::string bytes = e2e::random_bytes(12345, 7);
  put(bytes, "/Logs/From cardtool.bin");
  EXPECT_EQ(mcopy_out("/Logs/From cardtool.bin"), bytes);
  expect_clean_volume();
}

// put replaces the file whose whole name equals the given one, letters compared without
// regard to case, and no other: names that agree in their first 31 characters (what a
// listing keeps) and names far longer than that.
TEST_F(CardtoolTest, PutReplacesTheFileOfTheWholeNameInAnyCase) {
  const std::string p31(31, 'p');
  const std::string neighbour = "/" + p31 + "-first.txt";
  mcopy_in("the neighbour", neighbour);
  const struct {
    std::string mtools_name;  // the file as mcopy made it
    std::string given;        // the name put is given
  } cases[] = {
      {"/" + p31 + "-second.txt", "/" + p31 + "-second.txt"},
      {"/lower.txt", "/LOWER.TXT"},
      {"/Mixed.Case.Name", "/mIXED.cASE.nAME"},
      {"/" + std::string(200, 'L') + ".log", "/" + std::string(200, 'l') + ".LOG"},
  };
  std::map<std::string, int64_t> expected{{neighbour.substr(1), 13}};
  uint32_t seed = 90;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    mcopy_in(e2e::random_bytes(100, seed++), c.mtools_name);
    const std::string bytes = e2e::random_bytes(9000, seed++);
    put(bytes, c.given);
    EXPECT_EQ(mcopy_out(c.mtools_name), bytes);
    const RunResult cat = cardtool("cat " + quote(image_) + " " + quote(c.given));
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_TRUE(cat.out == bytes);
    expected[c.mtools_name.substr(1)] = 9000;
  }
  EXPECT_EQ(mcopy_out(neighbour), "the neighbour");
  EXPECT_EQ(e2e::mdir_listing(e2e::run(mtools("mdir") + " ::").out), expected);
  expect_clean_volume();
}

// A full root directory: put says so, and nothing changes.
TEST_F(CardtoolTest, PutIntoAFullDirectorySaysItIsFull) {
  // The root directory of the layout holds 512 slots: 512 short names fill it.
  const std::string many = local("many");
  ASSERT_EQ(mkdir(many.c_str(), 0755), 0);
  for (int i = 0; i < 512; ++i) e2e::write_file(many + "/F" + std::to_string(i) + ".TXT", "x");
  ASSERT_EQ(e2e::run(mtools("mcopy") + " " + quote(many) + "/* ::/").status, 0);
  ASSERT_EQ(e2e::mdir_listing(e2e::run(mtools("mdir") + " ::").out).size(), 512u);
  const std::string before = local("before.img");
  ASSERT_EQ(e2e::run("cp --sparse=always " + quote(image_) + " " + quote(before)).status, 0);
  e2e::write_file(local("one"), "one");
  const RunResult r = cardtool("put " + quote(image_) + " " + quote(local("one")) + " /NEW.TXT");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(e2e::lines_of(r.err), std::vector<std::string>{"cardtool: put: /NEW.TXT: cannot create "
                                                           "the entry: the directory is full"});
  EXPECT_EQ(e2e::run("cmp -s " + quote(image_) + " " + quote(before)).status, 0)
      << "the image changed";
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

  // The exit statuses the README gives: a command that fails, a command line that
  // cardtool cannot run.
  constexpr int kFailed = 1;
  constexpr int kUsage = 2;
  const std::string img = quote(image_);
  const struct {
    std::string args;
    std::string names;  // what the line must name: the operation and the path
    int status;
  } cases[] = {
      {"ls " + img + " /missing", "ls: /missing:", kFailed},
      {"ls " + img + " /file.txt/x", "ls: /file.txt/x:", kFailed},
      {"cat " + img + " /Dir", "cat: /Dir: is a directory", kFailed},
      {"cat " + img + " /missing", "cat: /missing: no such file", kFailed},
      {"get " + img + " /missing " + quote(local("never")), "get: /missing:", kFailed},
      {"put " + img + " " + quote(some_local) + " /NoDir/x.bin", "put: /NoDir/x.bin:", kFailed},
      {"put " + img + " " + quote(local("absent")) + " /x.bin", "put: ", kFailed},
      {"put " + img + " " + quote(some_local) + " /Dir", "put: /Dir: is a directory", kFailed},
      {"put " + img + " " + quote(some_local) + " " + quote("/" + std::string(256, 'n')),
       "put: /nnn", kFailed},
      {"put " + img + " " + quote(some_local) + " " + quote("/a:b"), "put: /a:b:", kFailed},
      {"rm " + img + " /missing", "rm: /missing:", kFailed},
      {"rm " + img + " /Dir", "rm: /Dir: is a directory", kFailed},
      {"rm " + img + " /", "rm: /: cannot remove the root directory", kFailed},
      {"truncate " + img + " /missing 10", "truncate: /missing:", kFailed},
      {"truncate " + img + " /file.txt 12Q", "SIZE: bad size 12Q", kUsage},
      {"truncate " + img + " /file.txt 600M", "truncate: /file.txt: not enough space", kFailed},
      {"ls --partition 1 " + img, "ls: " + image_ + ": no partition 1", kFailed},
      {"ls --partition -1 " + img, "ls: " + image_ + ": no FAT16 volume", kFailed},
      {"info " + quote(local("absent.img")), "info: ", kFailed},
      {"format " + img + " --size 1M", "format: " + image_ + ": image exists with another size",
       kFailed},
      {"format " + quote(local("small.img")) + " --size 64M", "is smaller than", kFailed},
      // Command lines cardtool cannot run: one line as well, not CLI11's two, and a
      // status of their own.
      {"--partition 7 ls " + img, "--partition", kUsage},
      {"lss " + img, "unknown command lss", kUsage},
      {"", "subcommand is required", kUsage},
      {"ls", "IMAGE is required", kUsage},
      {"--bogus ls " + img, "--bogus", kUsage},
      {"--partition x ls " + img, "--partition", kUsage},
      {"ls " + img + " / --partition", "--partition", kUsage},
      {"cat " + img + " /file.txt surplus", "surplus", kUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const RunResult r = cardtool(c.args);
    EXPECT_EQ(r.status, c.status);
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

// The help text as CLI11 lays it out: a section title on a line of its own ("Options:",
// "Subcommands:"), then one line per item that starts with two spaces and the item's
// name; wrapped descriptions are indented further.
std::map<std::string, std::set<std::string>> help_sections(const std::string& help) {
  std::map<std::string, std::set<std::string>> sections;
  std::string section;
  for (const std::string& line : e2e::lines_of(help)) {
    if (!line.empty() && line[0] != ' ') {
      section = line;
    } else if (line.size() > 2 && line.compare(0, 2, "  ") == 0 && line[2] != ' ') {
      const std::string names = line.substr(2, line.find(' ', 2) - 2);  // "-h,--help"
      std::istringstream split(names);
      for (std::string name; std::getline(split, name, ',');) sections[section].insert(name);
    }
  }
  return sections;
}

TEST_F(CardtoolTest, HelpListsEveryCommandAndOptionByName) {
  const RunResult r = cardtool("--help");
  EXPECT_EQ(r.status, 0);
  const auto sections = help_sections(r.out);
  ASSERT_EQ(sections.count("Subcommands:"), 1u) << r.out;
  EXPECT_EQ(sections.at("Subcommands:"),
            (std::set<std::string>{"format", "info", "ls", "cat", "put", "get", "rm", "truncate",
                                   "df", "check", "repair"}))
      << r.out;
  ASSERT_EQ(sections.count("Options:"), 1u) << r.out;
  for (const char* option : {"--help", "--partition", "--through-card", "--stats", "--wait"})
    EXPECT_EQ(sections.at("Options:").count(option), 1u) << option << "\n" << r.out;
}

// Every occurrence of `from` in `text` replaced by `to`.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The same commands on two copies of one image, one reached through the file and one
// through the SD driver and the card model: each step ends the same way with the same
// output, and the two images stay byte for byte the same.
TEST_F(CardtoolTest, TheFileAndTheCardPathGiveTheSameResultsAndImages) {
  ASSERT_EQ(e2e::run(mtools("mmd") + " ::/Logs").status, 0);
  mcopy_in(e2e::random_bytes(3000, 40), "/From mtools.bin");
  const std::string card_image = local("through-card.img");
  ASSERT_EQ(e2e::run("cp --sparse=always " + quote(image_) + " " + quote(card_image)).status, 0);
  const struct {
    const char* name;
    size_t size;
  } locals[] = {{"small", 5}, {"cluster", kClusterSize}, {"mid", 20000}, {"big", 100001}};
  uint32_t seed = 41;
  for (const auto& l : locals) e2e::write_file(local(l.name), e2e::random_bytes(l.size, seed++));

  const struct {
    std::string args;  // IMG stands for the image, LOCAL/ for the scratch directory
    bool succeeds;
  } steps[] = {
      {"put IMG LOCAL/small /hello.txt", true},
      {"put IMG LOCAL/big " + quote("/Logs/A big file.bin"), true},
      {"put IMG LOCAL/mid /Logs/mid.bin", true},
      {"put IMG LOCAL/cluster /cluster.bin", true},
      {"ls IMG /", true},
      {"ls IMG /Logs", true},
      {"cat IMG " + quote("/Logs/A big file.bin"), true},
      {"cat IMG " + quote("/From mtools.bin"), true},
      {"put IMG LOCAL/mid /hello.txt", true},                          // replaced by a longer one
      {"put IMG LOCAL/small " + quote("/Logs/A big file.bin"), true},  // and by a shorter one
      {"truncate IMG /Logs/mid.bin 50000", true},
      {"truncate IMG /Logs/mid.bin 10", true},
      {"truncate IMG /cluster.bin 0", true},
      {"rm IMG " + quote("/From mtools.bin"), true},
      {"put IMG LOCAL/big /Logs/again.bin", true},  // into the clusters just released
      {"put IMG LOCAL/small /lower.txt", true},
      {"put IMG LOCAL/cluster /LOWER.TXT", true},  // the same file
      {"put IMG LOCAL/mid " + quote("/Logs/" + std::string(40, 'n') + " one"), true},
      {"put IMG LOCAL/small " + quote("/Logs/" + std::string(40, 'n') + " two"), true},
      {"rm IMG " + quote("/Logs/" + std::string(40, 'n') + " ONE"), true},
      {"ls IMG //Logs//", true},
      {"rm IMG /Logs/mid.bin", true},
      {"rm IMG /missing", false},
      {"put IMG LOCAL/small /Logs", false},
      {"truncate IMG /hello.txt 600M", false},
      {"cat IMG /Logs/again.bin", true},
      {"df IMG", true},
      {"info IMG", true},
      {"check IMG", true},
      {"repair IMG", true},
  };
  const std::string scratch = dir_.path() + "/";
  for (const auto& step : steps) {
    SCOPED_TRACE(step.args);
    const std::string args = replace_all(step.args, "LOCAL/", scratch);
    // Both runs stamp the same time, so that their images can be compared.
    const std::string at_one_time = "SOURCE_DATE_EPOCH=1700000000 " + std::string(CARDTOOL_PATH);
    const RunResult file = e2e::run(at_one_time + " " + replace_all(args, "IMG", quote(image_)));
    const RunResult card =
        e2e::run(at_one_time + " --through-card " + replace_all(args, "IMG", quote(card_image)));
    EXPECT_EQ(file.status == 0, step.succeeds) << file.err;
    EXPECT_EQ(card.status, file.status);
    EXPECT_EQ(replace_all(card.out, card_image, "IMG"), replace_all(file.out, image_, "IMG"));
    EXPECT_EQ(replace_all(card.err, card_image, "IMG"), replace_all(file.err, image_, "IMG"));
    // Everything these steps write lies in the volume's first clusters; the whole
    // images are compared at the end.
    ASSERT_EQ(e2e::run("cmp -n 16M " + quote(image_) + " " + quote(card_image)).status, 0)
        << "the images differ";
  }
  EXPECT_EQ(e2e::run("cmp " + quote(image_) + " " + quote(card_image)).status, 0)
      << "the images differ";
  expect_clean_volume();
}

// Writes `value` little-endian at byte `offset` of the file at `path`.
void poke_le32(const std::string& path, uint64_t offset, uint32_t value) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  for (int i = 0; i < 4; ++i) f.put(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A partition table entry shorter than the volume in it: every command says so, and
// info shows both sizes.
TEST_F(CardtoolTest, APartitionShorterThanItsVolumeIsWarnedAbout) {
  const std::string bytes = e2e::random_bytes(30000, 50);
  put(bytes, "/inside.bin");
  constexpr uint32_t kShortSectors = 200'000;
  poke_le32(image_, disk::mbr::kTableOffset + disk::mbr::kSectorCount, kShortSectors);
  const std::string warning = "cardtool: warning: " + image_ +
                              ": the volume (513277952 bytes) is larger than its partition "
                              "(102400000 bytes)";

  const RunResult info = cardtool("info " + quote(image_));
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("partition 0: type 0x06, first sector 1024, 200000 sectors "
                          "(102400000 bytes)"),
            std::string::npos)
      << info.out;
  EXPECT_NE(info.out.find("volume: FAT16, 513277952 bytes"), std::string::npos) << info.out;
  EXPECT_EQ(e2e::lines_of(info.err), std::vector<std::string>{warning});

  const RunResult cat = cardtool("cat " + quote(image_) + " /inside.bin");
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(cat.out, bytes);
  EXPECT_EQ(e2e::lines_of(cat.err), std::vector<std::string>{warning});
}

// mtools keeps the volume label as an entry of the root directory: cardtool shows it as
// the label, never as a file, and no file command takes it for one.
TEST_F(CardtoolTest, TheVolumeLabelIsListedAsTheLabelAndIsNoFile) {
  ASSERT_EQ(e2e::run(mtools("mlabel") + " ::TESTFAT16").status, 0);
  put("content", "/file.txt");
  const RunResult ls = cardtool("ls " + quote(image_) + " /");
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(e2e::lines_of(ls.out),
            (std::vector<std::string>{"v          0 TESTFAT16", "-          7 file.txt"}));
  const std::string before = local("before.img");
  ASSERT_EQ(e2e::run("cp --sparse=always " + quote(image_) + " " + quote(before)).status, 0);
  e2e::write_file(local("data"), "data");
  // The label's slot decodes as the short name TESTFAT1.6.
  for (const std::string& args :
       {"cat " + quote(image_) + " /TESTFAT1.6",
        "put " + quote(image_) + " " + quote(local("data")) + " /TESTFAT1.6",
        "rm " + quote(image_) + " /TESTFAT1.6", "truncate " + quote(image_) + " /TESTFAT1.6 100"}) {
    SCOPED_TRACE(args);
    const RunResult r = cardtool(args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("/TESTFAT1.6: is the volume label"), std::string::npos) << r.err;
  }
  EXPECT_EQ(e2e::run("cmp -s " + quote(image_) + " " + quote(before)).status, 0)
      << "the image changed";
  const RunResult mdir = e2e::run(mtools("mdir") + " ::");
  EXPECT_NE(mdir.out.find("Volume in drive : is TESTFAT16"), std::string::npos) << mdir.out;
}

// Counters of one "card: N SPI bytes, R blocks read, W blocks written" line and the
// "card: commands CMDi n ..." line that follows it.
struct CardCounters {
  uint64_t spi_bytes = 0, blocks_read = 0, blocks_written = 0;
  std::map<int, uint64_t> commands;
};

CardCounters parse_card_stats(const std::string& err) {
  CardCounters n;
  for (const std::string& line : e2e::lines_of(err)) {
    unsigned long long spi = 0, read = 0, written = 0;
    if (std::sscanf(line.c_str(), "card: %llu SPI bytes, %llu blocks read, %llu blocks written",
                    &spi, &read, &written) == 3) {
      n = CardCounters{spi, read, written, {}};
    } else if (line.rfind("card: commands", 0) == 0) {
      std::istringstream words(line.substr(14));
      std::string name;
      uint64_t count = 0;
      while (words >> name >> count) n.commands[std::stoi(name.substr(3))] = count;
    }
  }
  return n;
}

TEST_F(CardtoolTest, StatsOnTheCardPathShowTheCardModelsCounters) {
  const std::string bytes = e2e::random_bytes(100000, 60);
  e2e::write_file(local("data"), bytes);
  const uint64_t data_blocks = (bytes.size() + 511) / 512;

  RunResult r = cardtool("--through-card --stats put " + quote(image_) + " " +
                         quote(local("data")) + " /data.bin");
  ASSERT_EQ(r.status, 0) << r.err;
  CardCounters n = parse_card_stats(r.err);
  EXPECT_GE(n.blocks_written, data_blocks) << r.err;
  EXPECT_EQ(n.commands[24], n.blocks_written) << r.err;
  EXPECT_EQ(n.commands[17], n.blocks_read) << r.err;
  EXPECT_GE(n.spi_bytes, 512 * (n.blocks_read + n.blocks_written)) << r.err;

  r = cardtool("--through-card --stats cat " + quote(image_) + " /data.bin");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, bytes);
  n = parse_card_stats(r.err);
  EXPECT_GE(n.blocks_read, data_blocks) << r.err;
  EXPECT_EQ(n.blocks_written, 0u) << r.err;
  EXPECT_EQ(n.commands[17], n.blocks_read) << r.err;
  EXPECT_EQ(n.commands.count(24), 0u) << r.err;
  EXPECT_GE(n.spi_bytes, 512 * n.blocks_read) << r.err;

  // On the file path there is no card: the counters are the image file's.
  r = cardtool("--stats cat " + quote(image_) + " /data.bin");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("card:"), std::string::npos) << r.err;
  unsigned long long reads = 0, read_bytes = 0, writes = 1;
  ASSERT_EQ(std::sscanf(r.err.c_str(), "image: %llu reads of %llu bytes, %llu writes", &reads,
                        &read_bytes, &writes),
            3)
      << r.err;
  EXPECT_GE(read_bytes, bytes.size());
  EXPECT_EQ(writes, 0u);
}

// Commands that only read work on an image the user may not write; those that change
// it fail in one line and leave it as it was.
TEST_F(CardtoolTest, AnImageTheUserCannotWriteIsReadAndLeftAlone) {
  const std::string bytes = e2e::random_bytes(20000, 70);
  put(bytes, "/data.bin");
  ASSERT_EQ(chmod(image_.c_str(), 0444), 0);
  // Root may write any file: the commands then run as nobody, from a copy of cardtool
  // that nobody can reach (the build tree may lie where nobody cannot).
  std::string as_user = std::string(CARDTOOL_PATH) + " ";
  if (geteuid() == 0) {
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    const std::string tool = local("cardtool");
    std::filesystem::copy_file(CARDTOOL_PATH, tool);
    as_user = "setpriv --reuid=65534 --regid=65534 --clear-groups " + quote(tool) + " ";
    const RunResult probe = e2e::run(as_user + "--help");
    ASSERT_EQ(probe.status, 0) << "cardtool does not run as nobody: " << probe.err;
    // The permission bits must be what stops a write: nobody cannot open it for writing.
    const std::string append = "sh -c " + quote(": >>" + quote(image_));
    ASSERT_NE(e2e::run("setpriv --reuid=65534 --regid=65534 --clear-groups " + append).status, 0);
  }
  const std::string out_dir = local("out");
  ASSERT_EQ(mkdir(out_dir.c_str(), 0777), 0);
  ASSERT_EQ(chmod(out_dir.c_str(), 0777), 0);
  const std::string img = quote(image_);
  for (const std::string& args :
       {"ls " + img + " /", "cat " + img + " /data.bin",
        "get " + img + " /data.bin " + quote(out_dir + "/copy"), "df " + img, "info " + img}) {
    for (const char* path : {"", "--through-card "}) {
      const std::string line = std::string(path) + args;
      SCOPED_TRACE(line);
      const RunResult r = e2e::run(as_user + line);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
    }
  }
  EXPECT_EQ(e2e::read_file(out_dir + "/copy"), bytes);
  EXPECT_EQ(e2e::run(as_user + "cat " + img + " /data.bin").out, bytes);

  const std::string before = local("before.img");
  ASSERT_EQ(e2e::run("cp " + img + " " + quote(before)).status, 0);
  e2e::write_file(local("data"), "data");
  for (const std::string& args : {"put " + img + " " + quote(local("data")) + " /new.txt",
                                  "rm " + img + " /data.bin", "truncate " + img + " /data.bin 0"}) {
    SCOPED_TRACE(args);
    const RunResult r = e2e::run(as_user + args);
    EXPECT_NE(r.status, 0);
    const auto lines = e2e::lines_of(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find("Permission denied"), std::string::npos) << lines[0];
  }
  EXPECT_EQ(e2e::run("cmp -s " + img + " " + quote(before)).status, 0) << "the image changed";
}

// Writers run together on one image take turns: each waits for the other's lock, every
// one succeeds, and every file arrives whole; readers run between them.
TEST_F(CardtoolTest, WritersRunTogetherTakeTurnsAndLoseNothing) {
  constexpr int kRounds = 16;
  const std::string first = e2e::random_bytes(150000, 90);
  const std::string second = e2e::random_bytes(70000, 91);
  e2e::write_file(local("first"), first);
  e2e::write_file(local("second"), second);
  const std::string tool = quote(CARDTOOL_PATH);
  const std::string img = quote(image_);
  // A round: both puts and a listing started together, each printing its name and exit
  // status when it ends.
  auto round = [&](const std::string& n) {
    auto job = [&](const std::string& name, const std::string& args) {
      return "(" + tool + " " + args + "; echo " + name + "-" + n + " $?) & ";
    };
    return job("put-first", "put " + img + " " + quote(local("first")) + " /first" + n + ".bin") +
           job("put-second",
               "put " + img + " " + quote(local("second")) + " /second" + n + ".bin") +
           job("ls", "ls " + img + " / >/dev/null") + "wait\n";
  };
  std::string script;
  for (int i = 0; i < kRounds; ++i) script += round(std::to_string(i));
  const RunResult r = e2e::run(script);
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> ended;
  for (const std::string& line : e2e::lines_of(r.out)) {
    EXPECT_EQ(line.substr(line.size() - 2), " 0") << line << "\n" << r.err;
    ended.insert(line.substr(0, line.size() - 2));
  }
  EXPECT_EQ(ended.size(), 3u * kRounds) << r.out;
  EXPECT_EQ(r.err, "");

  std::map<std::string, int64_t> expected;
  for (int i = 0; i < kRounds; ++i) {
    const std::string n = std::to_string(i);
    expected["first" + n + ".bin"] = static_cast<int64_t>(first.size());
    expected["second" + n + ".bin"] = static_cast<int64_t>(second.size());
    EXPECT_TRUE(mcopy_out("/first" + n + ".bin") == first) << n;
    EXPECT_TRUE(mcopy_out("/second" + n + ".bin") == second) << n;
  }
  EXPECT_EQ(e2e::mdir_listing(e2e::run(mtools("mdir") + " ::").out), expected);
  expect_clean_volume();
}

// While another program holds the image, a command waits up to --wait seconds and then
// fails in one line, changing nothing: a writer while anyone holds it, a reader while a
// writer does. When the other program lets go in time, the command goes ahead.
TEST_F(CardtoolTest, ALockedImageIsWaitedForThenRefusedInOneLine) {
  put("hello", "/file.txt");
  e2e::write_file(local("data"), "data");
  const std::string img = quote(image_);
  const std::string before = local("before.img");
  ASSERT_EQ(e2e::run("cp --sparse=always " + img + " " + quote(before)).status, 0);

  const std::string writers[] = {"put " + img + " " + quote(local("data")) + " /new.txt",
                                 "rm " + img + " /file.txt", "truncate " + img + " /file.txt 0",
                                 "repair " + img, "format " + img};
  const std::string readers[] = {"ls " + img, "cat " + img + " /file.txt", "df " + img,
                                 "info " + img, "check " + img};
  const int fd = open(image_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto refused = [&](const std::string& args, const std::string& why) {
    SCOPED_TRACE(args);
    const RunResult r = cardtool(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string command = args.substr(args.find(' ', args.find(' ') + 1) + 1);
    EXPECT_EQ(e2e::lines_of(r.err),
              std::vector<std::string>{"cardtool: " + command.substr(0, command.find(' ')) + ": " +
                                       image_ + ": " + why});
  };
  // What a writer and a reader are told while the image is held against them.
  const std::string busy =
      "card image " + image_ + " is in use by another program (a boardsim run, ";
  const std::string held_for_writer = busy + "or a cardtool command that reads or writes it)";
  const std::string held_for_reader = busy + "or a cardtool command that writes it)";
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  for (const std::string& args : writers) refused("--wait 0 " + args, held_for_writer);
  for (const std::string& args : readers) refused("--wait 0 " + args, held_for_reader);
  refused("--wait 1 " + writers[0], held_for_writer);

  ASSERT_EQ(flock(fd, LOCK_SH), 0);
  for (const std::string& args : writers) refused("--wait 0 " + args, held_for_writer);
  for (const std::string& args : readers) {
    SCOPED_TRACE(args);
    const RunResult r = cardtool("--wait 0 " + args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(e2e::run("cmp -s " + img + " " + quote(before)).status, 0) << "the image changed";

  // Let go while a writer waits: it goes ahead.
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  std::thread release([fd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    flock(fd, LOCK_UN);
  });
  const RunResult r = cardtool("--wait 20 " + writers[0]);
  release.join();
  close(fd);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mcopy_out("/new.txt"), "data");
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

  test_support::ScratchDir dir_;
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

// Guards of put and truncate: a put of exactly the free space fits and one byte more
// does not, for a new file and for one that replaces a file (whose clusters count as
// free); a size truncate cannot read is refused. A refusal changes nothing.
TEST_F(WholeCardTest, PutOfTheFreeSpaceFitsAndOneByteMoreLeavesTheOldFile) {
  const std::string old_bytes = e2e::random_bytes(3000, 23);
  e2e::write_file(dir_.file("old.bin"), old_bytes);
  ASSERT_EQ(cardtool("--partition -1 put " + quote(image_) + " " + quote(dir_.file("old.bin")) +
                     " /OLD.BIN")
                .status,
            0);
  const RunResult df = cardtool("--partition -1 df " + quote(image_));
  ASSERT_EQ(df.status, 0) << df.err;
  unsigned long long size = 0, used = 0, free_bytes = 0;
  ASSERT_EQ(
      std::sscanf(e2e::lines_of(df.out).at(1).c_str(), "%llu %llu %llu", &size, &used, &free_bytes),
      3)
      << df.out;
  const uint64_t old_clusters_bytes = (old_bytes.size() + 511) / 512 * 512;
  const std::string base = dir_.file("base.img");
  ASSERT_EQ(e2e::run("cp " + quote(image_) + " " + quote(base)).status, 0);

  const struct {
    const char* path;
    uint64_t size;
    bool fits;
  } cases[] = {
      {"/NEW.BIN", free_bytes, true},
      {"/NEW.BIN", free_bytes + 1, false},
      {"/OLD.BIN", free_bytes + old_clusters_bytes, true},
      {"/OLD.BIN", free_bytes + old_clusters_bytes + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " of " + std::to_string(c.size) + " bytes");
    ASSERT_EQ(e2e::run("cp " + quote(base) + " " + quote(image_)).status, 0);
    const std::string bytes = e2e::random_bytes(c.size, 24);
    e2e::write_file(dir_.file("in.bin"), bytes);
    const RunResult r = cardtool("--partition -1 put " + quote(image_) + " " +
                                 quote(dir_.file("in.bin")) + " " + c.path);
    const std::string out = dir_.file("out.bin");
    std::remove(out.c_str());
    if (c.fits) {
      EXPECT_EQ(r.status, 0) << r.err;
      ASSERT_EQ(
          e2e::run(e2e::mtools("mcopy", image_, 0) + " ::" + c.path + " " + quote(out)).status, 0);
      EXPECT_TRUE(e2e::read_file(out) == bytes);
      EXPECT_NE(cardtool("--partition -1 df " + quote(image_)).out.find(" 0  100%"),
                std::string::npos);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(e2e::lines_of(r.err).size(), 1u) << r.err;
      EXPECT_NE(r.err.find(std::string("put: ") + c.path + ": not enough space"), std::string::npos)
          << r.err;
      EXPECT_EQ(e2e::run("cmp -s " + quote(image_) + " " + quote(base)).status, 0)
          << "the image changed";
      ASSERT_EQ(e2e::run(e2e::mtools("mcopy", image_, 0) + " ::/OLD.BIN " + quote(out)).status, 0);
      EXPECT_EQ(e2e::read_file(out), old_bytes);
    }
    const RunResult fsck = e2e::fsck_volume(image_, 0, 4608, dir_.path());
    EXPECT_EQ(e2e::fsck_findings(fsck), std::vector<std::string>{}) << fsck.out;
  }
}

TEST_F(WholeCardTest, TruncateRefusesSizesItCannotRead) {
  e2e::write_file(dir_.file("file.bin"), e2e::random_bytes(2000, 25));
  ASSERT_EQ(cardtool("--partition -1 put " + quote(image_) + " " + quote(dir_.file("file.bin")) +
                     " /FILE.BIN")
                .status,
            0);
  const std::string before = dir_.file("before.img");
  ASSERT_EQ(e2e::run("cp " + quote(image_) + " " + quote(before)).status, 0);
  for (const char* size : {"1kb", "1k0", "12kk", "7ki", "k", "", "-1", "+1", " 1", "1 ", "1.5k",
                           "0x10", "1e3", "99999999999999999999", "18446744073709551616"}) {
    SCOPED_TRACE(std::string("size '") + size + "'");
    const RunResult r =
        cardtool("--partition -1 truncate " + quote(image_) + " /FILE.BIN " + quote(size));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(
        e2e::lines_of(r.err),
        std::vector<std::string>{std::string("cardtool: SIZE: bad size ") + size +
                                 ": bytes, or a number with K, M or G (see cardtool --help)"});
    EXPECT_EQ(e2e::run("cmp -s " + quote(image_) + " " + quote(before)).status, 0)
        << "the image changed";
  }
}

// Volumes that are not the FAT16 the storage code reads are refused saying what they are.
TEST(CardtoolOtherVolumes, AreRefusedSayingWhatTheyAre) {
  test_support::ScratchDir dir;
  const struct {
    const char* mkfs;  // options and size in KiB for mkfs.fat -C
    const char* found;
    bool counted;  // the line gives the count of clusters and FAT16's range
  } cases[] = {
      {"-F 12 2000", "FAT12 (", true},
      {"-F 32 -s 1 40000", "FAT32 (", true},
      // FAT32 with a cluster count in FAT16's range: the boot sector tells.
      {"-F 32 -s 8 40000", "FAT32 (its boot sector gives no 16-bit FAT size)", false},
      {"-F 16 -s 128 -S 512 300000", "clusters of 65536 bytes (at most 32768)", false},
      {"-F 16 -s 16 -S 4096 300000", "clusters of 65536 bytes (at most 32768)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mkfs);
    const std::string image = dir.file("other.img");
    std::remove(image.c_str());
    // mkfs.fat takes the size last, after the image.
    const std::string args(c.mkfs);
    const size_t size_at = args.rfind(' ');
    ASSERT_EQ(e2e::run("mkfs.fat -C " + args.substr(0, size_at) + " " + quote(image) +
                       args.substr(size_at) + " >/dev/null 2>&1")
                  .status,
              0);
    const RunResult r = e2e::run(std::string(CARDTOOL_PATH) + " --partition -1 ls " + quote(image));
    EXPECT_EQ(r.status, 1);
    const auto lines = e2e::lines_of(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0].rfind("cardtool: ls: " + image + ": no FAT16 volume: " + c.found, 0), 0u)
        << lines[0];
    if (c.counted) {
      EXPECT_NE(lines[0].find(" clusters; FAT16 has 4085 to 65524)"), std::string::npos)
          << lines[0];
    }
  }
}

// The image file under both paths holds writes back and caches reads: against a plain
// copy in memory, with writes that overlap, continue, straddle and rewrite held bytes
// and reads between them, every read and the file in the end give the copy's bytes.
TEST(CardtoolImageFile, HeldWritesAndCachedReadsAgreeWithAPlainCopy) {
  test_support::ScratchDir dir;
  const std::string path = dir.file("image.bin");
  constexpr size_t kSize = 3 * 1024 * 1024 + 512;  // not a whole number of windows
  std::string model = e2e::random_bytes(kSize, 80);
  e2e::write_file(path, model);
  std::string error;
  auto image = cardtool::ImageFile::open(path, cardtool::ImageFile::Access::kReadWrite, error);
  ASSERT_NE(image, nullptr) << error;
  ASSERT_EQ(image->size(), kSize);

  std::mt19937 gen(81);
  auto below = [&gen](size_t n) { return static_cast<size_t>(gen() % n); };
  uint64_t last_end = 0;
  for (int step = 0; step < 20000; ++step) {
    // Short pieces like FAT entries and slots, and long ones like clusters; often right
    // behind, right before or over the previous write.
    const size_t length = below(4) == 0 ? 1 + below(65535) : 1 + below(40);
    size_t offset = 0;
    switch (below(4)) {
      case 0:
        offset = static_cast<size_t>(last_end);
        break;
      case 1:
        offset = last_end > length ? static_cast<size_t>(last_end) - length : 0;
        break;
      default:
        offset = below(kSize);
    }
    offset = std::min(offset, kSize - 1);
    const size_t inside = std::min(length, kSize - offset);
    if (below(3) == 0) {
      std::string got(inside, '\0');
      ASSERT_TRUE(image->read(offset, reinterpret_cast<uint8_t*>(got.data()), inside));
      ASSERT_EQ(got, model.substr(offset, inside)) << "read at " << offset << " step " << step;
      // A view of the cache sees the same bytes; one inside a block is always there.
      const uint8_t* view = image->view(offset, inside);
      const bool in_one_block = offset / 512 == (offset + inside - 1) / 512;
      if (in_one_block) {
        ASSERT_NE(view, nullptr) << "view at " << offset << " step " << step;
      }
      if (view != nullptr) {
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(view), inside), got)
            << "view at " << offset << " step " << step;
      }
      continue;
    }
    const std::string bytes = e2e::random_bytes(length, static_cast<uint32_t>(step));
    const bool written =
        image->write(offset, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    // Past the end of the image: the part before it is written, and the write fails.
    ASSERT_EQ(written, inside == length) << "write at " << offset << " step " << step;
    model.replace(offset, inside, bytes, 0, inside);
    last_end = offset + inside;
  }
  uint8_t byte = 0;
  EXPECT_FALSE(image->read(kSize, &byte, 1));
  EXPECT_FALSE(image->read(kSize - 1, &byte, 2));
  ASSERT_TRUE(image->flush());
  EXPECT_EQ(image->write_error(), "");
  EXPECT_TRUE(e2e::read_file(path) == model) << "the file differs from the copy";
}

// A put whose data cannot reach the card after its entry was created takes the entry
// and its clusters away again.
TEST(CardtoolPutFailure, AWriteErrorAfterCreationLeavesNoEntry) {
  test_support::ScratchDir dir;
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

// The host's local date as mdir shows it.
std::string local_date_now() {
  std::tm local{};
  const std::time_t t = std::time(nullptr);
  std::ostringstream text;
  text << std::put_time(localtime_r(&t, &local), "%Y-%m-%d");
  return text.str();
}

TEST_F(CardtoolTest, Utf8NamesWorkInEveryCommandAndFilesCarryTheHostsDate) {
  const std::string before = local_date_now();
  const std::string names[] = {"日本語.txt", "naïve résumé.doc", "emoji 😀.txt"};
  std::map<std::string, int64_t> expected;
  for (size_t i = 0; i < std::size(names); ++i) {
    put(std::string(100 + i, static_cast<char>('a' + i)), "/" + names[i]);
    expected[names[i]] = static_cast<int64_t>(100 + i);
  }
  mcopy_in("from the tools", "/Ελληνικά.txt");
  expected["Ελληνικά.txt"] = 14;
  const std::string after = local_date_now();
  EXPECT_EQ(ls("/"), expected);
  for (size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(names[i]);
    const RunResult cat = cardtool("cat " + quote(image_) + " " + quote("/" + names[i]));
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(cat.out, std::string(100 + i, static_cast<char>('a' + i)));
  }
  const std::string got = local("got.txt");
  const RunResult get = cardtool("get " + quote(image_) + " /Ελληνικά.txt " + quote(got));
  ASSERT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(e2e::read_file(got), "from the tools");
  EXPECT_EQ(mcopy_out("/naïve résumé.doc"), std::string(101, 'b'));

  // mdir shows the names as given, dated with the host's local date of the put.
  const RunResult mdir = e2e::run(mtools("mdir") + " ::");
  for (const std::string& name : {names[0], names[1]}) {
    SCOPED_TRACE(name);
    const size_t at = mdir.out.find(name);
    ASSERT_NE(at, std::string::npos) << mdir.out;
    const std::string line =
        mdir.out.substr(mdir.out.rfind('\n', at) + 1, at - mdir.out.rfind('\n', at));
    EXPECT_TRUE(line.find(before) != std::string::npos || line.find(after) != std::string::npos)
        << line;
  }
  // A time given in SOURCE_DATE_EPOCH (UTC) is the date of what a run writes.
  const std::string in = local("dated.in");
  e2e::write_file(in, "dated");
  ASSERT_EQ(e2e::run("SOURCE_DATE_EPOCH=1700000000 " + std::string(CARDTOOL_PATH) + " put " +
                     quote(image_) + " " + quote(in) + " /dated.txt")
                .status,
            0);
  EXPECT_NE(e2e::run(mtools("mdir") + " ::/dated.txt").out.find("2023-11-14  22:13"),
            std::string::npos);
  const RunResult rm = cardtool("rm " + quote(image_) + " " + quote("/emoji 😀.txt"));
  EXPECT_EQ(rm.status, 0) << rm.err;
  expected.erase("emoji 😀.txt");
  expected["dated.txt"] = 5;
  EXPECT_EQ(ls("/"), expected);
  expect_clean_volume();
}

// Two images open in one process, each behind its own FileDevice and volume: a file
// read from one and written to the other arrives whole, and the first image is
// untouched. The devices must not share state (each call reaches its own image).
TEST_F(CardtoolTest, TwoImagesOpenAtOnceCopyAFileBetweenThem) {
  const std::string target_path = local("target.img");
  const RunResult format = cardtool("format " + quote(target_path));
  ASSERT_EQ(format.status, 0) << format.err;
  const std::string content = e2e::random_bytes(3 * kClusterSize + 123, 28);
  const std::string source_file = dir_.write("source.bin", content);
  ASSERT_EQ(cardtool("put " + quote(image_) + " " + quote(source_file) + " /DATA.BIN").status, 0);
  const std::string source_before = e2e::read_file(image_);

  std::string error;
  auto source_image =
      cardtool::ImageFile::open(image_, cardtool::ImageFile::Access::kReadWrite, error);
  ASSERT_NE(source_image, nullptr) << error;
  auto target_image =
      cardtool::ImageFile::open(target_path, cardtool::ImageFile::Access::kReadWrite, error);
  ASSERT_NE(target_image, nullptr) << error;
  cardtool::FileDevice source_device(*source_image);
  cardtool::FileDevice target_device(*target_image);
  cardtool::Mount source;
  cardtool::Mount target;
  ASSERT_TRUE(source.open(source_device, 0, error)) << error;
  ASSERT_TRUE(target.open(target_device, 0, error)) << error;

  fat16_dir_entry_struct entry;
  ASSERT_EQ(fat16_get_dir_entry_of_path(source.fs(), "/DATA.BIN", &entry), 1);
  fat16_file_struct* in = fat16_open_file(source.fs(), &entry);
  ASSERT_NE(in, nullptr);
  fat16_dir_entry_struct root_entry;
  ASSERT_EQ(fat16_get_dir_entry_of_path(target.fs(), "/", &root_entry), 1);
  fat16_dir_struct* root = fat16_open_dir(target.fs(), &root_entry);
  ASSERT_NE(root, nullptr);
  fat16_dir_entry_struct copy_entry;
  ASSERT_EQ(fat16_create_file(root, "COPY.BIN", &copy_entry), 1);
  fat16_file_struct* out = fat16_open_file(target.fs(), &copy_entry);
  ASSERT_NE(out, nullptr);
  uint8_t buffer[700];  // not a divisor of the cluster size: pieces straddle clusters
  int16_t got = 0;
  size_t copied_bytes = 0;
  while (copied_bytes <= content.size() && (got = fat16_read_file(in, buffer, sizeof buffer)) > 0) {
    ASSERT_EQ(fat16_write_file(out, buffer, static_cast<uint16_t>(got)), got);
    copied_bytes += static_cast<size_t>(got);
  }
  EXPECT_EQ(got, 0);
  EXPECT_EQ(copied_bytes, content.size());
  fat16_close_file(out);
  fat16_close_dir(root);
  fat16_close_file(in);
  ASSERT_TRUE(target.close(error)) << error;
  ASSERT_TRUE(source.close(error)) << error;
  source_image.reset();
  target_image.reset();

  EXPECT_TRUE(e2e::read_file(image_) == source_before) << "the source image changed";
  const std::string copied = local("copied.bin");
  const RunResult get = cardtool("get " + quote(target_path) + " /COPY.BIN " + quote(copied));
  ASSERT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(e2e::read_file(copied), content);
  const RunResult fsck = e2e::fsck_partition(target_path, dir_.path());
  EXPECT_EQ(e2e::fsck_findings(fsck), std::vector<std::string>{}) << fsck.out << fsck.err;
}

}  // namespace
