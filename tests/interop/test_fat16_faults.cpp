// Volumes that PC tools make, and damaged ones, on which a lookup must never act on
// another file: names that agree in their first 31 characters, names that differ only in
// case, many names with one prefix, chains that loop, a partition shorter than its
// volume, an entry whose name is all spaces, repeated slashes, the volume label.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "storage/disk_codec.h"
#include "storage/fat16.h"
#include "support/fat_image.h"
#include "support/fat_tools.h"
#include "support/image_device.h"

namespace {

using test_support::expect_clean_fsck;
using test_support::ImageDevice;
using test_support::Layout;
using test_support::MountedVolume;
using test_support::pattern;
using test_support::ScratchDir;
using test_support::ToolImage;

using test_support::kPartitioned;
using test_support::kSmall;

// The library on an image the tools made (or damaged afterwards).
class OnToolImage : public ::testing::Test {
 protected:
  explicit OnToolImage(const Layout& layout = kSmall) : image_(dir_, layout) {}

  void mount() {
    device_ = std::make_unique<ImageDevice>(ImageDevice::load(image_.path()));
    volume_ = std::make_unique<MountedVolume>(image_.partition_index());
    ASSERT_NE(volume_->fs, nullptr);
  }
  void save() { device_->save(image_.path()); }
  fat16_fs_struct* fs() { return volume_->fs; }
  std::vector<uint8_t>& bytes() { return device_->bytes(); }

  bool lookup(const std::string& path, fat16_dir_entry_struct* entry) {
    return fat16_get_dir_entry_of_path(fs(), path.c_str(), entry) == 1;
  }
  std::vector<uint8_t> read_all(const std::string& path) {
    fat16_dir_entry_struct entry;
    EXPECT_TRUE(lookup(path, &entry)) << path;
    fat16_file_struct* fd = fat16_open_file(fs(), &entry);
    std::vector<uint8_t> out;
    uint8_t buffer[4096];
    int16_t n;
    while (fd != nullptr && (n = fat16_read_file(fd, buffer, sizeof buffer)) > 0)
      out.insert(out.end(), buffer, buffer + n);
    fat16_close_file(fd);
    return out;
  }
  std::vector<fat16_dir_entry_struct> list(const std::string& path) {
    fat16_dir_entry_struct dir;
    EXPECT_TRUE(lookup(path, &dir)) << path;
    fat16_dir_struct* dd = fat16_open_dir(fs(), &dir);
    std::vector<fat16_dir_entry_struct> out;
    fat16_dir_entry_struct e;
    while (dd != nullptr && out.size() < 5000 && fat16_read_dir(dd, &e)) out.push_back(e);
    fat16_close_dir(dd);
    return out;
  }
  std::vector<std::string> names(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& e : list(path)) out.emplace_back(e.long_name);
    return out;
  }
  uint8_t create(const std::string& folder, const std::string& name,
                 fat16_dir_entry_struct* entry) {
    fat16_dir_entry_struct dir;
    EXPECT_TRUE(lookup(folder, &dir)) << folder;
    fat16_dir_struct* dd = fat16_open_dir(fs(), &dir);
    const uint8_t result = fat16_create_file(dd, name.c_str(), entry);
    fat16_close_dir(dd);
    return result;
  }
  // The 32 bytes of the short entry of `entry` (the last slot of its group).
  uint8_t* short_slot(const fat16_dir_entry_struct& entry) {
    uint32_t at = entry.entry_offset;
    while (bytes()[at + 11] == 0x0F) at += 32;
    return bytes().data() + at;
  }
  void set_fat(uint16_t n, uint16_t v) { test_support::set_fat(bytes(), fs()->header, n, v); }
  uint16_t fat(uint16_t n) { return test_support::fat_entry(bytes(), fs()->header, n); }

  ScratchDir dir_;
  ToolImage image_;
  std::unique_ptr<ImageDevice> device_;
  std::unique_ptr<MountedVolume> volume_;
};

const std::string k31(31, 'p');

TEST_F(OnToolImage, NamesEqualInTheirFirst31CharactersAreDifferentFiles) {
  image_.mmd("/sub");
  for (const std::string folder : {"/", "/sub/"}) {
    image_.put(folder + k31 + "-first.txt", pattern(700, 1));
    image_.put(folder + k31 + "-second.txt", pattern(900, 2));
  }
  mount();
  for (const std::string folder : {"/", "/sub/"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(read_all(folder + k31 + "-second.txt"), pattern(900, 2));
    EXPECT_EQ(read_all(folder + k31 + "-first.txt"), pattern(700, 1));
    fat16_dir_entry_struct e;
    // A name that does not exist, though it agrees in 31 characters, finds nothing.
    EXPECT_FALSE(lookup(folder + k31 + "-third.txt", &e));
    EXPECT_FALSE(lookup(folder + k31, &e));
    // Creating the existing second file gives the second file, not the first.
    fat16_dir_entry_struct second;
    ASSERT_TRUE(lookup(folder + k31 + "-second.txt", &second));
    fat16_dir_entry_struct again;
    ASSERT_EQ(create(folder, k31 + "-second.txt", &again), 1);
    EXPECT_EQ(again.entry_offset, second.entry_offset);
    EXPECT_EQ(again.file_size, 900u);
    // Replacing it: emptied and written anew through the entry that create found.
    fat16_file_struct* fd = fat16_open_file(fs(), &again);
    ASSERT_EQ(fat16_resize_file(fd, 0), 1);
    const auto fresh = pattern(1500, 3);
    ASSERT_EQ(fat16_write_file(fd, fresh.data(), static_cast<uint16_t>(fresh.size())), 1500);
    fat16_close_file(fd);
    EXPECT_EQ(read_all(folder + k31 + "-second.txt"), fresh);
    // Deleting the second leaves the first.
    ASSERT_TRUE(lookup(folder + k31 + "-second.txt", &second));
    ASSERT_EQ(fat16_delete_file(fs(), &second), 1);
    EXPECT_EQ(read_all(folder + k31 + "-first.txt"), pattern(700, 1));
    EXPECT_FALSE(lookup(folder + k31 + "-second.txt", &e));
    // A new file whose name runs past 31 characters is found by its whole name only.
    ASSERT_EQ(create(folder, k31 + "-third, a long one.txt", &e), 1);
    EXPECT_TRUE(lookup(folder + k31 + "-third, a long one.txt", &e));
    EXPECT_FALSE(lookup(folder + k31 + "-third", &e));
  }
  save();
  EXPECT_EQ(image_.mdir_paths(),
            (std::set<std::string>{"/" + k31 + "-first.txt", "/" + k31 + "-third, a long one.txt",
                                   "/sub/", "/sub/" + k31 + "-first.txt",
                                   "/sub/" + k31 + "-third, a long one.txt"}));
  EXPECT_EQ(image_.get("/" + k31 + "-first.txt"), pattern(700, 1));
  expect_clean_fsck(image_);
}

TEST_F(OnToolImage, NamesAreFoundWithoutRegardToCaseAndShownAsStored) {
  image_.put("/lower.txt", pattern(10, 1));  // mcopy: LOWER   TXT with case flags
  image_.put("/MiXeD Case.Txt", pattern(20, 2));
  image_.put("/UPPER.TXT", pattern(30, 3));
  mount();
  fat16_dir_entry_struct lower;
  ASSERT_TRUE(lookup("/lower.txt", &lower));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(short_slot(lower)), 11), "LOWER   TXT");
  // Listed as mdir shows them.
  EXPECT_EQ(names("/"), (std::vector<std::string>{"lower.txt", "MiXeD Case.Txt", "UPPER.TXT"}));
  struct Case {
    const char* given;
    const char* found;
  };
  const Case cases[] = {
      {"lower.txt", "lower.txt"},           {"LOWER.TXT", "lower.txt"},
      {"Lower.Txt", "lower.txt"},           {"mixed case.txt", "MiXeD Case.Txt"},
      {"MIXED CASE.TXT", "MiXeD Case.Txt"}, {"upper.txt", "UPPER.TXT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    fat16_dir_entry_struct e;
    ASSERT_TRUE(lookup(std::string("/") + c.given, &e));
    EXPECT_STREQ(e.long_name, c.found);
    // Creating it finds the existing file; deleting by the other case form would work
    // on the same entry.
    fat16_dir_entry_struct created;
    ASSERT_EQ(create("/", c.given, &created), 1);
    EXPECT_EQ(created.entry_offset, e.entry_offset);
  }
  // A name the library makes gets an upper-case alias.
  fat16_dir_entry_struct made;
  ASSERT_EQ(create("/", "new_small.bin", &made), 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(short_slot(made)), 11), "NEW_SM~1BIN");
  save();
  EXPECT_EQ(image_.mdir_paths(), (std::set<std::string>{"/lower.txt", "/MiXeD Case.Txt",
                                                        "/UPPER.TXT", "/new_small.bin"}));
  expect_clean_fsck(image_);
}

TEST_F(OnToolImage, ManyNamesWithOnePrefixFillADirectoryToItsLastSlot) {
  image_.mmd("/many");
  mount();
  // 300 names whose aliases share their first six characters, in a sub-directory that
  // grows cluster by cluster.
  for (int i = 0; i < 300; ++i) {
    fat16_dir_entry_struct e;
    ASSERT_EQ(create("/many", "samepre-" + std::to_string(i) + ".txt", &e), 1) << i;
  }
  EXPECT_EQ(list("/many").size(), 302u);  // with . and ..
  // The root directory (512 slots) takes names of two slots each until it is full.
  int created = 0;
  fat16_dir_entry_struct e;
  while (created < 600 && create("/", "rootname" + std::to_string(created), &e) == 1) ++created;
  const uint32_t used_before = 1;  // "many"
  EXPECT_EQ(created, static_cast<int>((512 - used_before) / 2));
  EXPECT_EQ(fs()->error, FAT16_ERROR_DIR_FULL);
  save();
  EXPECT_EQ(image_.mdir_paths().size(), 1u + 300 + static_cast<size_t>(created));
  expect_clean_fsck(image_);
}

TEST_F(OnToolImage, AChainThatLoopsIsReadUpToWhereItComesBack) {
  image_.put("/loop.bin", pattern(16384, 1));     // 32 clusters of 512 bytes
  image_.put("/hugeloop.bin", pattern(4096, 2));  // 8 clusters
  mount();
  fat16_dir_entry_struct loop;
  ASSERT_TRUE(lookup("/loop.bin", &loop));
  // The fourth cluster links back to the second: clusters 0..3 are distinct.
  uint16_t chain[4] = {loop.cluster};
  for (int i = 1; i < 4; ++i) chain[i] = fat(chain[i - 1]);
  set_fat(chain[3], chain[1]);
  fat16_dir_entry_struct huge;
  ASSERT_TRUE(lookup("/hugeloop.bin", &huge));
  set_fat(huge.cluster, huge.cluster);  // a loop of one, with a size near 4 GiB
  disk::put_le32(short_slot(huge) + 28, 0xFFFFFF00);
  ASSERT_TRUE(lookup("/hugeloop.bin", &huge));

  struct Case {
    fat16_dir_entry_struct entry;
    size_t distinct_bytes;
    std::vector<uint8_t> content;
  };
  const Case cases[] = {{loop, 4 * 512, pattern(16384, 1)}, {huge, 512, pattern(4096, 2)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.long_name);
    fat16_file_struct* fd = fat16_open_file(fs(), &c.entry);
    ASSERT_NE(fd, nullptr);
    uint8_t buffer[3000];
    std::vector<uint8_t> got;
    int16_t n = 0;
    int calls = 0;
    while (calls++ < 100 && (n = fat16_read_file(fd, buffer, sizeof buffer)) > 0)
      got.insert(got.end(), buffer, buffer + n);
    EXPECT_EQ(n, -1);  // a short count, then failure
    ASSERT_EQ(got.size(), c.distinct_bytes);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), c.content.begin()));
    // Nor does a write go round the loop.
    int32_t at = static_cast<int32_t>(c.distinct_bytes);
    ASSERT_EQ(fat16_seek_file(fd, &at, FAT16_SEEK_SET), 1);
    EXPECT_EQ(fat16_write_file(fd, buffer, 100), -1);
    fat16_close_file(fd);
  }
}

class ShortPartition : public OnToolImage {
 protected:
  static constexpr uint32_t kStart = 2048;
  static constexpr uint32_t kSectors = 8400 * 2 / 2;

  ShortPartition() : OnToolImage(kPartitioned) {}

  // Partition entry 0 gets half the volume's sectors; partition 1 lies behind it. The
  // volume is opened again, and writes outside partition 0 are refused and counted.
  void shrink_partition() {
    disk::put_le32(bytes().data() + 446 + 12, kSectors);
    uint8_t* second = bytes().data() + 446 + 16;
    second[4] = 0x06;
    disk::put_le32(second + 8, kStart + kSectors);
    disk::put_le32(second + 12, kSectors);
    ASSERT_TRUE(volume_->open(image_.partition_index()));
    device_->restrict_writes(uint64_t{kStart} * 512, uint64_t{kStart + kSectors} * 512);
  }
};

TEST_F(ShortPartition, ThePartitionsLengthBoundsEveryAccess) {
  image_.put("/inside.bin", pattern(3000, 1));
  mount();
  shrink_partition();
  const uint32_t start = kStart;
  const uint32_t sectors = kSectors;
  const fat16_header_struct& h = fs()->header;
  EXPECT_EQ(h.size, 8400u * 1024);
  EXPECT_EQ(h.reach, sectors * 512u);
  EXPECT_EQ(h.volume_offset, start * 512u);
  EXPECT_EQ(read_all("/inside.bin"), pattern(3000, 1));
  // Size and free space count the clusters inside the partition only.
  EXPECT_LE(fat16_get_fs_size(fs()), sectors * 512u);
  EXPECT_LT(fat16_get_fs_free(fs()), fat16_get_fs_size(fs()));
  // A file larger than what is left: the write stops at the end of the partition.
  fat16_dir_entry_struct e;
  ASSERT_EQ(create("/", "large.bin", &e), 1);
  fat16_file_struct* fd = fat16_open_file(fs(), &e);
  const auto chunk = pattern(16384, 2);
  uint32_t written = 0;
  for (int i = 0; i < 600; ++i) {
    const int16_t n = fat16_write_file(fd, chunk.data(), static_cast<uint16_t>(chunk.size()));
    if (n <= 0) break;
    written += static_cast<uint32_t>(n);
    if (n < static_cast<int16_t>(chunk.size())) break;
  }
  fat16_close_file(fd);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, sectors * 512u);
  EXPECT_EQ(device_->writes_outside, 0u);
  // Growing by a seek past what fits fails and claims nothing.
  fd = fat16_open_file(fs(), &e);
  ASSERT_TRUE(lookup("/large.bin", &e));
  fat16_close_file(fd);
  fd = fat16_open_file(fs(), &e);
  int32_t far = static_cast<int32_t>(sectors * 512);
  EXPECT_EQ(fat16_seek_file(fd, &far, FAT16_SEEK_SET), 0);
  fat16_close_file(fd);
  EXPECT_EQ(device_->writes_outside, 0u);
  EXPECT_EQ(read_all("/inside.bin"), pattern(3000, 1));
}

// A chain on the card that runs into a cluster behind the partition's end (inside the
// volume the boot sector describes): the file is read up to there, and neither a read nor
// a write reaches the partition behind.
TEST_F(ShortPartition, AChainThatLeavesThePartitionStopsAtItsEnd) {
  image_.put("/inside.bin", pattern(3000, 1));  // three clusters of 1 KiB
  mount();
  shrink_partition();
  fat16_dir_entry_struct entry;
  ASSERT_TRUE(lookup("/inside.bin", &entry));
  const uint16_t outside = static_cast<uint16_t>(fs()->header.cluster_end + 10);
  ASSERT_LT(outside, fs()->header.fat_size / 2);
  set_fat(entry.cluster, outside);
  set_fat(outside, 0xFFFF);
  fat16_file_struct* fd = fat16_open_file(fs(), &entry);
  ASSERT_NE(fd, nullptr);
  uint8_t buffer[3000];
  EXPECT_EQ(fat16_read_file(fd, buffer, sizeof buffer), 1024);
  EXPECT_TRUE(std::equal(buffer, buffer + 1024, pattern(3000, 1).begin()));
  EXPECT_EQ(fat16_read_file(fd, buffer, sizeof buffer), -1);
  int32_t at = 1500;
  ASSERT_EQ(fat16_seek_file(fd, &at, FAT16_SEEK_SET), 1);
  EXPECT_LE(fat16_write_file(fd, buffer, 100), 0);
  fat16_close_file(fd);
  EXPECT_EQ(device_->writes_outside, 0u);
}

TEST_F(OnToolImage, AnEntryNamedWithSpacesHidesNoEntryBehindIt) {
  image_.mmd("/sub");
  for (const std::string folder : {"/", "/sub/"}) {
    image_.put(folder + "BLANK.TXT", pattern(10, 1));
    image_.put(folder + "AFTER.TXT", pattern(20, 2));
    image_.put(folder + "a long name behind.txt", pattern(30, 3));
  }
  mount();
  for (const std::string folder : {"/", "/sub/"}) {
    SCOPED_TRACE(folder);
    fat16_dir_entry_struct blank;
    ASSERT_TRUE(lookup(folder + "BLANK.TXT", &blank));
    std::memset(short_slot(blank), ' ', 11);
    const std::vector<std::string> expected =
        folder == "/" ? std::vector<std::string>{"sub", "AFTER.TXT", "a long name behind.txt"}
                      : std::vector<std::string>{".", "..", "AFTER.TXT", "a long name behind.txt"};
    EXPECT_EQ(names(folder), expected);
    fat16_dir_entry_struct e;
    for (const char* name : {"", " ", "BLANK.TXT", ".", "        .   "})
      EXPECT_FALSE(lookup(folder + name, &e) && e.entry_offset == blank.entry_offset) << name;
    EXPECT_EQ(read_all(folder + "a long name behind.txt"), pattern(30, 3));
    // A file created behind it is found again.
    ASSERT_EQ(create(folder, "made later.txt", &e), 1);
    EXPECT_TRUE(lookup(folder + "made later.txt", &e));
  }
}

TEST_F(OnToolImage, RepeatedSlashesAndTheVolumeLabel) {
  ScratchDir dir;
  ToolImage labelled(dir, kSmall, "-n MYCARD");
  labelled.mmd("/SUB");
  labelled.put("/SUB/x.txt", pattern(5, 1));
  ImageDevice device(ImageDevice::load(labelled.path()));
  MountedVolume volume(labelled.partition_index());
  ASSERT_NE(volume.fs, nullptr);
  fat16_dir_entry_struct e;
  for (const char* path : {"//SUB//", "SUB/", "/SUB", "//SUB"}) {
    ASSERT_EQ(fat16_get_dir_entry_of_path(volume.fs, path, &e), 1) << path;
    EXPECT_STREQ(e.long_name, "SUB");
  }
  ASSERT_EQ(fat16_get_dir_entry_of_path(volume.fs, "//SUB///x.txt", &e), 1);
  EXPECT_EQ(fat16_get_dir_entry_of_path(volume.fs, "/SUB/x.txt/", &e), 0);
  // The label is listed with its attribute bit, so a caller can show or skip it.
  ASSERT_EQ(fat16_get_dir_entry_of_path(volume.fs, "/", &e), 1);
  fat16_dir_struct* dd = fat16_open_dir(volume.fs, &e);
  std::vector<std::string> labels;
  std::vector<std::string> others;
  while (fat16_read_dir(dd, &e))
    ((e.attributes & FAT16_ATTRIB_VOLUME) && !(e.attributes & FAT16_ATTRIB_DIR) ? labels : others)
        .emplace_back(e.long_name);
  fat16_close_dir(dd);
  EXPECT_EQ(labels, std::vector<std::string>{"MYCARD"});
  EXPECT_EQ(others, std::vector<std::string>{"SUB"});
}

// A long name of three pieces and where its slots lie in the root directory.
const std::string kThreePieces = "Holiday picture notes, summer.txt";

// What other systems leave of a long name: the pieces no longer belong to the entry.
struct OrphanCase {
  const char* what;
  void (*damage)(uint8_t* group);  // the group's first slot: 3 pieces, then the entry
  bool tools_read_the_name;        // mtools still places the pieces by their ordinals
};

void swap_slots(uint8_t* group, int a, int b) {
  for (int i = 0; i < 32; ++i) std::swap(group[32 * a + i], group[32 * b + i]);
}

const OrphanCase kOrphanCases[] = {
    // A system without long names renamed the file: the checksum is the old one.
    {"renamed by a system without long names",
     [](uint8_t* group) {
       const char renamed[11] = {'R', 'E', 'N', 'A', 'M', 'E', 'D', ' ', 'T', 'X', 'T'};
       std::copy(std::begin(renamed), std::end(renamed), group + 96);
     },
     false},
    {"pieces 3 and 2 swapped", [](uint8_t* group) { swap_slots(group, 0, 1); }, true},
    {"pieces 2 and 1 swapped", [](uint8_t* group) { swap_slots(group, 1, 2); }, true},
    {"one piece with another checksum", [](uint8_t* group) { group[32 + 13] ^= 0x5A; }, false},
};

TEST_F(OnToolImage, LongNamesThatAreNotTheirEntrysLeaveItItsShortName) {
  for (const OrphanCase& c : kOrphanCases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    ToolImage image(dir, kSmall);
    image.put("/" + kThreePieces, pattern(600, 1));
    image.put("/other.txt", pattern(70, 2));
    ImageDevice device(ImageDevice::load(image.path()));
    MountedVolume volume(-1);
    fat16_fs_struct* fs = volume.fs;
    ASSERT_NE(fs, nullptr);
    uint8_t* group = device.bytes().data() + fs->header.root_dir_offset;
    ASSERT_EQ(group[0], 0x43);
    c.damage(group);
    const uint8_t orphan_sums[3] = {group[13], group[32 + 13], group[64 + 13]};
    const std::string short_name = std::string(reinterpret_cast<const char*>(group + 96), 8);
    const std::string shown = short_name.substr(0, short_name.find(' ')) + ".TXT";
    auto names_of_root = [&] {
      fat16_dir_entry_struct root;
      EXPECT_EQ(fat16_get_dir_entry_of_path(fs, "/", &root), 1);
      fat16_dir_struct* dd = fat16_open_dir(fs, &root);
      std::vector<std::string> out;
      fat16_dir_entry_struct e;
      while (fat16_read_dir(dd, &e)) out.emplace_back(e.long_name);
      fat16_close_dir(dd);
      return out;
    };
    // The entry answers to its 8.3 name, and nothing to the orphaned long name.
    EXPECT_EQ(names_of_root(), (std::vector<std::string>{shown, "other.txt"}));
    fat16_dir_entry_struct old_entry;
    ASSERT_EQ(fat16_get_dir_entry_of_path(fs, shown.c_str(), &old_entry), 1);
    EXPECT_EQ(old_entry.file_size, 600u);
    fat16_dir_entry_struct e;
    EXPECT_EQ(fat16_get_dir_entry_of_path(fs, kThreePieces.c_str(), &e), 0);

    // Creating the short name finds the entry; creating the long name makes a new one.
    fat16_dir_entry_struct root;
    ASSERT_EQ(fat16_get_dir_entry_of_path(fs, "/", &root), 1);
    fat16_dir_struct* dd = fat16_open_dir(fs, &root);
    ASSERT_EQ(fat16_create_file(dd, shown.c_str(), &e), 1);
    EXPECT_EQ(e.entry_offset, old_entry.entry_offset);
    fat16_dir_entry_struct made;
    ASSERT_EQ(fat16_create_file(dd, kThreePieces.c_str(), &made), 1);
    fat16_close_dir(dd);
    EXPECT_NE(made.entry_offset, old_entry.entry_offset);
    // Its alias carries none of the orphaned pieces' checksums.
    const uint8_t made_sum =
        test_support::short_name_checksum(device.bytes().data() + made.entry_offset + 3 * 32);
    for (const uint8_t sum : orphan_sums) EXPECT_NE(made_sum, sum);
    fat16_file_struct* fd = fat16_open_file(fs, &made);
    const auto fresh = pattern(900, 3);
    ASSERT_EQ(fat16_write_file(fd, fresh.data(), static_cast<uint16_t>(fresh.size())), 900);
    fat16_close_file(fd);
    device.save(image.path());

    // The tools see each name once: the old file under its short name, the new one.
    EXPECT_EQ(image.mdir_paths(),
              (std::set<std::string>{"/" + shown, "/" + kThreePieces, "/other.txt"}));
    EXPECT_EQ(image.get("/" + shown), pattern(600, 1));
    EXPECT_EQ(image.get("/" + kThreePieces), fresh);
    if (c.tools_read_the_name) {
      expect_clean_fsck(image);  // the look-alike pieces are gone
    } else {
      for (const std::string& finding : image.fsck().findings()) {
        EXPECT_TRUE(finding.find("checksum") != std::string::npos ||
                    finding.find("Checksum") != std::string::npos || finding.find("  ") == 0 ||
                    finding.find("Not auto-correcting") != std::string::npos)
            << finding;
      }
    }
  }
}

TEST_F(OnToolImage, NamesOutsideAsciiTravelBothWaysAsUtf8) {
  // Names as PCs and phones write them, put by mtools.
  struct ToolName {
    std::string name;
    std::string other_spelling;  // letters in the other case
  };
  const ToolName by_tools[] = {
      {"日本語.txt", "日本語.TXT"},         {"naïve résumé.doc", "NAÏVE RÉSUMÉ.DOC"},
      {"Łódź notes.txt", "Łódź NOTES.TXT"},  // Ł and ł lie outside the blocks folded
      {"ångström.txt", "ÅNGSTRÖM.TXT"},     {"Ελληνικά.txt", "ΕΛΛΗΝΙΚά.TXT"},
      {"Кириллица.txt", "КИРИЛЛИЦА.TXT"},
  };
  std::set<std::string> expected;
  unsigned seed = 1;
  for (const ToolName& n : by_tools) {
    image_.put("/" + n.name, pattern(100 + seed, seed));
    expected.insert("/" + n.name);
    ++seed;
  }
  mount();
  const auto listed = list("/");
  ASSERT_EQ(listed.size(), std::size(by_tools));
  seed = 1;
  for (size_t i = 0; i < listed.size(); ++i) {
    const ToolName& n = by_tools[i];
    SCOPED_TRACE(n.name);
    EXPECT_EQ(std::string(listed[i].long_name), n.name);
    // The name, its other spelling and its 8.3 alias (the first two words of the line
    // mdir shows for the file, the one with its size) all reach the file.
    std::istringstream shown(image_.mtools("mdir", "'::/" + n.name + "'"));
    std::string alias_name;
    for (std::string text; std::getline(shown, text);) {
      std::istringstream words(text);
      std::string base, extension, size;
      if (!text.empty() && text[0] != ' ' && words >> base >> extension >> size &&
          size == std::to_string(100 + seed))
        alias_name = base.append(".").append(extension);
    }
    ASSERT_FALSE(alias_name.empty());
    for (const std::string& spelling : {n.name, n.other_spelling, alias_name}) {
      SCOPED_TRACE(spelling);
      EXPECT_EQ(read_all("/" + spelling), pattern(100 + seed, seed));
    }
    ++seed;
  }

  // Names the library makes: mdir shows them as given, with aliases as other systems
  // make them for characters an alias cannot hold.
  struct Made {
    std::string name;
    const char* alias;
  };
  const Made made[] = {
      {"新しい.txt", "___~1   TXT"},
      {"café au lait.txt", "CAF_AU~1TXT"},
      {"emoji 😀 smile.txt", "EMOJI_~1TXT"},
  };
  for (const Made& m : made) {
    SCOPED_TRACE(m.name);
    fat16_dir_entry_struct e;
    ASSERT_EQ(create("/", m.name, &e), 1);
    EXPECT_EQ(std::string(e.long_name), m.name);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(short_slot(e)), 11), m.alias);
    fat16_file_struct* fd = fat16_open_file(fs(), &e);
    const auto data = pattern(300, seed);
    ASSERT_EQ(fat16_write_file(fd, data.data(), 300), 300);
    fat16_close_file(fd);
    EXPECT_EQ(read_all("/" + m.name), data);
    ++seed;
  }
  // The pair of units of a character beyond the Basic Multilingual Plane, as stored.
  fat16_dir_entry_struct emoji;
  ASSERT_TRUE(lookup("/emoji 😀 smile.txt", &emoji));
  const std::u16string wide_name = u"emoji \U0001F600 smile.txt";
  const uint8_t* piece1 = bytes().data() + emoji.entry_offset + 32;
  const int unit_offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  for (size_t i = 0; i < 13; ++i)
    EXPECT_EQ(disk::get_le16(piece1 + unit_offsets[i]), wide_name[i]) << i;
  fat16_dir_entry_struct greek;
  ASSERT_TRUE(lookup("/Ελληνικά.txt", &greek));
  ASSERT_EQ(fat16_delete_file(fs(), &greek), 1);
  expected.erase("/Ελληνικά.txt");
  save();

  std::set<std::string> seen = image_.mdir_paths();
  // mtools 4.0 shows a character beyond the Basic Multilingual Plane as "__".
  EXPECT_EQ(seen.erase("/emoji __ smile.txt"), 1u);
  // mcopy stores "ångström.txt" as a short name in code page 850 with lower-case flags,
  // which mdir -b applies to ASCII letters only.
  EXPECT_EQ(seen.erase("/ÅngstrÖm.txt"), 1u);
  expected.erase("/ångström.txt");
  expected.insert("/新しい.txt");
  expected.insert("/café au lait.txt");
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(image_.get("/café au lait.txt"), pattern(300, 8));
  expect_clean_fsck(image_);
}

// The clock the library stamps entries with while a test sets it.
fat16_time_struct names_test_now;
uint8_t names_test_clock(fat16_time_struct* now) {
  *now = names_test_now;
  return 1;
}

TEST_F(OnToolImage, EntriesCarryTheClocksDateOr1980WithoutOne) {
  mount();
  struct Case {
    const char* name;
    fat16_clock_t clock;
    fat16_time_struct created;
    fat16_time_struct written;  // when the file grows later
    const char* mdir_date;      // of the last write, as mdir shows it
  };
  const Case cases[] = {
      {"leap.txt",
       names_test_clock,
       {2024, 2, 29, 13, 45, 58},
       {2025, 12, 31, 23, 59, 1},
       "2025-12-31  23:59"},
      {"board.txt", nullptr, {}, {}, "1980-01-01   0:00"},
      // A clock that gives no valid time counts as none.
      {"bad clock.txt",
       names_test_clock,
       {2024, 13, 1, 0, 0, 0},
       {1979, 1, 1, 0, 0, 0},
       "1980-01-01   0:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fat16_set_clock(c.clock);
    names_test_now = c.created;
    fat16_dir_entry_struct e;
    ASSERT_EQ(create("/", c.name, &e), 1);
    names_test_now = c.written;
    fat16_file_struct* fd = fat16_open_file(fs(), &e);
    ASSERT_EQ(fat16_write_file(fd, reinterpret_cast<const uint8_t*>("x"), 1), 1);
    fat16_close_file(fd);
    const uint8_t* entry = short_slot(e);
    const uint16_t created_date = disk::get_le16(entry + 16);
    const uint16_t access_date = disk::get_le16(entry + 18);
    if (c.clock != nullptr && c.created.month <= 12) {
      EXPECT_EQ(created_date >> 9, c.created.year - 1980);
      EXPECT_EQ(created_date >> 5 & 15, c.created.month);
      EXPECT_EQ(created_date & 31, c.created.day);
      const uint16_t created_time = disk::get_le16(entry + 14);
      EXPECT_EQ(created_time >> 11, c.created.hour);
      EXPECT_EQ(created_time >> 5 & 63, c.created.minute);
      EXPECT_EQ((created_time & 31) * 2 + entry[13] / 100, c.created.second);
    } else {
      EXPECT_EQ(created_date, 1 << 5 | 1);
    }
    EXPECT_EQ(access_date, created_date);
  }
  fat16_set_clock(nullptr);
  save();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = image_.mtools("mdir", std::string("'::/") + c.name + "'");
    EXPECT_NE(line.find(c.mdir_date), std::string::npos) << line;
  }
  expect_clean_fsck(image_);
}

TEST(ToolVolumes, TheArchiveBitAndAsManySlotsAsTheGroupNeeds) {
  // A root directory of 16 slots, 14 of them taken by mcopy's one-slot entries.
  ScratchDir dir;
  ToolImage image(dir, kSmall, "-r 16");
  for (int i = 0; i < 14; ++i) image.put("/F" + std::to_string(i) + ".TXT", pattern(10, 1));
  ImageDevice device(ImageDevice::load(image.path()));
  MountedVolume volume(-1);
  ASSERT_NE(volume.fs, nullptr);
  fat16_dir_entry_struct root;
  ASSERT_EQ(fat16_get_dir_entry_of_path(volume.fs, "/", &root), 1);
  fat16_dir_struct* dd = fat16_open_dir(volume.fs, &root);
  // 13 characters: one piece and the short entry fill the two free slots.
  fat16_dir_entry_struct e;
  ASSERT_EQ(fat16_create_file(dd, "thirteen.char", &e), 1);
  EXPECT_EQ(fat16_create_file(dd, "x.txt", &e), 0);
  EXPECT_EQ(volume.fs->error, FAT16_ERROR_DIR_FULL);
  fat16_close_dir(dd);
  device.save(image.path());
  EXPECT_EQ(image.mdir_paths().count("/thirteen.char"), 1u);
  const std::string attributes = image.mtools("mattrib", "::/thirteen.char");
  EXPECT_EQ(attributes.find("  A  "), 0u) << attributes;
  expect_clean_fsck(image);
}

}  // namespace
