// FAT16 files and directory entries: reading, seeking, writing and resizing through a
// handle; entries as written to the card; creation and deletion; corrupted entries.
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
using test_support::short_slot;

// i * 7 alone repeats every 256 bytes, so clusters would look alike; i / 251 shifts the later
// ones. With seed 1, byte 0 is 1 and byte 512 is 3, which exposes data read from the wrong
// cluster. Different seeds tell one write from another.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + seed + i / 251);
  return v;
}

using test_support::short_name_checksum;

// A FAT date: (year - 1980) << 9 | month << 5 | day.
constexpr uint16_t kJan1st1980 = 1 << 5 | 1;

// Each test runs on a fresh image. Calls go through the file system, while fat(), slot(), bytes()
// and on_card() look at what reached the image, so a handle's own idea of a file can be compared
// with the card.
class Files : public ::testing::Test {
 protected:
  // Static, because the constructor needs it before the members exist. The sectors are 1 reserved,
  // 34 of FAT, 32 of root directory (512 slots) and 4100 clusters of data.
  static BootSector boot(uint8_t sectors_per_cluster) {
    BootSector b;
    b.sectors_per_cluster = sectors_per_cluster;
    b.sector_count = 1 + 34 + 32 + 4100u * sectors_per_cluster;
    return b;
  }
  explicit Files(uint8_t sectors_per_cluster = 1)
      : device_(make_fat16_image(boot(sectors_per_cluster),
                                 boot(sectors_per_cluster).sector_count * 512ull)),
        volume_(-1) {
    // The limit is set in the constructor body, after the volume is mounted. Writes that miss the
    // range are counted, and the destructor demands a count of 0.
    device_.restrict_writes(512, device_.bytes().size());  // never the boot sector
  }
  ~Files() override {
    EXPECT_EQ(device_.writes_outside, 0u);
    // The body of a destructor runs before the members go, so the handle is closed while its
    // volume still exists. root_ may be null here, which fat16_close_dir accepts.
    fat16_close_dir(root_);
  }
  fat16_fs_struct* fs() { return volume_.fs; }
  uint32_t cluster_size() const { return volume_.fs->header.cluster_size; }
  // The handle is opened on first use and shared for the rest of the test, so its position carries
  // over from one call to the next.
  fat16_dir_struct* root() {
    if (root_ == nullptr) {
      fat16_dir_entry_struct e;
      EXPECT_EQ(fat16_get_dir_entry_of_path(fs(), "/", &e), 1);
      root_ = fat16_open_dir(fs(), &e);
    }
    return root_;
  }
  // Also succeeds when the name exists already and then returns that entry. The result is a
  // snapshot: a new file has cluster 0 in it, and later writes through a handle do not update it.
  fat16_dir_entry_struct create(const std::string& name, fat16_dir_struct* dir = nullptr) {
    fat16_dir_entry_struct e;
    EXPECT_EQ(fat16_create_file(dir ? dir : root(), name.c_str(), &e), 1) << name;
    return e;
  }
  fat16_file_struct* open(const fat16_dir_entry_struct& e) { return fat16_open_file(fs(), &e); }
  // Looks the path up afresh, so the result shows what the directory holds and not what an open
  // handle remembers.
  fat16_dir_entry_struct on_card(const std::string& path) {
    fat16_dir_entry_struct e;
    EXPECT_EQ(fat16_get_dir_entry_of_path(fs(), path.c_str(), &e), 1) << path;
    return e;
  }
  uint16_t fat(uint32_t n) const {
    return test_support::fat_entry(device_.bytes(), volume_.fs->header, n);
  }
  void set_fat(uint32_t n, uint16_t v) {
    test_support::set_fat(device_.bytes(), volume_.fs->header, n, v);
  }
  const uint8_t* slot(uint32_t offset) const { return device_.bytes().data() + offset; }
  std::vector<uint8_t> bytes(uint32_t from, uint32_t length) const {
    return {device_.bytes().begin() + from, device_.bytes().begin() + from + length};
  }
  // Covers everything from the first FAT to the root directory, so a change to either copy shows
  // up in a comparison.
  std::vector<uint8_t> fat_region() const {
    return bytes(volume_.fs->header.fat_offset,
                 volume_.fs->header.root_dir_offset - volume_.fs->header.fat_offset);
  }
  int16_t write(fat16_file_struct* fd, const std::vector<uint8_t>& data) {
    return fat16_write_file(fd, data.data(), static_cast<uint16_t>(data.size()));
  }
  // An error and the end of the file both give an empty vector. Tests that must tell -1 from 0
  // call fat16_read_file themselves.
  std::vector<uint8_t> read(fat16_file_struct* fd, uint16_t n) {
    std::vector<uint8_t> out(n);
    const int16_t got = fat16_read_file(fd, out.data(), n);
    out.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return out;
  }
  uint32_t root_slot(uint32_t i) const { return volume_.fs->header.root_dir_offset + 32 * i; }
  // A sub-directory at `cluster` with its dot entries, entered in root slot `at`.
  fat16_dir_entry_struct make_subdir(const char* name11, uint16_t cluster, uint32_t at) {
    // The entry is read back below by index, and that index counts entries. `at` must therefore be
    // a slot with no free slots before it.
    test_support::put_slot(device_.bytes(), root_slot(at), short_slot(name11, 0x10, cluster));
    set_fat(cluster, 0xFFFF);
    const uint32_t start = fs()->header.cluster_zero_offset + (cluster - 2u) * cluster_size();
    // Clearing leaves the slots behind the two dot entries free; old bytes there would be read as
    // entries.
    std::memset(device_.bytes().data() + start, 0, cluster_size());
    test_support::put_slot(device_.bytes(), start, short_slot(".          ", 0x10, cluster));
    test_support::put_slot(device_.bytes(), start + 32, short_slot("..         ", 0x10));
    fat16_dir_entry_struct e;
    EXPECT_EQ(fat16_read_root_dir_entry(fs(), static_cast<uint16_t>(at), &e), 1);
    return e;
  }

  ImageDevice device_;
  MountedVolume volume_;
  fat16_dir_struct* root_ = nullptr;
};

// Four sectors of 512 bytes make clusters of 2048 bytes.
class Files2K : public Files {
 protected:
  Files2K() : Files(4) {}
};

// 5000 bytes lie in three clusters as 2048 + 2048 + 904. Reads of exactly one cluster put the
// position on each cluster boundary in turn.
TEST_F(Files2K, ReadFollowsTheChainAndStopsAtTheEnd) {
  fat16_file_struct* fd = open(create("data.bin"));
  const auto data = pattern(5000, 1);
  ASSERT_EQ(write(fd, data), 5000);
  // The offset is passed by pointer because the seek writes the new absolute position back into
  // it.
  int32_t zero = 0;
  ASSERT_EQ(fat16_seek_file(fd, &zero, 0), 1);
  uint8_t byte;
  // A length of 0 is an error, unlike a read at the end of the file, which returns 0.
  EXPECT_EQ(fat16_read_file(fd, &byte, 0), -1);
  EXPECT_EQ(read(fd, 2048), std::vector<uint8_t>(data.begin(), data.begin() + 2048));
  // After a read that ends on a boundary the handle already holds the next cluster. The read count
  // below depends on that.
  const uint16_t second = fat16_get_next_cluster(fs(), fd->dir_entry.cluster);
  EXPECT_EQ(fd->pos_cluster, second);
  device_.reads = 0;
  EXPECT_EQ(read(fd, 2048), std::vector<uint8_t>(data.begin() + 2048, data.begin() + 4096));
  // The data alone: the FAT piece read at the end of the first cluster showed the chain
  // going on in a row, so neither a walk from the start nor a FAT read is needed.
  EXPECT_EQ(device_.reads, 1u);
  EXPECT_EQ(read(fd, 2048), std::vector<uint8_t>(data.begin() + 4096, data.end()));  // what is left
  EXPECT_EQ(fat16_read_file(fd, &byte, 1), 0);
  fat16_close_file(fd);

  fd = open(create("one cluster"));
  ASSERT_EQ(write(fd, pattern(2048, 2)), 2048);
  EXPECT_EQ(fd->pos_cluster, 0);  // the chain ends with the write: nothing claimed
  zero = 0;
  fat16_seek_file(fd, &zero, 0);
  EXPECT_EQ(read(fd, 4000), pattern(2048, 2));
  // Here the boundary is also the end of the chain, so there is no next cluster to hold and
  // pos_cluster is 0.
  EXPECT_EQ(fd->pos_cluster, 0);
  fat16_close_file(fd);
  fat16_close_file(nullptr);
}

// The rows share one file and run in order: the row that grows it from 100 to 200 bytes sets the
// sizes expected by the row after it. A refused seek leaves both position and size as they were.
TEST_F(Files, SeekTable) {
  fat16_file_struct* fd = open(create("seek.bin"));
  ASSERT_EQ(write(fd, pattern(100, 3)), 100);
  struct Case {
    const char* what;
    uint32_t from;
    int32_t offset;
    uint8_t whence;
    uint8_t result;
    uint32_t pos;  // afterwards
    uint32_t size;
  };
  const Case cases[] = {
      {"back from the position", 100, -10, 1, 1, 90, 100},
      {"to the end", 0, 0, 2, 1, 100, 100},
      {"from the start", 50, 7, 0, 1, 7, 100},
      {"below 0", 50, -51, 1, 0, 50, 100},
      {"below 0 from the end", 50, -101, 2, 0, 50, 100},
      {"unknown whence", 50, 0, 3, 0, 50, 100},
      {"past the end grows the file", 50, 100, 2, 1, 200, 200},
      {"beyond 4 GiB", 200, INT32_MAX, 2, 0, 200, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts from its own position, set from the start of the file. The row's seek then
    // works from there, from 0 or from the end.
    int32_t to = static_cast<int32_t>(c.from);
    ASSERT_EQ(fat16_seek_file(fd, &to, 0), 1);
    int32_t offset = c.offset;
    EXPECT_EQ(fat16_seek_file(fd, &offset, c.whence), c.result);
    EXPECT_EQ(fd->pos, c.pos);
    EXPECT_EQ(fd->dir_entry.file_size, c.size);
    if (c.result) {
      // The caller gets the absolute position back: -10 from position 100 comes back as 90.
      EXPECT_EQ(offset, static_cast<int32_t>(c.pos));
    }
  }
  EXPECT_EQ(on_card("seek.bin").file_size, 200u);  // the directory shows the growth
  int32_t offset = 0;
  EXPECT_EQ(fat16_seek_file(nullptr, &offset, 0), 0);
  EXPECT_EQ(fat16_seek_file(fd, nullptr, 0), 0);
  fat16_close_file(fd);
}

TEST_F(Files, WritesClaimClustersOnlyForData) {
  fat16_dir_entry_struct created = create("w.bin");
  fat16_file_struct* fd = open(created);
  // Writing nothing and writing from a null buffer are errors and return -1, not 0.
  EXPECT_EQ(write(fd, {}), -1);
  EXPECT_EQ(fat16_write_file(fd, nullptr, 1), -1);
  // 512 bytes fill the cluster exactly. The next one must not be claimed until there is a byte for
  // it, which the one-byte write further down supplies.
  ASSERT_EQ(write(fd, pattern(512, 4)), 512);
  const uint16_t first = fd->dir_entry.cluster;
  EXPECT_NE(first, 0);
  EXPECT_EQ(fat(first), 0xFFFF);  // one cluster only
  EXPECT_EQ(fd->pos_cluster, 0);
  fat16_dir_entry_struct card = on_card("w.bin");
  EXPECT_EQ(card.cluster, first);
  EXPECT_EQ(card.file_size, 512u);
  ASSERT_EQ(write(fd, {9}), 1);
  const uint16_t second = fat(first);
  EXPECT_NE(second, 0xFFFF);
  EXPECT_EQ(fat(second), 0xFFFF);

  // Overwriting inside changes neither the FAT nor the entry.
  const auto fat_before = fat_region();
  // 64 bytes are the whole group: one long-name piece and the short entry.
  const auto entry_before = bytes(created.entry_offset, 64);
  int32_t at = 100;
  fat16_seek_file(fd, &at, 0);
  // Bytes 100 to 399 lie inside the 513 bytes written so far, so there is neither a cluster to
  // claim nor a size to record.
  ASSERT_EQ(write(fd, pattern(300, 5)), 300);
  EXPECT_EQ(fat_region(), fat_before);
  EXPECT_EQ(bytes(created.entry_offset, 64), entry_before);

  // Over the end: overwrite and append.
  at = 0;
  fat16_seek_file(fd, &at, 0);
  // The first 513 bytes are overwritten and 487 appended. The 1000 bytes still fit in the two
  // clusters.
  ASSERT_EQ(write(fd, pattern(1000, 6)), 1000);
  EXPECT_EQ(fd->dir_entry.file_size, 1000u);
  // Counts above 32767 are cut to 32767.
  std::vector<uint8_t> big = pattern(40000, 7);
  // The count is returned as int16_t, whose largest value is 32767. The cut keeps a large count
  // from coming back as a negative number that looks like an error.
  EXPECT_EQ(fat16_write_file(fd, big.data(), 40000), 32767);
  // The large write started where the one before it ended, at 1000, so reading it back starts
  // there too.
  at = 1000;
  fat16_seek_file(fd, &at, 0);
  std::vector<uint8_t> back(40000);
  EXPECT_EQ(fat16_read_file(fd, back.data(), 40000), 32767);
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + 32767, big.begin()));
  fat16_close_file(fd);
}

TEST_F(Files, FailedEntryRewriteReportsOnlyTheBytesBeforeTheOldEnd) {
  fat16_file_struct* fd = open(create("f.bin"));
  ASSERT_EQ(write(fd, pattern(600, 1)), 600);
  int32_t at = 550;  // 550 to 850 lies in the second cluster: one data write
  fat16_seek_file(fd, &at, 0);
  // The first argument is the number of writes let through, the second the number that fail after
  // them. Later writes succeed again.
  device_.fail_writes_from(1, 1);  // the data goes through, the entry's rewrite fails
  // Of the 300 bytes, 50 lie before the old end at 600. The other 250 are on the card, but the
  // entry does not cover them, so they are not reported and the position stops at 600.
  EXPECT_EQ(write(fd, pattern(300, 2)), 50);
  EXPECT_EQ(fd->pos, 600u);
  EXPECT_EQ(on_card("f.bin").file_size, 600u);
  fat16_close_file(fd);
}

// A cluster claimed for data that never arrived would stay marked as used with no file owning it.
// After the failure both FAT copies must be as before and the handle must again hold cluster 0.
TEST_F(Files, FailedFirstWriteGivesItsClusterBack) {
  fat16_file_struct* fd = open(create("first.bin"));
  const auto fat_before = fat_region();
  device_.fail_writes_from(2, 1);  // the claim reaches both FAT copies, the data fails
  EXPECT_EQ(write(fd, pattern(10, 1)), 0);
  EXPECT_EQ(fat_region(), fat_before);
  EXPECT_EQ(fd->dir_entry.cluster, 0);
  EXPECT_EQ(write(fd, pattern(10, 1)), 10);  // and the file works on
  EXPECT_EQ(on_card("first.bin").file_size, 10u);
  fat16_close_file(fd);
  EXPECT_EQ(fat16_file_size(nullptr), 0);
}

// Every row uses a new file. A refused resize must leave the FAT, the size and the chain as they
// were, which means the number of clusters needed has to be checked before a shortage shows
// halfway.
TEST_F(Files, ResizeTable) {
  struct Case {
    const char* what;
    uint32_t from;  // bytes written first
    uint32_t to;
    uint8_t result;
    uint32_t clusters_after;
  };
  const uint32_t cs = 512;
  // Clusters are rounded up: 1000 bytes need 2, and 5 * 512 + 1 = 2561 bytes need 6. In the last
  // row 65536 clusters would wrap to 0 in a 16-bit count and look like a request for nothing.
  const Case cases[] = {
      {"empty to empty", 0, 0, 1, 0},
      {"empty to one byte", 0, 1, 1, 1},
      {"one cluster to 1000", 100, 1000, 1, 2},
      {"three clusters to one byte", 3 * cs, 1, 1, 1},
      {"to nothing", 3 * cs, 0, 1, 0},
      {"to the same size", 2 * cs, 2 * cs, 1, 2},
      {"empty to several clusters", 0, 5 * cs + 1, 1, 6},
      {"more than the volume holds", 100, 4101 * cs, 0, 1},
      {"more than 65535 clusters", 100, 65536 * cs, 0, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "resize" + std::to_string(n++);
    fat16_dir_entry_struct created = create(name);
    fat16_file_struct* fd = open(created);
    if (c.from) {
      ASSERT_EQ(write(fd, pattern(c.from, 1)), static_cast<int16_t>(c.from));
    }
    const auto fat_before = fat_region();
    const uint64_t writes_before = device_.writes;
    EXPECT_EQ(fat16_resize_file(fd, c.to), c.result);
    if (c.from == 0 && c.to == 0) {
      EXPECT_EQ(device_.writes, writes_before);
    }  // nothing at all
    if (!c.result) {
      EXPECT_EQ(fat_region(), fat_before);
    }  // nothing claimed
    const fat16_dir_entry_struct card = on_card(name);
    EXPECT_EQ(card.file_size, c.result ? c.to : c.from);
    // Counts the chain on the card. fat16_get_next_cluster gives 0 at the end, and the limit of
    // 100 stops the walk if the chain loops.
    uint32_t clusters = 0;
    for (uint16_t cl = card.cluster; cl != 0 && clusters < 100;
         cl = fat16_get_next_cluster(fs(), cl))
      ++clusters;
    EXPECT_EQ(clusters, c.clusters_after);
    if (c.to == 0 && c.result) {
      // An empty file owns no cluster, so its entry has to say 0 once the chain is released.
      EXPECT_EQ(card.cluster, 0);
    }
    fat16_close_file(fd);
  }
}

// The position was 1500, in the third cluster, which the shrinking releases. The handle must let
// go of that cluster, or the next access would touch one that may belong to another file.
TEST_F(Files, ResizeBelowThePositionPullsItBack) {
  fat16_file_struct* fd = open(create("pos.bin"));
  ASSERT_EQ(write(fd, pattern(1500, 1)), 1500);
  ASSERT_EQ(fat16_resize_file(fd, 700), 1);
  EXPECT_EQ(fd->pos, 700u);
  EXPECT_EQ(fd->pos_cluster, 0);
  int32_t at = 100;
  fat16_seek_file(fd, &at, 0);
  std::vector<uint8_t> expect = pattern(1500, 1);
  // 1000 bytes are asked for at 100, but the new end at 700 leaves 600.
  EXPECT_EQ(read(fd, 1000), std::vector<uint8_t>(expect.begin() + 100, expect.begin() + 700));
  EXPECT_EQ(fat16_resize_file(nullptr, 0), 0);
  fat16_close_file(fd);
}

TEST_F(Files, EntriesAsWritten) {
  struct Case {
    std::string name;
    std::vector<uint8_t> ordinals;  // of the long-name slots, in disk order
    const char* short_name;
  };
  const Case cases[] = {
      {"log.txt", {0x41}, "LOG     TXT"},
      {"thirteen.char", {0x41}, "THIRTE~1CHA"},
      {"fourteen.chars", {0x42, 0x01}, "FOURTE~1CHA"},
      {"nine char.base", {0x42, 0x01}, "NINECH~1BAS"},
      {"a.b c.d e", {0x41}, "ABC~1   DE "},
      {"measurement.log", {0x42, 0x01}, "MEASUR~1LOG"},
      {"archive.tar.gz", {0x42, 0x01}, "ARCHIV~1GZ "},
      {"notes.", {0x41}, "NOTES~1    "},
      {"abcdefgh.txt", {0x41}, "ABCDEFGHTXT"},
      {"abcdefghi.txt", {0x41}, "ABCDEF~1TXT"},
      {"thirty-one characters long name", {0x43, 0x02, 0x01}, "THIRTY~1   "},
      {"a+b,c;d=e[f].g", {0x42, 0x01}, "A_B_C_~1G  "},  // characters an alias cannot hold
      {".profile", {0x41}, "PROFIL~1   "},
      {"README.TXT", {0x41}, "README  TXT"},  // an 8.3 name keeps it, with no tail
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fat16_dir_entry_struct e = create(c.name);
    EXPECT_EQ(on_card(c.name).entry_offset, e.entry_offset);
    const uint8_t* short_entry =
        slot(e.entry_offset + 32 * static_cast<uint32_t>(c.ordinals.size()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(short_entry), 11), c.short_name);
    EXPECT_EQ(short_entry[11], FAT16_ATTRIB_ARCHIVE);
    // No clock is set: creation, access and write date 1980-01-01, times 00:00:00.
    const uint8_t stamps[20] = {0,
                                0,
                                0,
                                0,
                                kJan1st1980 & 0xFF,
                                kJan1st1980 >> 8,
                                kJan1st1980 & 0xFF,
                                kJan1st1980 >> 8,
                                0,
                                0,
                                0,
                                0,
                                kJan1st1980 & 0xFF,
                                kJan1st1980 >> 8,
                                0,
                                0,
                                0,
                                0,
                                0,
                                0};
    EXPECT_EQ(std::vector<uint8_t>(short_entry + 12, short_entry + 32),
              std::vector<uint8_t>(std::begin(stamps), std::end(stamps)));
    std::string name;
    for (size_t i = 0; i < c.ordinals.size(); ++i) {
      const uint8_t* lfn = slot(e.entry_offset + 32 * static_cast<uint32_t>(i));
      EXPECT_EQ(lfn[0], c.ordinals[i]);
      EXPECT_EQ(lfn[11], 0x0F);
      EXPECT_EQ(lfn[12], 0);
      EXPECT_EQ(lfn[13], short_name_checksum(short_entry));
      EXPECT_EQ(lfn[26], 0);
      EXPECT_EQ(lfn[27], 0);
    }
    // The piece holding the end: the name's end as 0x0000, then 0xFFFF, unless full.
    const size_t length = c.name.size();
    const uint8_t* last = slot(e.entry_offset);
    const int offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    const size_t used = length - (c.ordinals.size() - 1) * 13;
    for (size_t i = 0; i < 13; ++i) {
      const uint16_t unit = static_cast<uint16_t>(last[offsets[i]] | last[offsets[i] + 1] << 8);
      const uint16_t expected = i < used    ? static_cast<uint8_t>(c.name[length - used + i])
                                : i == used ? 0
                                            : 0xFFFF;
      EXPECT_EQ(unit, expected) << i;
    }
  }
}

// The time the library's clock gives while a test sets it.
fat16_time_struct file_test_now;
uint8_t file_test_clock(fat16_time_struct* now) {
  *now = file_test_now;
  return 1;
}

TEST_F(Files, WritesStampTheWriteDateWhenTheyGrowTheFileOrAtClosing) {
  fat16_set_clock(file_test_clock);
  file_test_now = {2023, 5, 6, 7, 8, 10};
  const fat16_dir_entry_struct e = create("stamped.bin");
  const uint8_t* entry = slot(e.entry_offset + 32);
  auto write_stamp = [&] {
    return std::make_pair(disk::get_le16(entry + 24), disk::get_le16(entry + 22));
  };
  auto stamp_of = [](const fat16_time_struct& t) {
    return std::make_pair(static_cast<uint16_t>((t.year - 1980) << 9 | t.month << 5 | t.day),
                          static_cast<uint16_t>(t.hour << 11 | t.minute << 5 | t.second / 2));
  };
  const auto created = stamp_of(file_test_now);
  EXPECT_EQ(write_stamp(), created);
  struct Step {
    fat16_time_struct now;
    int32_t at;  // where the write starts
    bool grows;  // the write makes the file longer
  };
  const Step steps[] = {
      {{2023, 5, 6, 9, 0, 0}, 0, true},
      {{2024, 1, 2, 3, 4, 6}, 0, false},  // within the file: stamped when closed
      {{2024, 1, 2, 3, 4, 8}, 4, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at);
    const auto before = write_stamp();
    file_test_now = step.now;
    fat16_file_struct* fd = open(on_card("stamped.bin"));
    int32_t at = step.at;
    ASSERT_EQ(fat16_seek_file(fd, &at, FAT16_SEEK_SET), 1);
    ASSERT_EQ(write(fd, pattern(step.grows ? 700 : 10, 1)), step.grows ? 700 : 10);
    EXPECT_EQ(write_stamp(), step.grows ? stamp_of(step.now) : before);
    fat16_close_file(fd);
    EXPECT_EQ(write_stamp(), stamp_of(step.now));
    // The creation date stays.
    EXPECT_EQ(disk::get_le16(entry + 16), created.first);
  }
  fat16_set_clock(nullptr);
}

TEST_F(Files, RenamingToTheEntrysOwnAliasDropsItsLongName) {
  fat16_dir_entry_struct e = create("ReadMe.txt");  // alias README.TXT
  fat16_dir_entry_struct other = create("other.bin");
  // Another entry's alias is taken; the entry's own is its to keep.
  EXPECT_EQ(fat16_rename_file(root(), &other, "README.TXT"), 0);
  ASSERT_EQ(fat16_rename_file(root(), &e, "README.TXT"), 1);
  EXPECT_STREQ(on_card("readme.txt").long_name, "README.TXT");
  EXPECT_EQ(on_card("README.TXT").entry_offset, e.entry_offset);
  EXPECT_EQ(on_card("other.bin").entry_offset, other.entry_offset);
}

// Both names shorten to MEASUR and LOG, so the tail has to differ. Each has 16 characters and two
// pieces, which puts the short entry 64 bytes into the group.
TEST_F(Files, ShortNamesStayUniqueAndSurviveRewrites) {
  const fat16_dir_entry_struct a = create("measurement1.log");
  const fat16_dir_entry_struct b = create("measurement2.log");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(slot(a.entry_offset + 64)), 11),
            "MEASUR~1LOG");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(slot(b.entry_offset + 64)), 11),
            "MEASUR~2LOG");
  // Size and first cluster reach the short entry; its name and checksum are kept.
  for (uint16_t n = 2; n < 0x123; ++n) set_fat(n, 0xFFFF);
  fat16_file_struct* fd = open(b);
  // Clusters 2 to 0x122 are marked as used, so the claim falls on 0x123. Its two bytes differ,
  // which makes a wrong byte order visible.
  ASSERT_EQ(write(fd, pattern(300, 1)), 300);
  fat16_close_file(fd);
  const uint8_t* short_entry = slot(b.entry_offset + 64);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(short_entry), 11), "MEASUR~2LOG");
  // Bytes 26 and 27 hold cluster 0x0123 and bytes 28 to 31 the size 300 = 0x12C, both with the low
  // byte first.
  EXPECT_EQ(std::vector<uint8_t>(short_entry + 26, short_entry + 32),
            (std::vector<uint8_t>{0x23, 0x01, 0x2C, 0x01, 0x00, 0x00}));
  EXPECT_EQ(slot(b.entry_offset)[13], short_name_checksum(short_entry));
  EXPECT_STREQ(on_card("measurement2.log").long_name, "measurement2.log");
}

TEST_F(Files, EntriesOfOtherShapesAreUpdatedInPlaceOnly) {
  // A short entry alone, as PC tools make for 8.3 names, between two neighbours.
  std::memcpy(device_.bytes().data() + root_slot(0), "BEFORE  TXT", 11);
  std::memcpy(device_.bytes().data() + root_slot(1), "README  TXT\x20", 12);
  std::memcpy(device_.bytes().data() + root_slot(2), "AFTER   TXT", 11);
  // A long name of 40 characters (4 pieces) as another system wrote it.
  const std::string forty = "a name of forty characters for the test";
  ASSERT_EQ(forty.size(), 39u);
  const std::string name40 = forty + "!";
  const size_t offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  for (size_t k = 4; k >= 1; --k) {
    uint8_t* s = device_.bytes().data() + root_slot(static_cast<uint32_t>(3 + (4 - k)));
    s[0] = static_cast<uint8_t>(k | (k == 4 ? 0x40 : 0));
    s[11] = 0x0F;
    s[13] = short_name_checksum(reinterpret_cast<const uint8_t*>("ANAMEO~1TXT"));
    for (size_t i = 0; i < 13; ++i) {
      const size_t at = (k - 1) * 13 + i;
      const uint16_t unit = at < 40 ? static_cast<uint8_t>(name40[at]) : at == 40 ? 0 : 0xFFFF;
      s[offsets[i]] = static_cast<uint8_t>(unit);
      s[offsets[i] + 1] = static_cast<uint8_t>(unit >> 8);
    }
  }
  std::memcpy(device_.bytes().data() + root_slot(7), "ANAMEO~1TXT\x20", 12);
  std::memcpy(device_.bytes().data() + root_slot(8), "LAST    TXT", 11);

  // A name that agrees with it in its first 31 or 38 characters names nothing.
  fat16_dir_entry_struct none;
  EXPECT_EQ(fat16_get_dir_entry_of_path(fs(), name40.substr(0, 38).c_str(), &none), 0);
  EXPECT_EQ(fat16_get_dir_entry_of_path(fs(), name40.substr(0, 31).c_str(), &none), 0);
  for (const std::string& name : {std::string("README.TXT"), name40}) {
    const char* path = name.c_str();
    SCOPED_TRACE(path);
    const auto dir_before = bytes(root_slot(0), 9 * 32);
    fat16_dir_entry_struct e = on_card(path);
    fat16_file_struct* fd = open(e);
    ASSERT_NE(fd, nullptr);
    ASSERT_EQ(write(fd, pattern(700, 3)), 700);
    const uint16_t cluster = fd->dir_entry.cluster;
    fat16_close_file(fd);
    const uint32_t short_offset = std::string(path) == "README.TXT" ? root_slot(1) : root_slot(7);
    auto dir_after = bytes(root_slot(0), 9 * 32);
    // Only the write time and date (bytes 22 to 25), the first cluster and the size of
    // the short entry changed.
    for (size_t i = 0; i < dir_after.size(); ++i) {
      const uint32_t at = root_slot(0) + static_cast<uint32_t>(i);
      if (at >= short_offset + 22 && at < short_offset + 32) continue;
      ASSERT_EQ(dir_after[i], dir_before[i]) << "byte " << i;
    }
    const fat16_dir_entry_struct card = on_card(path);
    EXPECT_EQ(card.cluster, cluster);
    EXPECT_EQ(card.file_size, 700u);
  }
}

TEST_F(Files, CreateFindsExistingNamesAndPlacesNewGroupsInFreeRuns) {
  const fat16_dir_entry_struct first = create("Report.txt");
  const uint64_t writes_before = device_.writes;
  fat16_dir_entry_struct again;
  EXPECT_EQ(fat16_create_file(root(), "Report.txt", &again), 1);
  EXPECT_EQ(device_.writes, writes_before);
  EXPECT_EQ(again.entry_offset, first.entry_offset);
  // Names are compared without regard to case: the existing entry is found.
  EXPECT_EQ(create("report.TXT").entry_offset, first.entry_offset);
  EXPECT_EQ(create("REPORT.TXT").entry_offset, first.entry_offset);

  // Names longer than 31 characters are written whole; a decoded entry keeps the first
  // 31. A name that agrees only in the first 31 characters is another file.
  const std::string forty = "forty characters of a name, cut at 31!!";
  const fat16_dir_entry_struct cut = create(forty);
  EXPECT_EQ(std::string(cut.long_name), forty.substr(0, 31));
  EXPECT_EQ(create(forty).entry_offset, cut.entry_offset);
  EXPECT_EQ(on_card(forty).entry_offset, cut.entry_offset);
  const fat16_dir_entry_struct other = create(forty.substr(0, 31) + "different tail");
  EXPECT_NE(other.entry_offset, cut.entry_offset);
  EXPECT_EQ(on_card(forty.substr(0, 31) + "different tail").entry_offset, other.entry_offset);
  fat16_dir_entry_struct none;
  EXPECT_EQ(fat16_get_dir_entry_of_path(fs(), forty.substr(0, 31).c_str(), &none), 0);

  // The handle's position does not hide an entry from a creation: the whole directory
  // is searched, and the handle is back at its first entry.
  fat16_dir_entry_struct e;
  fat16_reset_dir(root());
  fat16_read_dir(root(), &e);
  fat16_read_dir(root(), &e);
  EXPECT_EQ(create("Report.txt").entry_offset, first.entry_offset);
  EXPECT_EQ(root()->entry_next, 0);

  // Two more files: the first will leave a hole of two slots between entries.
  create("second.txt");
  create("blocker.txt");

  // Runs: a 13-character name needs as many free slots as its group (two), a
  // 14-character one three; a shorter deleted run is skipped.
  fat16_dir_entry_struct victim = on_card("second.txt");  // 2 slots
  ASSERT_EQ(fat16_delete_file(fs(), &victim), 1);
  const fat16_dir_entry_struct fourteen = create("fourteen.chars");
  EXPECT_NE(fourteen.entry_offset, victim.entry_offset);
  const fat16_dir_entry_struct thirteen = create("thirteen.char");
  EXPECT_EQ(thirteen.entry_offset, victim.entry_offset);  // reused
  EXPECT_EQ(fat16_create_file(root(), "", &e), 0);
  EXPECT_EQ(fat16_create_file(nullptr, "x", &e), 0);
}

// The root directory has a fixed size of 512 slots and cannot grow like a sub-directory. The
// refusal has to come before anything is written.
TEST_F(Files, FullRootDirectoryRefusesNewEntries) {
  for (uint32_t i = 0; i < 512; ++i)
    std::memcpy(device_.bytes().data() + root_slot(i), "USED    BIN", 11);
  const auto before = device_.bytes();
  fat16_dir_entry_struct e;
  EXPECT_EQ(fat16_create_file(root(), "new.txt", &e), 0);
  EXPECT_EQ(device_.bytes(), before);
}

// When no run of free slots is left, a cluster is claimed, cleared and only then linked to the
// directory. In another order a failure could leave old bytes readable as entries.
TEST_F(Files, SubDirectoryGrowsByAClearedCluster) {
  const fat16_dir_entry_struct sub_entry = make_subdir("SUB        ", 50, 0);
  fat16_dir_struct* sub = fat16_open_dir(fs(), &sub_entry);
  ASSERT_NE(sub, nullptr);
  // Old bytes in every free cluster that could be claimed.
  const uint32_t data = fs()->header.cluster_zero_offset;
  for (uint32_t c = 2; c < 60; ++c) {
    // Cluster 50 holds the directory itself. 'X' is neither the free nor the deleted mark, so a
    // slot left uncleared would show up as an entry.
    if (c != 50) std::memset(device_.bytes().data() + data + (c - 2) * 512, 'X', 512);
  }
  for (int i = 0; i < 7; ++i) create("f" + std::to_string(i) + ".txt", sub);  // 2 + 14 slots: full
  EXPECT_EQ(fat(50), 0xFFFF);
  // The link into the second FAT copy fails (claim: 2 writes, clearing: 8, link: 2):
  // the directory keeps its one cluster in both copies and the claim is given back.
  const auto fat_before = fat_region();
  // Eleven writes pass and the twelfth fails, when the first FAT copy already has the link.
  // Undoing the growth must therefore restore that copy too.
  device_.fail_writes_from(2 + 8 + 1, 1);
  fat16_dir_entry_struct failed;
  EXPECT_EQ(fat16_create_file(sub, "next one.txt", &failed), 0);
  EXPECT_EQ(fat_region(), fat_before);
  const fat16_dir_entry_struct grown = create("next one.txt", sub);
  const uint16_t added = fat(50);
  ASSERT_NE(added, 0xFFFF);
  EXPECT_EQ(fat(added), 0xFFFF);
  // The new group starts in slot 0 of the added cluster. It takes two slots, and the other 14 must
  // be zero.
  EXPECT_EQ(grown.entry_offset, data + (added - 2u) * 512);
  for (uint32_t i = 2; i < 16; ++i) EXPECT_EQ(slot(grown.entry_offset + 32 * i)[0], 0) << i;
  std::vector<std::string> names;
  fat16_dir_entry_struct e;
  fat16_reset_dir(sub);
  while (fat16_read_dir(sub, &e)) names.emplace_back(e.long_name);
  EXPECT_EQ(names.size(), 2u + 7 + 1);
  EXPECT_EQ(names.back(), "next one.txt");
  fat16_close_dir(sub);
}

// 20 characters make two pieces, so with the short entry three slots are marked. The 1200 bytes
// occupy three clusters.
TEST_F(Files, DeleteMarksTheGroupAndReleasesTheChainOnce) {
  fat16_dir_entry_struct e = create("delete me please.txt");  // 2 pieces
  fat16_file_struct* fd = open(e);
  ASSERT_EQ(write(fd, pattern(1200, 1)), 1200);
  const uint16_t first = fd->dir_entry.cluster;
  fat16_close_file(fd);
  // The entry from the creation still says cluster 0: the card's chain is released.
  EXPECT_EQ(fat16_delete_file(fs(), &e), 1);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(slot(e.entry_offset + 32 * i)[0], 0xE5) << i;
  EXPECT_EQ(fat(first), 0);
  // Its clusters go to another file; deleting the old entry again changes nothing.
  fd = open(create("other.bin"));
  ASSERT_EQ(write(fd, pattern(1200, 2)), 1200);
  // The released clusters are claimed again at once, so releasing them a second time would take
  // them from other.bin.
  EXPECT_EQ(fd->dir_entry.cluster, first);
  fat16_close_file(fd);
  const auto before = device_.bytes();
  // The caller's entry is out of date by now. The deletion must compare it with the card and
  // refuse, without a single byte changed.
  EXPECT_EQ(fat16_delete_file(fs(), &e), 0);
  EXPECT_EQ(device_.bytes(), before);

  fat16_dir_entry_struct empty = create("empty");
  EXPECT_EQ(fat16_delete_file(fs(), &empty), 1);
  // An entry with offset 0 does not point into any directory, so there is nothing to mark as
  // deleted.
  fat16_dir_entry_struct nowhere{};
  std::strcpy(nowhere.long_name, "x");
  EXPECT_EQ(fat16_delete_file(fs(), &nowhere), 0);
  EXPECT_EQ(fat16_delete_file(nullptr, &empty), 0);
}

// A handle remembers where its entry was. Once those slots belong to other.txt, recording a size
// or cluster there would damage that file, so the handle must find that the entry is no longer its
// own.
TEST_F(Files, HandleKeptAcrossADeletionNeverRewritesAnotherEntry) {
  fat16_dir_entry_struct first = create("first.txt");
  fat16_file_struct* stale = open(first);
  ASSERT_EQ(fat16_delete_file(fs(), &first), 1);
  const fat16_dir_entry_struct other = create("other.txt");
  ASSERT_EQ(other.entry_offset, first.entry_offset);  // the slots are taken again
  const auto group = bytes(other.entry_offset, 64);
  EXPECT_EQ(write(stale, pattern(10, 1)), 0);  // its growth cannot be recorded
  EXPECT_EQ(bytes(other.entry_offset, 64), group);
  // For a file whose entry is intact, an empty one included, a resize to 0 succeeds; here it must
  // fail.
  EXPECT_EQ(fat16_resize_file(stale, 0), 0);
  EXPECT_EQ(bytes(other.entry_offset, 64), group);
  fat16_close_file(stale);
}

// Releasing a directory that still has entries would leave their chains with no owner, and
// deleting "." would release the directory through its own entry.
TEST_F(Files, DeleteRefusesDirectoriesWithEntriesAndDotEntries) {
  const fat16_dir_entry_struct sub_entry = make_subdir("SUB        ", 50, 0);
  fat16_dir_struct* sub = fat16_open_dir(fs(), &sub_entry);
  fat16_dir_entry_struct inner = create("inner.txt", sub);
  fat16_dir_entry_struct dot;
  ASSERT_EQ(fat16_read_dir(sub, &dot), 1);
  ASSERT_STREQ(dot.long_name, ".");
  fat16_close_dir(sub);
  fat16_dir_entry_struct d = on_card("SUB");
  EXPECT_EQ(fat16_delete_file(fs(), &d), 0);
  EXPECT_EQ(fat16_delete_file(fs(), &dot), 0);
  // The refusals must leave the directory's chain in place.
  EXPECT_EQ(fat(50), 0xFFFF);
  EXPECT_EQ(fat16_delete_file(fs(), &inner), 1);
  EXPECT_EQ(fat16_delete_file(fs(), &d), 1);  // only . and .. are left
  EXPECT_EQ(fat(50), 0);
}

TEST_F(Files, CorruptedEntriesFailWithoutWritingOutsideTheVolume) {
  // Hand-made short entries: a first cluster beyond the table, a huge size on a
  // one-cluster chain, a chain that loops.
  auto put_entry = [&](uint32_t at, const char* name11, uint16_t cluster, uint32_t size) {
    uint8_t* s = device_.bytes().data() + root_slot(at);
    std::memcpy(s, name11, 11);
    s[11] = 0x20;
    // Cluster and size are stored with the low byte first, the cluster at bytes 26 and 27, the
    // size at 28 to 31.
    s[26] = static_cast<uint8_t>(cluster);
    s[27] = static_cast<uint8_t>(cluster >> 8);
    for (int i = 0; i < 4; ++i) s[28 + i] = static_cast<uint8_t>(size >> (8 * i));
  };
  put_entry(0, "BEYOND  BIN", 0xF000, 1000);
  put_entry(1, "HUGE    BIN", 10, 0xFFFFFFF0);
  put_entry(2, "LOOP    BIN", 20, 100000);
  put_entry(3, "NOCHAIN BIN", 0, 100);  // a size but no cluster
  put_entry(4, "ONE     BIN", 1, 512);  // cluster 1 names no data
  set_fat(10, 0xFFFF);
  set_fat(20, 21);
  set_fat(21, 20);
  device_.restrict_writes(fs()->header.fat_offset, fs()->header.size);

  fat16_file_struct* fd = open(on_card("BEYOND.BIN"));
  uint8_t buffer[600];
  // The data clusters are 2 to 4101, so 0xF000 has neither a FAT entry nor data. Reading, writing
  // and resizing must refuse it before working out an offset.
  EXPECT_EQ(fat16_read_file(fd, buffer, sizeof buffer), -1);
  EXPECT_EQ(fat16_write_file(fd, buffer, sizeof buffer), -1);
  EXPECT_EQ(fat16_resize_file(fd, 5000), 0);
  fat16_close_file(fd);

  fd = open(on_card("HUGE.BIN"));
  EXPECT_EQ(fat16_read_file(fd, buffer, sizeof buffer), 512);  // the chain ends first
  // The size promises more data but the chain is at its end. That is reported as an error and not
  // as 0, which would mean a regular end of file.
  EXPECT_EQ(fat16_read_file(fd, buffer, sizeof buffer), -1);
  int32_t far = 0x7FFFFFF0;
  // The target lies below the recorded size, so the seek succeeds without growing the file. The
  // missing chain is noticed by the read and the write.
  ASSERT_EQ(fat16_seek_file(fd, &far, 0), 1);
  EXPECT_EQ(fat16_read_file(fd, buffer, sizeof buffer), -1);
  EXPECT_EQ(fat16_write_file(fd, buffer, sizeof buffer), -1);
  fat16_close_file(fd);

  // The cluster claimed for its first data reaches the entry although the size stays.
  fd = open(on_card("NOCHAIN.BIN"));
  // The position is 0 and the size stays 100, so a size comparison alone would see no reason to
  // rewrite the entry. The new first cluster must be recorded all the same, or the data would be
  // lost.
  EXPECT_EQ(write(fd, pattern(10, 4)), 10);
  fat16_close_file(fd);
  const fat16_dir_entry_struct nochain = on_card("NOCHAIN.BIN");
  ASSERT_TRUE(fat16_cluster_valid(fs(), nochain.cluster));
  EXPECT_EQ(fat(nochain.cluster), 0xFFFF);
  fd = open(nochain);
  EXPECT_EQ(read(fd, 10), pattern(10, 4));
  fat16_close_file(fd);

  // Writing at the end of a chain that starts at cluster 1 claims nothing.
  fd = open(on_card("ONE.BIN"));
  far = 0;
  // The end, 512, is a cluster boundary, where a write would normally claim a cluster and link it
  // to the chain.
  ASSERT_EQ(fat16_seek_file(fd, &far, 2), 1);
  const auto fat_before = fat_region();
  EXPECT_EQ(write(fd, pattern(10, 5)), -1);
  EXPECT_EQ(fat_region(), fat_before);
  fat16_close_file(fd);

  fd = open(on_card("LOOP.BIN"));
  far = 50000;
  ASSERT_EQ(fat16_seek_file(fd, &far, 0), 1);
  // Byte 50000 is 97 clusters into the chain. Simply following 20 and 21 in turn would end on
  // cluster 21 and return its data, so the loop has to be recognised.
  EXPECT_EQ(fat16_read_file(fd, buffer, sizeof buffer), -1);
  EXPECT_EQ(fat16_resize_file(fd, 90000), 0);
  fat16_close_file(fd);
  fat16_dir_entry_struct loop = on_card("LOOP.BIN");
  EXPECT_EQ(fat16_delete_file(fs(), &loop), 1);  // releasing a loop ends
  EXPECT_EQ(fat(20), 0);
  EXPECT_EQ(fat(21), 0);
}

// Clusters of 96 bytes (sectors of 96): clearing a claimed directory cluster stays
// within it and leaves the data of the cluster behind it alone.
TEST(OddClusterSize, GrowingASubDirectoryClearsOnlyTheNewCluster) {
  // The sectors are 6 reserved, two FATs of 86, 6 for the root directory and 4100 of data. 16 root
  // entries take 512 bytes, which is rounded up to 6 sectors of 96.
  BootSector b;
  b.bytes_per_sector = 96;
  b.reserved_sectors = 6;
  b.sectors_per_fat = 86;
  b.max_root_entries = 16;
  b.sector_count = 6 + 2 * 86 + 6 + 4100;
  ImageDevice device(make_fat16_image(b, b.sector_count * 96ull));
  MountedVolume volume(-1);
  ASSERT_NE(volume.fs, nullptr);
  const fat16_header_struct& h = volume.fs->header;
  // The rest depends on this: 96 bytes hold three slots and are not a multiple of 64, so clearing
  // in whole blocks of 64 would run 32 bytes into the next cluster.
  ASSERT_EQ(h.cluster_size, 96u);
  auto set_fat = [&](uint32_t n, uint16_t v) { test_support::set_fat(device.bytes(), h, n, v); };
  auto cluster_at = [&](uint16_t c) {
    return device.bytes().data() + h.cluster_zero_offset + (c - 2u) * 96;
  };
  // A full sub-directory in cluster 2, cluster 3 free, a file's data in cluster 4.
  std::memcpy(device.bytes().data() + h.root_dir_offset, "SUB        \x10", 12);
  device.bytes()[h.root_dir_offset + 26] = 2;
  std::memcpy(cluster_at(2), ".          \x10", 12);
  cluster_at(2)[26] = 2;
  std::memcpy(cluster_at(2) + 32, "..         \x10", 12);
  // This is the third and last slot of cluster 2, so the next creation has to add a cluster.
  std::memcpy(cluster_at(2) + 64, "FULL    TXT", 11);
  std::memset(cluster_at(4), 0xAB, 96);
  set_fat(2, 0xFFFF);
  // With 2 and 4 in use, cluster 3 is the first free one, right in front of the data to be
  // protected.
  set_fat(4, 0xFFFF);

  fat16_dir_entry_struct sub;
  ASSERT_EQ(fat16_get_dir_entry_of_path(volume.fs, "SUB", &sub), 1);
  fat16_dir_struct* dd = fat16_open_dir(volume.fs, &sub);
  fat16_dir_entry_struct e;
  EXPECT_EQ(fat16_create_file(dd, "a", &e), 1);
  fat16_close_dir(dd);
  EXPECT_EQ(e.entry_offset, h.cluster_zero_offset + 96u);  // cluster 3
  EXPECT_EQ(std::vector<uint8_t>(cluster_at(4), cluster_at(4) + 96),
            std::vector<uint8_t>(96, 0xAB));
  // Finding the file by its path shows that cluster 2 now leads to cluster 3.
  EXPECT_EQ(fat16_get_dir_entry_of_path(volume.fs, "SUB/a", &e), 1);
}

}  // namespace
