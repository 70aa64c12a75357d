// FAT16 directory reading: short and long names as decoded, groups of every length and
// place, orphaned long-name pieces, large root directories, handles and path lookup.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "storage/fat16.h"
#include "storage/fat16_internal.h"
#include "support/fat_image.h"
#include "support/image_device.h"

namespace {

using test_support::BootSector;
using test_support::ImageDevice;
using test_support::make_fat16_image;
using test_support::MountedVolume;

using Slot = test_support::DirSlot;
using test_support::lfn_slots;
using test_support::named;
using test_support::short_slot;
using test_support::wide;

// A volume of 512-byte clusters; directories are written slot by slot.
class Directories : public ::testing::Test {
 protected:
  // The image is as long as the boot sector says, so a derived fixture only has to pass a
  // different geometry. The ull suffix makes the multiplication 64 bits wide.
  explicit Directories(BootSector boot = BootSector{})
      : device_(make_fat16_image(boot, boot.sector_count * 512ull)), volume_(-1) {}

  fat16_fs_struct* fs() { return volume_.fs; }
  uint32_t root_slot(uint32_t i) const { return volume_.fs->header.root_dir_offset + 32 * i; }
  // Data clusters are numbered from 2, so cluster 10 begins 8 * 512 = 4096 bytes behind
  // cluster_zero_offset. A cluster holds 16 slots; an index of 16 or more lands in the next
  // cluster on the device, whatever the FAT says.
  uint32_t cluster_slot(uint16_t cluster, uint32_t i) const {
    return volume_.fs->header.cluster_zero_offset + (cluster - 2u) * 512 + 32 * i;
  }
  // Changes the image bytes directly, behind the back of the mounted volume, so a test can build
  // directories that the file system itself would not write.
  void put(uint32_t offset, const Slot& slot) {
    test_support::put_slot(device_.bytes(), offset, slot);
  }
  // Writes slots one after the other from `offset`, crossing into `next_cluster` at the
  // end of a cluster when given.
  uint32_t put_all(uint32_t offset, const std::vector<Slot>& slots) {
    // The offset just grows by 32 per slot and the FAT is not consulted. A group that spills over
    // a cluster end is only right if the chain's clusters lie side by side; otherwise the caller
    // places the pieces itself. Returns the offset behind the last slot, ready for the next call.
    for (const auto& s : slots) {
      put(offset, s);
      offset += 32;
    }
    return offset;
  }
  void link(uint16_t n, uint16_t v) {
    test_support::set_fat(device_.bytes(), volume_.fs->header, n, v);
  }
  // Reads through a handle until the end is reported. The limit of 10000 entries turns a directory
  // that never ends into a failed comparison instead of a hang. If opening fails, the loop is
  // skipped and the result is empty; closing a null handle is allowed.
  std::vector<fat16_dir_entry_struct> list(const fat16_dir_entry_struct& dir) {
    fat16_dir_struct* dd = fat16_open_dir(fs(), &dir);
    EXPECT_NE(dd, nullptr);
    std::vector<fat16_dir_entry_struct> out;
    fat16_dir_entry_struct e;
    while (dd != nullptr && out.size() < 10000 && fat16_read_dir(dd, &e)) out.push_back(e);
    fat16_close_dir(dd);
    return out;
  }
  std::vector<fat16_dir_entry_struct> list_root() {
    fat16_dir_entry_struct root;
    EXPECT_EQ(fat16_get_dir_entry_of_path(fs(), "/", &root), 1);
    return list(root);
  }
  // A handmade entry with only what opening a directory needs: the directory attribute 0x10 and
  // the first cluster. Cluster 0 stands for the root directory, which has no chain.
  fat16_dir_entry_struct dir_at(uint16_t cluster) {
    fat16_dir_entry_struct d{};
    d.attributes = 0x10;
    d.cluster = cluster;
    return d;
  }

  ImageDevice device_;
  MountedVolume volume_;
};

TEST_F(Directories, ShortNamesReadAsStored) {
  struct Case {
    const char* name11;
    uint8_t attributes;
    const char* decoded;
  };
  // Names are stored as eight plus three characters padded with spaces, without a dot. A dot
  // appears only if there is an extension, and in a volume label too: ABCDEFGHIJK reads as
  // ABCDEFGH.IJK. The base ends at its first space, so "AB CD" reads as AB. Lower case stays as
  // stored.
  const Case cases[] = {
      {"MYCARD     ", 0x08, "MYCARD"},     {"ABCDEFGHIJK", 0x08, "ABCDEFGH.IJK"},
      {"README  TXT", 0x20, "README.TXT"}, {"MAKEFILE   ", 0x20, "MAKEFILE"},
      {"AB CD   TXT", 0x20, "AB.TXT"},     {"readme  txt", 0x01, "readme.txt"},
      {"SUBDIR     ", 0x10, "SUBDIR"},
  };
  uint32_t slot = 0;
  for (const auto& c : cases) {
    // Cluster and size differ from slot to slot, 8 and 1000 for the first, 9 and 2000 for the
    // second, so fields taken from a neighbouring slot are noticed.
    put(root_slot(slot),
        short_slot(c.name11, c.attributes, static_cast<uint16_t>(slot + 8), (slot + 1) * 1000));
    ++slot;
  }
  const auto listed = list_root();
  ASSERT_EQ(listed.size(), std::size(cases));
  for (size_t i = 0; i < listed.size(); ++i) {
    EXPECT_STREQ(listed[i].long_name, cases[i].decoded);
    EXPECT_EQ(listed[i].attributes, cases[i].attributes);
    EXPECT_EQ(listed[i].cluster, i + 8);
    EXPECT_EQ(listed[i].file_size, (i + 1) * 1000);
    EXPECT_EQ(listed[i].entry_offset, root_slot(static_cast<uint32_t>(i)));
  }
}

TEST_F(Directories, LongNamesKeepTheirFirst31Characters) {
  const std::string alphabet =
      "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-_"
      "abcdefghijklmnopqrstuvwxyz0123456789";
  // A long-name piece holds 13 characters, so the lengths sit on and around multiples of 13 and
  // around the limit of 31 kept characters. The longest, 100, needs eight pieces.
  const size_t lengths[] = {1, 12, 13, 14, 26, 27, 30, 31, 32, 40, 78, 79, 100};
  for (uint16_t dir_cluster : {uint16_t{0}, uint16_t{10}}) {
    SCOPED_TRACE(dir_cluster == 0 ? "root directory" : "sub-directory of 5 clusters");
    uint32_t offset = dir_cluster == 0 ? root_slot(0) : cluster_slot(10, 0);
    if (dir_cluster != 0) {
      // Clusters 10 to 14 are adjacent and linked in order, so put_all can write straight through
      // them. At 13 characters a piece the groups and the last entry take 58 slots, which reach
      // into the fourth cluster and make several groups cross a boundary.
      for (uint16_t c = 10; c < 14; ++c) link(c, c + 1);
      link(14, 0xFFFF);
    }
    for (size_t length : lengths) {
      // The length doubles as the file size. Names of 31 characters and more all list alike, so
      // only the size tells which entry was read.
      auto slots = named(wide(alphabet.substr(0, length)),
                         short_slot("LONG~1  TXT", 0x20, 0, static_cast<uint32_t>(length)));
      offset = put_all(offset, slots);
    }
    put(offset, short_slot("LAST    TXT", 0x20));
    const auto listed = list(dir_at(dir_cluster));
    ASSERT_EQ(listed.size(), std::size(lengths) + 1);
    for (size_t i = 0; i < std::size(lengths); ++i) {
      EXPECT_EQ(std::string(listed[i].long_name),
                alphabet.substr(0, std::min<size_t>(lengths[i], 31)));
      EXPECT_EQ(listed[i].file_size, lengths[i]);
    }
    EXPECT_STREQ(listed.back().long_name, "LAST.TXT");
  }
}

TEST_F(Directories, NamesOutsideAsciiReadAsUtf8AndAnswerToEveryForm) {
  // Holds 32 characters, despite its name, and each takes two UTF-16 units. The UTF-8 twin stops
  // at 31 characters of four bytes, 124 bytes in all. A limit that counted units or bytes would
  // cut the name much earlier.
  std::u16string emoji31;
  std::string emoji31_utf8;
  for (int i = 0; i < 32; ++i) {
    emoji31 += u"\U0001F600";
    if (i < 31) emoji31_utf8 += "\U0001F600";
  }
  struct Case {
    std::u16string stored;
    const char* alias;
    std::string listed;
    std::vector<std::string> found_by;  // besides the listed name and the alias
  };
  const Case cases[] = {
      {u"\u0141od\u017A", "LODZ       ", "\u0141od\u017A", {}},
      {u"\u65E5\u672C\u8A9E.txt", "___~1   TXT", "\u65E5\u672C\u8A9E.txt", {"___~1.txt"}},
      {u"na\u00EFve r\u00E9sum\u00E9.doc",
       "NA_VER~1DOC",
       "na\u00EFve r\u00E9sum\u00E9.doc",
       {"NA\u00CFVE R\u00C9SUM\u00C9.DOC"}},
      {u"emoji \U0001F600.txt", "EMOJI_~1TXT", "emoji \U0001F600.txt", {"EMOJI \U0001F600.TXT"}},
      // Half of a surrogate pair encodes no character.
      {u"lone \xD800.txt", "LONE_~1 TXT", "lone \uFFFD.txt", {}},
      // 32 characters of two units each: the first 31 are kept whole.
      {emoji31, "_~1        ", emoji31_utf8, {}},
  };
  uint32_t offset = root_slot(0);
  for (const auto& c : cases) offset = put_all(offset, named(c.stored, short_slot(c.alias, 0x20)));
  const auto listed = list_root();
  ASSERT_EQ(listed.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.listed);
    EXPECT_EQ(std::string(listed[i].long_name), c.listed);
    // Turns the padded eleven characters into the form a user types: "NA_VER~1DOC" becomes
    // NA_VER~1.DOC, and LODZ, with a blank extension, gets no dot.
    std::string alias(c.alias, 8);
    alias.erase(alias.find_last_not_of(' ') + 1);
    if (c.alias[8] != ' ') alias += "." + std::string(c.alias + 8, 3);
    std::vector<std::string> names = c.found_by;
    names.push_back(alias);
    // Two listed names do not lead back to their entry: one has a replacement character where the
    // stored name has half a pair, the other is cut short. These entries are looked up by alias
    // here.
    if (c.stored.find(u'\xD800') == std::u16string::npos && c.stored != emoji31)
      names.push_back(c.listed);
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      fat16_dir_entry_struct e;
      ASSERT_EQ(fat16_get_dir_entry_of_path(fs(), name.c_str(), &e), 1);
      EXPECT_EQ(e.entry_offset, listed[i].entry_offset);
    }
  }
  // The whole name finds the entry that keeps only its first 31 characters.
  std::string emoji32_utf8 = emoji31_utf8 + "\U0001F600";
  fat16_dir_entry_struct e;
  // Lookup compares with the whole stored name, not the shortened one: all 32 characters match and
  // the 31 that a listing shows do not.
  EXPECT_EQ(fat16_get_dir_entry_of_path(fs(), emoji32_utf8.c_str(), &e), 1);
  EXPECT_EQ(fat16_get_dir_entry_of_path(fs(), emoji31_utf8.c_str(), &e), 0);
  // Bytes that are no UTF-8 name no long name.
  EXPECT_EQ(fat16_get_dir_entry_of_path(fs(), "\xC5od\xC5", &e), 0);
}

TEST_F(Directories, FreeSlotsAndOrphanPiecesHideNoEntry) {
  put(root_slot(0), short_slot("FIRST   TXT", 0x20));
  // slot 1 never used, slot 2 deleted
  put(root_slot(2), short_slot("\xE5OST    TXT", 0x20));
  // Neither the zero first byte in slot 1 nor the deleted mark 0xE5 in slot 2 may end the listing;
  // reading goes on to the last slot of the directory.
  put(root_slot(3), short_slot("SECOND  TXT", 0x20));
  // A piece left behind by a deleted group, then a free slot.
  put(root_slot(4), lfn_slots(u"orphan")[0]);
  // Slot 5 stays empty. The orphan's name must not stick to this entry across the gap.
  put(root_slot(6), short_slot("THIRD   TXT", 0x20));
  // Pieces without the piece that carries the last mark.
  auto tail = lfn_slots(u"a name of three pieces, forty");
  // Pieces are stored last part first, so tail[0] carries the last mark and is left out. What
  // remains is no complete group, and FOURTH has to appear under its short name.
  put(root_slot(7), tail[1]);
  put(root_slot(8), tail[2]);
  put(root_slot(9), short_slot("FOURTH  TXT", 0x20));
  // A group without its short entry at the end of the directory.
  put(root_slot(511), lfn_slots(u"dangling")[0]);
  const auto listed = list_root();
  std::vector<std::string> names;
  names.reserve(listed.size());
  for (const auto& e : listed) names.emplace_back(e.long_name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"FIRST.TXT", "SECOND.TXT", "THIRD.TXT", "FOURTH.TXT"}));

  // An index past the end leaves the entry alone.
  fat16_dir_entry_struct untouched;
  // A fixed pattern makes any write visible, even one that stores zeros.
  std::memset(&untouched, 0x5A, sizeof untouched);
  const fat16_dir_entry_struct before = untouched;
  // The index counts entries, not slots. Four entries were found, at indexes 0 to 3, so 4 is the
  // first one past the end.
  EXPECT_EQ(fat16_read_root_dir_entry(fs(), 4, &untouched), 0);
  // Every byte, padding included: nothing of the record may have been written.
  // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison)
  EXPECT_EQ(std::memcmp(&untouched, &before, sizeof before), 0);
}

TEST_F(Directories, GroupSplitAcrossClustersIsReadAndDeletedAlongTheChain) {
  // Chain 10 -> 20: cluster 11, adjacent to 10 on the device, belongs to another file.
  link(10, 20);
  link(20, 0xFFFF);
  link(11, 0xFFFF);
  put(cluster_slot(10, 0), short_slot(".          ", 0x10, 10));
  put(cluster_slot(10, 1), short_slot("..         ", 0x10, 0));
  // The two dot entries and 13 fillers take slots 0 to 14. Slot 15, the last of the cluster, gets
  // the first piece, and the other two pieces and the short entry continue in cluster 20.
  for (uint32_t i = 2; i < 15; ++i) put(cluster_slot(10, i), short_slot("FILLER  BIN", 0x20));
  auto slots = named(wide("split across two clusters.txt"),
                     short_slot("SPLITA~1TXT", 0x20, 30, 5));  // 3 pieces
  put(cluster_slot(10, 15), slots[0]);
  put_all(cluster_slot(20, 0), {slots[1], slots[2], slots[3]});
  put(cluster_slot(20, 4), short_slot("AFTER   TXT", 0x20));
  // Code that went on to the next bytes of the device instead of the next cluster of the chain
  // would end up here, so the contents are compared after the deletion.
  const std::vector<uint8_t> cluster11(device_.bytes().begin() + cluster_slot(11, 0),
                                       device_.bytes().begin() + cluster_slot(12, 0));

  auto listed = list(dir_at(10));
  // Two dot entries, 13 fillers, the split file and AFTER make 17.
  ASSERT_EQ(listed.size(), 17u);
  EXPECT_STREQ(listed[15].long_name, "split across two clusters.txt");
  // An entry with a long name is located by its first piece, not by its short entry; that is where
  // deletion has to start marking slots.
  EXPECT_EQ(listed[15].entry_offset, cluster_slot(10, 15));
  EXPECT_EQ(listed[15].cluster, 30);
  EXPECT_STREQ(listed[16].long_name, "AFTER.TXT");

  // The file's own cluster needs a proper end mark, or releasing its chain would not succeed and
  // the deletion could not report 1.
  link(30, 0xFFFF);
  EXPECT_EQ(fat16_delete_file(fs(), &listed[15]), 1);
  EXPECT_EQ(device_.bytes()[cluster_slot(10, 15)], 0xE5);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(device_.bytes()[cluster_slot(20, i)], 0xE5) << i;
  // Slot 3 was never used and must stay zero: marking stops with the short entry in slot 2.
  EXPECT_EQ(device_.bytes()[cluster_slot(20, 3)], 0);
  EXPECT_EQ(device_.bytes()[cluster_slot(20, 4)], 'A');
  EXPECT_TRUE(std::equal(cluster11.begin(), cluster11.end(),
                         device_.bytes().begin() + cluster_slot(11, 0)));
  listed = list(dir_at(10));
  ASSERT_EQ(listed.size(), 16u);
  EXPECT_STREQ(listed[15].long_name, "AFTER.TXT");
}

TEST_F(Directories, LoopingSubDirectoryChainEnds) {
  link(10, 11);
  link(11, 10);
  put(cluster_slot(10, 0), short_slot("ONLY    TXT", 0x20));
  const auto listed = list(dir_at(10));
  // The chain returns to cluster 10, but its entry is listed once, so the reader must recognise
  // the loop rather than go round again.
  ASSERT_EQ(listed.size(), 1u);
  fat16_dir_entry_struct e;
  EXPECT_EQ(fat16_read_sub_dir_entry(fs(), 1, &listed[0] /* not a directory */, &e), 0);
  const fat16_dir_entry_struct dir = dir_at(10);
  // Only index 0 exists. A search for a later index runs through the whole chain and still has to
  // end.
  EXPECT_EQ(fat16_read_sub_dir_entry(fs(), 5, &dir, &e), 0);
}

class LargeRoot : public Directories {
 protected:
  static BootSector boot() {
    BootSector b;
    b.max_root_entries = 4096;  // 256 sectors
    // One boot sector, 34 sectors for two FATs of 17, the root directory and 4100 data clusters.
    // 4096 entries of 32 bytes fill 256 sectors. The cluster count has to stay above 4084, below
    // which a volume counts as FAT12.
    b.sector_count = 1 + 34 + 256 + 4100;
    return b;
  }
  LargeRoot() : Directories(boot()) {}
};

TEST_F(LargeRoot, EntriesBeyondSlot2047AreFound) {
  put(root_slot(0), short_slot("FIRST   TXT", 0x20));
  // Slot 2048 starts 65536 bytes into the directory, the first offset that no longer fits in 16
  // bits; slot 3000 is at 96000.
  put(root_slot(3000), short_slot("FAR     TXT", 0x20));
  put(root_slot(4095), short_slot("LAST    TXT", 0x20));
  const auto listed = list_root();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_STREQ(listed[1].long_name, "FAR.TXT");
  EXPECT_EQ(listed[2].entry_offset, root_slot(4095));
}

// 100 root entries fill 6.25 sectors; the rest of the seventh sector is not the root
// directory's, and other systems never look at it.
class PartialSectorRoot : public Directories {
 protected:
  static BootSector boot() {
    BootSector b;
    b.max_root_entries = 100;
    // 100 entries take 3200 bytes, rounded up to seven sectors, so the data area starts behind the
    // unused rest of the seventh.
    b.sector_count = 1 + 34 + 7 + 4100;
    return b;
  }
  PartialSectorRoot() : Directories(boot()) {}
};

TEST_F(PartialSectorRoot, FillerBehindTheLastRootEntryIsNeitherReadNorWritten) {
  for (uint32_t i = 0; i < 100; ++i) put(root_slot(i), short_slot("USED    BIN", 0x20));
  // The seventh sector holds slots 96 to 111. Slot 105 is therefore read along with the last real
  // entries and has to be ignored.
  put(root_slot(105), short_slot("GHOST   TXT", 0x20));
  EXPECT_EQ(list_root().size(), 100u);
  fat16_dir_entry_struct e;
  EXPECT_EQ(fat16_get_dir_entry_of_path(fs(), "GHOST.TXT", &e), 0);

  const auto before = device_.bytes();
  fat16_dir_entry_struct root;
  ASSERT_EQ(fat16_get_dir_entry_of_path(fs(), "/", &root), 1);
  fat16_dir_struct* dd = fat16_open_dir(fs(), &root);
  // All 100 entries are taken. Slots 100 to 104 look free but lie behind the end, so creation has
  // to fail, and the comparison with the copy shows that it wrote nothing at all.
  EXPECT_EQ(fat16_create_file(dd, "new.txt", &e), 0);
  fat16_close_dir(dd);
  EXPECT_EQ(device_.bytes(), before);
}

class Paths : public Directories {
 protected:
  // The root gets docs, a.txt, the longest name and README.TXT, in that order. Sizes 1 and 2 tell
  // a.txt and README.TXT apart, and docs holds its own a.txt, so a path can lead to either.
  Paths() {
    auto docs = named(u"docs", short_slot("DOCS       ", 0x10, 10));
    auto a = named(u"a.txt", short_slot("A       TXT", 0x20, 0, 1));
    auto longest = named(wide(kLongest), short_slot("THIRTY~1TXT", 0x20));
    uint32_t at = put_all(root_slot(0), docs);
    at = put_all(at, a);
    at = put_all(at, longest);
    put(at, short_slot("README  TXT", 0x20, 0, 2));
    link(10, 0xFFFF);
    put(cluster_slot(10, 0), short_slot(".          ", 0x10, 10));
    // Cluster 0 in a ".." entry means that the parent is the root directory.
    put(cluster_slot(10, 1), short_slot("..         ", 0x10, 0));
    put_all(cluster_slot(10, 2), a);
  }
  // Exactly 31 characters, the longest name a listing shows whole.
  static constexpr const char* kLongest = "thirty-one characters long name";
};

TEST_F(Paths, LookupTable) {
  struct Case {
    std::string path;
    bool found;
    const char* name;  // of the entry found
    uint16_t cluster;
  };
  const std::string long_component = std::string(kLongest) + " and then some more";
  // The root has no slot of its own and comes back with an empty name and cluster 0. A path ending
  // in ".." yields the ".." entry itself, not the parent's. The component of 31 + 230 = 261
  // characters and the one of 300 exceed the 255 that a long name can have, and are not found
  // rather than cut to fit.
  const Case cases[] = {
      {"/", true, "", 0},
      {"", false, nullptr, 0},
      {"docs", true, "docs", 10},
      {"/docs", true, "docs", 10},
      {"docs/a.txt", true, "a.txt", 0},
      {"/docs/a.txt", true, "a.txt", 0},
      {"//docs", true, "docs", 10},  // repeated slashes count as one
      {"//docs//a.txt", true, "a.txt", 0},
      {"///", true, "", 0},
      {"docs/", true, "docs", 10},  // a trailing slash names a directory
      {"a.txt/", false, nullptr, 0},
      {"a.txt/b", false, nullptr, 0},
      {"readme.txt", true, "README.TXT", 0},  // case does not matter
      {"README.TXT", true, "README.TXT", 0},
      {"A.TXT", true, "a.txt", 0},
      {"A.TXT2", false, nullptr, 0},
      {"README.TX", false, nullptr, 0},
      {"A       .TXT", false, nullptr, 0},
      {"Docs", true, "docs", 10},
      {"THIRTY~1.TXT", true, kLongest, 0},  // a long-named entry answers to its alias too
      {"thirty~1.txt", true, kLongest, 0},
      {"/docs/..", true, "..", 0},
      {"/docs/./a.txt", true, "a.txt", 0},
      {kLongest, true, kLongest, 0},
      {long_component, false, nullptr, 0},  // agrees only in the first 31 characters
      {std::string(kLongest).substr(0, 30), false, nullptr, 0},
      {std::string(kLongest) + std::string(230, 'x'), false, nullptr, 0},
      {"/docs/" + std::string(300, 'a'), false, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    fat16_dir_entry_struct e;
    ASSERT_EQ(fat16_get_dir_entry_of_path(fs(), c.path.c_str(), &e), c.found ? 1 : 0);
    if (!c.found) continue;
    EXPECT_STREQ(e.long_name, c.name);
    EXPECT_EQ(e.cluster, c.cluster);
  }
  fat16_dir_entry_struct e;
  EXPECT_EQ(fat16_get_dir_entry_of_path(nullptr, "/", &e), 0);
  EXPECT_EQ(fat16_get_dir_entry_of_path(fs(), nullptr, &e), 0);
  EXPECT_EQ(fat16_get_dir_entry_of_path(fs(), "/", nullptr), 0);
}

TEST_F(Paths, HandlesReadRewindAndSearchTheWholeDirectory) {
  fat16_dir_entry_struct e;
  ASSERT_EQ(fat16_get_dir_entry_of_path(fs(), "docs/..", &e), 1);
  fat16_dir_struct* dd = fat16_open_dir(fs(), &e);  // ".." pointing at the root
  ASSERT_NE(dd, nullptr);
  std::vector<std::string> names;
  while (fat16_read_dir(dd, &e)) names.emplace_back(e.long_name);
  EXPECT_EQ(names, (std::vector<std::string>{"docs", "a.txt", kLongest, "README.TXT"}));
  // Reporting the end also rewinds the handle, so the same handle can list the directory again
  // without fat16_reset_dir.
  ASSERT_EQ(fat16_read_dir(dd, &e), 1);  // after the end it starts again
  EXPECT_STREQ(e.long_name, "docs");

  ASSERT_EQ(fat16_read_dir(dd, &e), 1);  // now at entry 2: the search still sees a.txt
  // A search starts at the first entry wherever the handle stands, and leaves it rewound whether
  // or not the name is found. A caller in the middle of a listing loses its place.
  EXPECT_EQ(find_file_in_dir(fs(), dd, "a.txt", &e), 1);
  EXPECT_EQ(e.file_size, 1u);
  EXPECT_EQ(dd->entry_next, 0);
  ASSERT_EQ(fat16_read_dir(dd, &e), 1);  // and the handle is back at the first entry
  EXPECT_STREQ(e.long_name, "docs");
  EXPECT_EQ(find_file_in_dir(fs(), dd, "missing", &e), 0);
  EXPECT_EQ(dd->entry_next, 0);
  fat16_file_struct* upper = open_file_in_dir(fs(), dd, "A.txt");  // case does not matter
  ASSERT_NE(upper, nullptr);
  // The size identifies the file: 1 is a.txt, 2 is README.TXT.
  EXPECT_EQ(fat16_file_size(upper), 1);
  fat16_close_file(upper);
  EXPECT_EQ(open_file_in_dir(fs(), dd, "docs"), nullptr);  // a directory
  fat16_file_struct* fd = open_file_in_dir(fs(), dd, "README.TXT");
  ASSERT_NE(fd, nullptr);
  EXPECT_EQ(fat16_file_size(fd), 2);
  fat16_close_file(fd);
  EXPECT_EQ(fat16_reset_dir(dd), 1);
  EXPECT_EQ(fat16_reset_dir(nullptr), 0);
  fat16_close_dir(dd);
  fat16_close_dir(nullptr);

  ASSERT_EQ(fat16_get_dir_entry_of_path(fs(), "a.txt", &e), 1);
  // The types are kept apart in both directions: a file cannot be opened as a directory, just as
  // docs could not be opened as a file above.
  EXPECT_EQ(fat16_open_dir(fs(), &e), nullptr);  // a file
  EXPECT_EQ(fat16_open_dir(nullptr, &e), nullptr);
}

}  // namespace
