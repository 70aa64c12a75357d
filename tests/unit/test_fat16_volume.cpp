// FAT16 volume: which boot sectors are accepted, the geometry derived from them, the
// console messages of a failed open, and the volume's size and free space.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/rprintf.h"
#include "storage/fat16.h"
#include "storage/fat16_internal.h"
#include "support/case_name.h"
#include "support/fat_image.h"
#include "support/image_device.h"

namespace {

using test_support::BootSector;
using test_support::image_device_read;
using test_support::image_device_read_interval;
using test_support::image_device_write;
using test_support::ImageDevice;
using test_support::make_fat16_image;

// Shared by every test that opens a partition with capture() installed, so a test clears it before
// the open. Otherwise text from an earlier failed open would end up in its comparison.
std::string console;
int capture(int c) {
  console += static_cast<char>(c);
  return c;
}

int discard(int c) { return c; }

// The default type 0x0E differs from the 6 that a successful open stores, so a test can tell that
// the open rewrote the field.
partition_struct partition_at(uint32_t first_sector, uint8_t type = 0x0E) {
  return {image_device_read, image_device_read_interval, image_device_write, type, first_sector, 0};
}

// Sectors of a volume with `clusters` data clusters of one sector behind the layout.
BootSector with_clusters(uint32_t clusters, uint16_t sectors_per_fat) {
  BootSector b;
  b.sectors_per_fat = sectors_per_fat;
  // One reserved sector, two FAT copies and 32 sectors of root directory come before the data. For
  // 4100 clusters and 17 sectors per FAT that is 1 + 34 + 32 + 4100 = 4167 sectors.
  b.sector_count = 1 + 2u * sectors_per_fat + 32 + clusters;
  return b;
}

TEST(Fat16Open, WorkedExampleGeometry) {
  BootSector b;
  b.sectors_per_cluster = 16;
  b.reserved_sectors = 22;
  b.sectors_per_fat = 245;
  b.sector_count = 1002496;
  // The partition starts at byte 1024 * 512 = 524288. The FAT begins at 535552, which is behind
  // the 1025 sectors asked for here, so the open has to get its geometry from the boot sector
  // alone.
  ImageDevice device(make_fat16_image(b, 1025 * 512, 1024 * 512, false));
  partition_struct partition = partition_at(1024);
  fat16_fs_struct* fs = fat16_open(&partition);
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(partition.type, 6);
  EXPECT_EQ(fs->partition, &partition);
  // 524288 + 22 * 512 = 535552. Two FATs of 245 sectors add 250880 bytes to reach the root
  // directory, and its 16384 bytes lead to cluster_zero_offset.
  EXPECT_EQ(fs->header.fat_offset, 535552u);
  EXPECT_EQ(fs->header.root_dir_offset, 786432u);
  EXPECT_EQ(fs->header.cluster_zero_offset, 802816u);
  EXPECT_EQ(fs->header.cluster_size, 8192u);
  // The data area has (1002496 - 22 - 490 - 32) / 16 = 62622 clusters. Two reserved entries are
  // added and each entry takes two bytes: 62624 * 2 = 125248.
  EXPECT_EQ(fs->header.fat_size, 125248u);
  EXPECT_EQ(fs->header.size, 513277952u);
  EXPECT_EQ(fs->header.sector_size, 512u);
  // Counts data clusters only, 62622 * 8192, and so is smaller than header.size, which covers all
  // 1002496 sectors.
  EXPECT_EQ(fat16_get_fs_size(fs), 512999424u);
  fat16_close(fs);
}

struct HeaderCase {
  const char* what;
  BootSector boot;
  bool accepted;
  // Bytes of the FAT that are in use, (clusters + 2) * 2, not the whole sectors set aside for it:
  // 4085 clusters give 8174.
  uint32_t fat_size;  // when accepted
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case text for a
// failing parameter instead of a dump of its bytes.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.what; }

// Works on a copy, so a table row can change one field of a valid layout. The lambdas capture
// nothing, which lets them convert to the plain function pointer.
BootSector edit(BootSector b, void (*change)(BootSector&)) {
  change(b);
  return b;
}

// Refused rows mostly break one rule and keep the rest valid. With 65525 clusters the FAT needs
// 131054 bytes and 256 sectors hold 131072, so the cluster count alone causes the refusal. With
// 4100 clusters 8204 bytes are needed, which 17 sectors hold and 16 (8192 bytes) do not.
const HeaderCase kHeaderCases[] = {
    {"4084 clusters are FAT12", with_clusters(4084, 16), false, 0},
    {"4085 clusters", with_clusters(4085, 16), true, 8174},
    {"65524 clusters", with_clusters(65524, 256), true, 131052},
    {"65525 clusters are FAT32", with_clusters(65525, 256), false, 0},
    {"32-bit count wins over the 16-bit one",
     edit(with_clusters(4100, 17), [](BootSector& b) { b.sector_count_16 = 100; }), true, 8204},
    {"16-bit count alone",
     edit(with_clusters(4100, 17),
          [](BootSector& b) {
            // The count has to be copied before the 32-bit field is zeroed. 4167 fits in 16 bits,
            // so the cast loses nothing.
            b.sector_count_16 = static_cast<uint16_t>(b.sector_count);
            b.sector_count = 0;
          }),
     true, 8204},
    {"both counts 0", edit(with_clusters(4100, 17), [](BootSector& b) { b.sector_count = 0; }),
     false, 0},
    {"no sectors per FAT",
     edit(with_clusters(4100, 17), [](BootSector& b) { b.sectors_per_fat = 0; }), false, 0},
    {"0 bytes per sector",
     edit(with_clusters(4100, 17), [](BootSector& b) { b.bytes_per_sector = 0; }), false, 0},
    {"sector of 100 bytes",
     edit(with_clusters(4100, 17), [](BootSector& b) { b.bytes_per_sector = 100; }), false, 0},
    {"0 sectors per cluster",
     edit(with_clusters(4100, 17), [](BootSector& b) { b.sectors_per_cluster = 0; }), false, 0},
    {"cluster of 65536 bytes",
     edit(BootSector{},
          [](BootSector& b) {
            // 128 * 512 = 65536 is one more than 16 bits can hold. The sector count still gives
            // 4100 clusters, so only the cluster size separates this row from the accepted one
            // with 64 sectors.
            b.sectors_per_cluster = 128;
            b.sector_count = 1 + 34 + 32 + 128u * 4100;
          }),
     false, 0},
    {"cluster of 32768 bytes",
     edit(BootSector{},
          [](BootSector& b) {
            b.sectors_per_cluster = 64;
            b.sector_count = 1 + 34 + 32 + 64u * 4100;
          }),
     true, 8204},
    {"no FAT copy", edit(with_clusters(4100, 17), [](BootSector& b) { b.fat_copies = 0; }), false,
     0},
    {"no reserved sector: the FAT over the boot sector",
     edit(with_clusters(4100, 17), [](BootSector& b) { b.reserved_sectors = 0; }), false, 0},
    {"FAT too small for the clusters", with_clusters(4100, 16), false, 0},
    {"layout larger than the volume",
     edit(with_clusters(4100, 17),
          [](BootSector& b) {
            // The reserved area alone is longer than the 5000 sectors of the volume. An unchecked
            // unsigned subtraction would wrap round to a huge cluster count here.
            b.reserved_sectors = 60000;
            b.sector_count = 5000;
          }),
     false, 0},
    {"volume ending beyond 4 GiB",
     edit(BootSector{},
          [](BootSector& b) {
            // 131128 sectors of 32768 bytes pass 2^32 by 56 sectors. The 65524 clusters are within
            // the FAT16 range and the 5 FAT sectors are enough for them, which leaves the byte
            // size as the reason to refuse.
            b.bytes_per_sector = 32768;
            b.reserved_sectors = 65535;
            b.fat_copies = 1;
            b.sectors_per_fat = 5;
            b.max_root_entries = 65535;               // 64 sectors
            b.sector_count = 65535 + 5 + 64 + 65524;  // 131128 sectors of 32 KiB
          }),
     false, 0},
    {"volume ending just below 4 GiB",
     edit(BootSector{},
          [](BootSector& b) {
            b.bytes_per_sector = 32768;
            b.reserved_sectors = 65535;
            b.fat_copies = 1;
            b.sectors_per_fat = 5;
            b.max_root_entries = 65535;
            // 131072 - 65535 - 5 - 64 = 65468 clusters, so the expected fat_size is 2 * 65468 + 4
            // = 130940.
            b.sector_count = 131072;
          }),
     true, 2 * (131072 - 65535 - 5 - 64) + 4},
    {"zeros", BootSector{0, 0, 0, 0, 0, 0, 0, 0}, false, 0},
};

class Fat16OpenHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(Fat16OpenHeader, AcceptsOnlyGeometryItCanServe) {
  const HeaderCase& c = GetParam();
  ImageDevice device(make_fat16_image(c.boot, 4096, 0, false));
  // 0xFF is neither the default type nor 6, so the checks below can see both that a refusal leaves
  // the type alone and that a success replaces it.
  partition_struct partition = partition_at(0, 0xFF);
  console.clear();
  rprintf_devopen(capture);
  fat16_fs_struct* fs = fat16_open(&partition);
  // Switched back before the first ASSERT, because a fatal failure returns from the test at once
  // and would leave capture() installed for later tests.
  rprintf_devopen(discard);
  // Holds for accepted and refused volumes alike: opening must not change the medium.
  EXPECT_EQ(device.writes, 0u);
  ASSERT_EQ(fs != nullptr, c.accepted);
  if (fs == nullptr) {
    EXPECT_EQ(console, "Failed Reading Header\r\n\r");
    EXPECT_EQ(partition.type, 0xFF);
    return;
  }
  EXPECT_EQ(console, "");
  EXPECT_EQ(partition.type, 6);
  EXPECT_EQ(fs->header.fat_size, c.fat_size);
  EXPECT_LE(fs->header.fat_offset, fs->header.root_dir_offset);
  const uint32_t bps = c.boot.bytes_per_sector;
  // The root directory is rounded up to whole sectors. 65535 entries take 2097120 bytes, which
  // becomes 64 sectors of 32768, or 2097152 bytes.
  EXPECT_EQ(fs->header.cluster_zero_offset - fs->header.root_dir_offset,
            (32u * c.boot.max_root_entries + bps - 1) / bps * bps);
  fat16_close(fs);
}

INSTANTIATE_TEST_SUITE_P(Boots, Fat16OpenHeader, ::testing::ValuesIn(kHeaderCases),
                         [](const auto& param_info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, and they must be unique, so the free text of the row goes
                           // through case_name() first.
                           return test_support::case_name(param_info.param.what);
                         });

TEST(Fat16Open, DataRegionStartsAtTheSectorBehindTheRootDirectory) {
  BootSector b = with_clusters(4100, 17);
  // 3200 / 512 is 6.25. Rounding down would put the data region at sector 41, inside the last
  // directory entries, instead of at 1 + 34 + 7 = 42.
  b.max_root_entries = 100;  // 3200 bytes: 7 sectors
  b.sector_count = 1 + 34 + 7 + 4100;
  ImageDevice device(make_fat16_image(b, 4096));
  partition_struct partition = partition_at(0);
  fat16_fs_struct* fs = fat16_open(&partition);
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(fs->header.root_dir_offset, 512u * 35);
  EXPECT_EQ(fs->header.cluster_zero_offset, 512u * 42);
  // Turns fat_size back into clusters: two bytes per entry, less the two reserved entries.
  EXPECT_EQ(fs->header.fat_size / 2 - 2, 4100u);
  fat16_close(fs);
}

TEST(Fat16Open, RefusesPartitionsItCannotUse) {
  ImageDevice device(make_fat16_image(BootSector{}, 4096));
  EXPECT_EQ(fat16_open(nullptr), nullptr);
  partition_struct read_only = partition_at(0);
  // A partition without a write function is refused even though its boot sector is good.
  read_only.device_write = nullptr;
  EXPECT_EQ(fat16_open(&read_only), nullptr);

  // A boot sector that cannot be read is reported like a bad one.
  partition_struct partition = partition_at(0);
  device.fail_reads_from(0);
  console.clear();
  rprintf_devopen(capture);
  EXPECT_EQ(fat16_open(&partition), nullptr);
  rprintf_devopen(discard);
  EXPECT_EQ(console, "Failed Reading Header\r\n\r");

  // The whole-device form reads the parameter block at byte 11; closing leaves the
  // partition usable again.
  device.fail_reads_from(-1);
  device.log_accesses = true;
  fat16_fs_struct* fs = fat16_open(&partition);
  ASSERT_NE(fs, nullptr);
  // One read is the whole cost of an open. Its 25 bytes cover offsets 11 to 35, from the bytes per
  // sector to the end of the 32-bit sector count.
  ASSERT_EQ(device.read_log.size(), 1u);
  EXPECT_EQ(device.read_log[0].offset, 11u);
  EXPECT_EQ(device.read_log[0].length, 25u);
  fat16_close(fs);
  // Closing null must do nothing.
  fat16_close(nullptr);
  fs = fat16_open(&partition);
  EXPECT_NE(fs, nullptr);
  fat16_close(fs);
}

// Boot sectors of random bytes: either refused, or a geometry that holds together.
TEST(Fat16Open, RandomBootSectorsAreRefusedOrConsistent) {
  // The fixed seed makes a failing round repeatable. Bits 16 to 23 are used because the low bits
  // of such a generator repeat after short periods.
  uint32_t state = 12345;
  auto next = [&] {
    state = state * 1103515245u + 12345u;
    return static_cast<uint8_t>(state >> 16);
  };
  int accepted = 0;
  rprintf_devopen(discard);
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> sector(512);
    for (auto& b : sector) b = next();
    // Purely random sectors are seldom valid, so every odd round builds a plausible layout.
    // Without those rounds the consistency checks would hardly run.
    if (round % 2) {  // near a real layout: random within ranges, the rest random bytes
      BootSector b;
      b.bytes_per_sector = static_cast<uint16_t>(512u << (next() % 4));
      b.sectors_per_cluster = static_cast<uint8_t>(1u << (next() % 7));
      b.reserved_sectors = static_cast<uint16_t>(1 + next() % 8);
      b.fat_copies = static_cast<uint8_t>(1 + next() % 3);
      b.max_root_entries = static_cast<uint16_t>(next() * 8);
      b.sectors_per_fat = static_cast<uint16_t>(1 + next() + (next() % 2) * 256);
      // Gives 4000 to 69535 clusters, which spans both limits, 4085 and 65524, so this branch
      // yields refused volumes too.
      const uint32_t clusters =
          4000 + (static_cast<uint32_t>(next()) << 8 | static_cast<uint32_t>(next()));
      b.sector_count = b.reserved_sectors + b.fat_copies * unsigned{b.sectors_per_fat} +
                       (32u * b.max_root_entries + b.bytes_per_sector - 1) / b.bytes_per_sector +
                       clusters * b.sectors_per_cluster;
      // Writes the fields over the random sector, leaving the bytes outside them random.
      b.write_to(sector);
    }
    ImageDevice device(sector);
    partition_struct partition = partition_at(0);
    fat16_fs_struct* fs = fat16_open(&partition);
    EXPECT_EQ(device.writes, 0u);
    if (fs == nullptr) continue;
    ++accepted;
    const fat16_header_struct& h = fs->header;
    EXPECT_NE(h.cluster_size, 0u);
    EXPECT_LE(h.fat_offset, h.root_dir_offset);
    EXPECT_LE(h.root_dir_offset, h.cluster_zero_offset);
    EXPECT_GE(h.fat_copy_size, h.fat_size);
    // Computed in 64 bits, so a data region that ran past 4 GiB could not wrap round and pass as
    // small.
    EXPECT_LE(uint64_t{h.cluster_zero_offset} + uint64_t{h.fat_size / 2 - 2} * h.cluster_size,
              uint64_t{h.size});
    fat16_close(fs);
  }
  EXPECT_GT(accepted, 50) << "accepted " << accepted;  // the consistency checks above ran
}

TEST(Fat16Usage, FreeSpaceCountsZeroEntriesOfTheFatInUse) {
  struct Case {
    const char* what;
    uint32_t clusters;
    uint16_t sectors_per_fat;
    std::vector<std::pair<uint32_t, uint16_t>> entries;  // FAT entries set
    // Signed, because used entries lower the count while cleared reserved entries raise it:
    // zeroing entries 0 and 1 gives +2.
    int64_t free_clusters_vs_size;                       // free minus data clusters
  };
  const Case cases[] = {
      {"empty volume", 4100, 17, {}, 0},
      {"reserved entries 0", 4100, 17, {{0, 0}, {1, 0}}, 2},
      {"bad, last and chain entries are used",
       4100,
       17,
       {{2, 0xFFF7}, {3, 0xFFFF}, {4, 5}, {5, 0xFFF8}, {6, 0xFFF0}},
       -5},
      {"last entries of a FAT not a multiple of 32 bytes",
       4085,
       16,
       {{4085, 0xFFFF}, {4086, 0xFFFF}},
       -2},
      {"largest FAT, read in two chunks", 65524, 256, {{65525, 0xFFFF}, {32767, 0xFFFF}}, -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const BootSector b = with_clusters(c.clusters, c.sectors_per_fat);
    // Long enough for the boot sector and both FATs, since the free-space scan really reads the
    // table. The first FAT starts at byte 512, the offset given to put_fat_entry() below.
    auto image = make_fat16_image(b, 512u * (1 + 2u * c.sectors_per_fat));
    for (const auto& [n, v] : c.entries) test_support::put_fat_entry(image, 512, n, v);
    ImageDevice device(std::move(image));
    partition_struct partition = partition_at(0);
    fat16_fs_struct* fs = fat16_open(&partition);
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(fat16_get_fs_size(fs), c.clusters * 512u);
    device.log_accesses = true;
    EXPECT_EQ(fat16_get_fs_free(fs),
              static_cast<uint32_t>((c.clusters + c.free_clusters_vs_size) * 512));
    // 65504 is 2047 pieces of 32 bytes, which leaves tails of 30 and 14. Both chunk lengths are
    // even, so no entry is split, and entry 32767 at byte 65534 is the first one of the second
    // chunk.
    if (c.clusters == 65524) {  // 131052 bytes: 65534 and 65518, each whole pieces then a tail
      ASSERT_EQ(device.read_log.size(), 4u);
      const uint32_t expected[4][2] = {
          {512, 65504}, {512 + 65504, 30}, {512 + 65534, 65504}, {512 + 65534 + 65504, 14}};
      for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(device.read_log[i].offset, expected[i][0]) << i;
        EXPECT_EQ(device.read_log[i].length, expected[i][1]) << i;
      }
      EXPECT_EQ(device.interval_calls, 2u);
    }
    device.fail_reads_from(3);
    // A failed read gives 0, not the count reached so far.
    EXPECT_EQ(fat16_get_fs_free(fs), 0u);
    fat16_close(fs);
  }
  EXPECT_EQ(fat16_get_fs_size(nullptr), 0u);
  EXPECT_EQ(fat16_get_fs_free(nullptr), 0u);
}

}  // namespace
