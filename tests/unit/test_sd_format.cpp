// Card formatting: the bytes of the fixed layout, the order the blocks reach the card,
// the refusals and failures, and the result checked by the standard FAT tools.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <type_traits>

#include "card_slot.h"
#include "storage/fat16.h"
#include "storage/partition.h"
#include "support/scratch_dir.h"
#include "test_sd_fixture.h"

// The driver's operations are the partition's device callbacks.
static_assert(std::is_same_v<decltype(&sd_raw_read), device_read_t>);
static_assert(std::is_same_v<decltype(&sd_raw_read_interval), device_read_interval_t>);
static_assert(std::is_same_v<decltype(&sd_raw_write), device_write_t>);
static_assert(std::is_same_v<sd_raw_interval_handler, device_read_callback_t>);

namespace sdtest {
namespace {

using Op = sim::SdCard::BlockOp;

// Byte addresses in sector terms: the boot sector is sector 1,024, the first FAT follows 22
// reserved sectors later at 1,046, the second 245 sectors on at 1,291, and the root directory at
// 1,536. The 22 and the 245 appear again as 0x16 and 0xF5 in expected_boot_sector and must change
// together with these.
constexpr uint32_t kBoot = 0x80000;
constexpr uint32_t kFat1 = 1046 * 512;
constexpr uint32_t kFat2 = 1291 * 512;
constexpr uint32_t kRoot = 0xC0000;
// End of the partition, 1,024 sectors before it plus 1,002,496 in it, and so the smallest card a
// format accepts.
constexpr uint64_t kLayoutBytes = 1003520ull * 512;

// Sector 0 as the layout defines it.
std::array<uint8_t, 512> expected_mbr() {
  std::array<uint8_t, 512> s{};
  // Little-endian fields: type 0x06, first sector 00 04 00 00 = 1,024, length 00 4C 0F 00 =
  // 0x0F4C00 = 1,002,496 sectors.
  const uint8_t entry[16] = {0x00, 0x00, 0x01, 0x01, 0x06, 0x1F, 0xE0, 0xD3,
                             0x00, 0x04, 0x00, 0x00, 0x00, 0x4C, 0x0F, 0x00};
  std::copy(entry, entry + 16, s.begin() + 446);
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

// Sector 1,024: the boot sector, which keeps the partition entry at 446 to 461, with
// the volume serial number `volume_id`.
std::array<uint8_t, 512> expected_boot_sector(uint32_t volume_id) {
  // Starting from sector 0 supplies the partition entry and the 55 AA signature; the header copied
  // below replaces only bytes 0 to 61.
  std::array<uint8_t, 512> s = expected_mbr();
  // The volume's geometry: 512-byte sectors, 16 per cluster, 22 reserved, 2 FATs of 245 sectors,
  // 512 root entries. The 16-bit sector count is zero because 1,002,496 does not fit, so the
  // 32-bit field at 32 carries it.
  const uint8_t head[62] = {
      0xEB, 0xFE, 0x90, 0,    0,    0,    0,    0,    0,    0,    0,  // jump, empty OEM name
      0x00, 0x02, 0x10, 0x16, 0x00, 0x02, 0x00, 0x02, 0x00, 0x00, 0xF8, 0xF5, 0x00,  // 11..23
      0x20, 0x00, 0x20, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x4C, 0x0F, 0x00,        // 24..35
      0x00, 0x00, 0x29, 0,    0,    0,    0,  // 36..42: drive, signature, serial below
      'N',  'O',  ' ',  'N',  'A',  'M',  'E',  ' ',  ' ',  ' ',  ' ',  // no label
      'F',  'A',  'T',  '1',  '6',  ' ',  ' ',  ' '};
  std::copy(head, head + 62, s.begin());
  // Lowest byte first: 0x12345678 is stored as 78 56 34 12. volume_id_in reverses this.
  for (size_t i = 0; i < 4; ++i) s[39 + i] = static_cast<uint8_t>(volume_id >> (8 * i));
  return s;
}

uint32_t volume_id_in(const std::array<uint8_t, 512>& boot) {
  return uint32_t(boot[39]) | uint32_t(boot[40]) << 8 | uint32_t(boot[41]) << 16 |
         uint32_t(boot[42]) << 24;
}

class SdFormat : public SdBoardTest {
 protected:
  // A format writes some 560 blocks: the polls of each SPI transfer in flight are folded
  // into one, as the host tool does. What is checked here is what reaches the card.
  cardtool::CardSeam fast_seam{board};
  std::array<uint8_t, 512> sector(uint32_t address) {
    std::array<uint8_t, 512> s;
    board.card.storage().read_block(address / 512, s.data());
    return s;
  }
  // Start-up reads block 0, so reads are dropped before the log is compared with layout_order.
  std::vector<Op> writes() const {
    std::vector<Op> w;
    for (const Op& op : block_log())
      if (op.write) w.push_back(op);
    return w;
  }
  // The blocks the layout writes, in the order they reach the card.
  static std::vector<Op> layout_order() {
    // Blocks 0 and kBoot are written twice, at the start and again at the end, around three runs
    // of 245 sectors: 2 + 735 + 2 = 739 writes.
    std::vector<Op> w{{true, 0}, {true, kBoot}};
    for (uint32_t i = 0; i < 245; ++i) w.push_back({true, kRoot + 512 * i});
    for (uint32_t i = 0; i < 245; ++i) w.push_back({true, kFat1 + 512 * i});
    for (uint32_t i = 0; i < 245; ++i) w.push_back({true, kFat2 + 512 * i});
    w.push_back({true, 0});
    w.push_back({true, kBoot});
    return w;
  }
  void scribble(uint32_t from, uint32_t sectors) {
    // The seed is also the sector's first byte, so sector i begins with i + 1, which tells stale
    // data from a cleared sector for the first 255 sectors.
    for (uint32_t i = 0; i < sectors; ++i) fill_block(from + 512 * i, static_cast<uint8_t>(i + 1));
  }
};

TEST_F(SdFormat, RefusesWithoutTheConfirmationValue) {
  ASSERT_EQ(sd_raw_init(), 1);
  const uint8_t news[2] = {1, 2};
  ASSERT_EQ(sd_raw_write(3, news, 2), 1);  // a dirty block waits in the cache
  // Start-up has clocked bytes through the tap; without this the check for no traffic would fail
  // before format_card does anything.
  clear_logs();
  for (int v : {0x00, 0x55, 0x01, int('z'), int('Y'), 0xFF, 0xDA}) {
    EXPECT_EQ(format_card(static_cast<char>(v)), 0) << v;
  }
  EXPECT_TRUE(tap.bytes.empty()) << "no card traffic";
  // The sync must write exactly block 0. No write would mean the refused call had dropped the
  // waiting bytes, as a new sd_raw_init does.
  ASSERT_EQ(sd_raw_sync(), 1);
  EXPECT_EQ(block_log(), (std::vector<Op>{{true, 0}})) << "the cache was left as it was";
}

TEST_F(SdFormat, WritesTheLayoutInOrderAndLeavesTheBootSectorCachedClean) {
  scribble(0, 1);
  scribble(kFat1, 4);
  // The last sector of the second FAT, so a run that ends one sector early leaves stale data
  // behind.
  scribble(kFat2 + 244 * 512, 1);
  scribble(kRoot, 2);
  scribble(kRoot + 245 * 512, 1);  // beyond the cleared run: untouched

  ASSERT_EQ(format_card(FORMAT_CARD_CONFIRM), 0x55);
  EXPECT_EQ(console_text(), "");
  EXPECT_EQ(writes(), layout_order());

  EXPECT_EQ(sector(0), expected_mbr());
  // The number is derived from the card, so it is read back first and put into the expected
  // sector. That comparison therefore proves the other 508 bytes; the number itself is only
  // required to be nonzero here.
  const uint32_t volume_id = volume_id_in(sector(kBoot));
  EXPECT_NE(volume_id, 0u);
  EXPECT_EQ(sector(kBoot), expected_boot_sector(volume_id));
  std::array<uint8_t, 512> fat_head{};
  // Entries 0 and 1 are reserved: 0xFFF8, whose low byte repeats the media byte 0xF8 of the boot
  // sector, and 0xFFFF. The zeros after them mark every cluster as free.
  fat_head[0] = 0xF8;
  fat_head[1] = fat_head[2] = fat_head[3] = 0xFF;
  const std::array<uint8_t, 512> zeros{};
  for (uint32_t fat : {kFat1, kFat2}) {
    EXPECT_EQ(sector(fat), fat_head);
    for (uint32_t i = 1; i < 245; ++i) ASSERT_EQ(sector(fat + 512 * i), zeros) << fat << " " << i;
  }
  // The directory itself needs 512 entries of 32 bytes, or 32 sectors; the cleared run goes 213
  // sectors further into the data area.
  for (uint32_t i = 0; i < 245; ++i) ASSERT_EQ(sector(kRoot + 512 * i), zeros) << i;
  EXPECT_EQ(sector(kRoot + 245 * 512)[0], 1);

  // The cache holds the boot sector, clean.
  clear_logs();
  // sector() reads the storage directly, so the checks above have not disturbed the driver's
  // cache. A read and a sync without any SPI byte show that the block is both cached and
  // unmodified.
  uint8_t buf[512];
  ASSERT_EQ(sd_raw_read(kBoot, buf, 512), 1);
  ASSERT_EQ(sd_raw_sync(), 1);
  EXPECT_TRUE(tap.bytes.empty());
}

// The serial number comes from the card: the same card gets the same number again,
// cards that differ in any identification field get different ones.
TEST_F(SdFormat, VolumeSerialNumberBelongsToTheCard) {
  // The lambda returns a value, so it has to use EXPECT; ASSERT works only in functions returning
  // void.
  auto format_and_read = [&](const sim::sd::Register& cid) {
    board.card.set_cid(cid);
    EXPECT_EQ(format_card(FORMAT_CARD_CONFIRM), 0x55);
    return volume_id_in(sector(kBoot));
  };
  const sim::sd::Register base = board.card.cid();
  const uint32_t first = format_and_read(base);
  EXPECT_NE(first, 0u);
  EXPECT_EQ(format_and_read(base), first);
  std::vector<uint32_t> seen = {first};
  for (size_t byte :
       {0u, 1u, 3u, 8u, 9u, 12u, 13u, 14u}) {  // maker, OEM, name, revision, serial, date
    SCOPED_TRACE(byte);
    // Each variant starts again from base and differs from it in a single bit.
    sim::sd::Register other = base;
    other[byte] = static_cast<uint8_t>(other[byte] ^ 0x01);
    const uint32_t id = format_and_read(other);
    // The number is compared with all earlier ones, not just the first, so two variants may not
    // collide either.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), id), 0);
    seen.push_back(id);
  }
}

TEST_F(SdFormat, PartitionAndVolumeReadersTakeTheLayout) {
  ASSERT_EQ(format_card(FORMAT_CARD_CONFIRM), 0x55);
  partition_struct* partition = partition_open(sd_raw_read, sd_raw_read_interval, sd_raw_write, 0);
  ASSERT_NE(partition, nullptr);
  EXPECT_EQ(partition->type, 0x06);
  EXPECT_EQ(partition->offset, 1024u);
  EXPECT_EQ(partition->length, 1002496u);
  fat16_fs_struct* fs = fat16_open(partition);
  ASSERT_NE(fs, nullptr);
  // From the 1,002,496 sectors, 22 reserved, 490 for the FATs and 32 for the root directory leave
  // 1,001,952, which is 62,622 clusters of 16 sectors.
  EXPECT_EQ(fat16_get_fs_size(fs), 62622u * 8192u);
  EXPECT_EQ(fat16_get_fs_free(fs), fat16_get_fs_size(fs)) << "an empty volume";
  fat16_close(fs);
  partition_close(partition);
}

TEST_F(SdFormat, CapacityDecides) {
  struct Case {
    uint64_t bytes;
    char result;
  } cases[] = {
      {kLayoutBytes, 0x55},     // exactly the layout
      {kLayoutBytes - 512, 0},  // one sector short
      {uint64_t(256) << 20, 0},
      {uint64_t(2) << 30, 0x55},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    use_memory_card(c.bytes);
    board.card.reset_counters();
    EXPECT_EQ(format_card(FORMAT_CARD_CONFIRM), c.result);
    // A refused card must not receive a single block, and a larger card gets the same fixed layout
    // as one that just fits.
    EXPECT_EQ(board.card.counters().blocks_written, c.result ? layout_order().size() : 0u);
  }
}

TEST_F(SdFormat, StopsAtTheFirstFailingStep) {
  struct Case {
    const char* name;
    std::function<void(sim::SdCard&)> arrange;
    // Blocks the card took before the failure, which shows the step where the format stopped.
    size_t blocks_written;
    const char* message;
  } cases[] = {
      {"no card", [](sim::SdCard& c) { c.set_inserted(false); }, 0, "SD RAW NOT AVAILABLE\r\n\r"},
      {"registers unreadable",
       [](sim::SdCard& c) { c.set_faults({.register_fault = sim::SdReadFault::kNoToken}); }, 0, ""},
      {"second FAT rejected",
       [](sim::SdCard& c) {
         // The fourth sector of the second FAT: 2 first blocks, 245 of the root run, 245 of the
         // first FAT and 3 of the second are written before it, 495 in all.
         c.set_faults({.write_faults = {{kFat2 + 512 * 3, sim::SdWriteFault::kReject}}});
       },
       2 + 245 + 245 + 3, ""},
      {"busy never ends on the boot sector",
       [](sim::SdCard& c) {
         // The boot sector is the second block written, so only block 0 counts.
         c.set_faults({.write_faults = {{kBoot, sim::SdWriteFault::kEndlessBusy}}});
       },
       1, ""},
      {"power lost after 100 blocks",
       [](sim::SdCard& c) { c.set_faults({.power_cut_after_writes = 100}); }, 100, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs fresh storage and a reset card, because arrange leaves its faults behind and
    // an earlier image could satisfy or spoil the signature check.
    use_memory_card(sim::SdCard::kDefaultSize);
    board.card.clear_faults();
    board.card.set_inserted(true);
    board.card.reset_counters();
    c.arrange(board.card);
    console_text().clear();
    EXPECT_EQ(format_card(FORMAT_CARD_CONFIRM), 0);
    EXPECT_EQ(board.card.counters().blocks_written, c.blocks_written);
    EXPECT_EQ(console_text(), c.message);
    // The first write of block 0 carries no signature; it arrives with the second one, after the
    // FATs and root directory. A format cut short thus leaves no valid partition table.
    EXPECT_NE(sector(0)[510], 0x55) << "no partition table without a complete volume";
  }
}

// ---- The standard tools on a formatted image -----------------------------------------

int run(const std::string& command, std::string* output = nullptr) {
  // Error output joins the normal output, so a failed check can print the tool's complaint.
  const std::string full = "MTOOLS_SKIP_CHECK=1 " + command + " 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  // The pipe has been read to its end by now. A tool killed by a signal yields -1, which no caller
  // takes for success.
  const int status = pclose(p);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SdFormatInterop : public SdBoardTest {
 protected:
  cardtool::CardSeam fast_seam{board};  // as in SdFormat: the blocks matter, not the polls

  // fsck.fat has no offset option: check a copy of the partition's sectors.
  void expect_fsck_clean() {
    const std::string part = dir_ + "/part.img";
    // The flags make skip and count bytes despite the 4 MiB blocks: 524288 is kBoot and 513277952
    // is 1,002,496 sectors of 512. A failed ASSERT leaves only this helper; the calling test goes
    // on.
    ASSERT_EQ(run("dd if='" + image_ + "' of='" + part +
                  "' bs=4M iflag=skip_bytes,count_bytes skip=524288 count=513277952 conv=sparse "
                  "status=none"),
              0);
    std::string out;
    EXPECT_EQ(run("fsck.fat -n -v '" + part + "'", &out), 0) << out;
    // The text is searched as well as the exit status, so a complaint fails the test even when the
    // tool exits with 0.
    for (const char* bad : {"corrupt", "differ", "Reclaimed", "lost", "beyond", "Wrong", "share",
                            "chain", "not valid"})
      EXPECT_EQ(out.find(bad), std::string::npos) << bad << "\n" << out;
    run("rm -f '" + part + "'");
  }

  // Must stay declared before dir_ and image_, which are initialised from it in declaration order.
  test_support::ScratchDir scratch_;
  const std::string& dir_ = scratch_.path();
  const std::string image_ = scratch_.file("card.img");
};

TEST_F(SdFormatInterop, FsckAndMtoolsAcceptTheFormattedImage) {
  for (const char* tool : {"fsck.fat", "mdir", "mcopy"})
    ASSERT_EQ(run(std::string("command -v ") + tool), 0)
        << tool << " is needed (scripts/setup-deps.sh)";

  auto storage = std::make_unique<sim::FileCardStorage>(image_, sim::SdCard::kDefaultSize);
  // Checked before the move below, after which the pointer is null.
  ASSERT_TRUE(storage->ok()) << storage->error();
  board.card.set_storage(std::move(storage));
  ASSERT_EQ(format_card(FORMAT_CARD_CONFIRM), 0x55);
  board.card.set_storage(std::make_unique<sim::MemoryCardStorage>(1 << 20));  // closes the file

  expect_fsck_clean();

  // The offset of 512 KiB is kBoot, so mtools opens the volume directly and does not use the
  // partition table.
  const std::string vol = "-i '" + image_ + "@@512K'";
  std::string out;
  ASSERT_EQ(run("mdir " + vol + " ::", &out), 0) << out;
  EXPECT_NE(out.find("No files"), std::string::npos) << out;

  const std::string local = dir_ + "/hello.txt";
  {
    // The inner scope closes the stream, so all text is on disk before mcopy reads it. The 3,000
    // lines make 130,890 bytes, a chain of 16 clusters of 8,192.
    std::ofstream f(local, std::ios::binary);
    for (int i = 0; i < 3000; ++i) f << "line " << i << " of a file longer than one cluster\n";
  }
  ASSERT_EQ(run("mcopy " + vol + " '" + local + "' ::/HELLO.TXT", &out), 0) << out;
  ASSERT_EQ(run("mdir " + vol + " ::", &out), 0) << out;
  EXPECT_NE(out.find("HELLO"), std::string::npos) << out;
  ASSERT_EQ(run("mcopy -n " + vol + " ::/HELLO.TXT '" + dir_ + "/back.txt'", &out), 0) << out;
  EXPECT_EQ(run("cmp '" + local + "' '" + dir_ + "/back.txt'", &out), 0) << out;

  // Checked again because mcopy has since changed both FATs, the root directory and the data area.
  expect_fsck_clean();
}

}  // namespace
}  // namespace sdtest
