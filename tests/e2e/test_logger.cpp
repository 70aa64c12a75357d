// The logger image on the emulated board with a card image formatted by cardtool: what
// it logs is read back by mtools and by cardtool, a second boot appends, an empty slot
// is reported, and power lost after any of the first block writes leaves a volume that
// fsck.fat and the firmware's own code read, with every line synced before the cut.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "e2e_support.h"
#include "emu_bench.h"

// libunicorn leaves arrays it made with glib's g_array_new behind when an engine is
// closed; the leak checker is told about that one allocation site only.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name the sanitizer runtime looks up
extern "C" const char* __lsan_default_suppressions() { return "leak:g_array_new\n"; }

namespace {

using e2e::quote;
using e2e::RunResult;

constexpr double kBootSeconds = 2.0;
constexpr double kLineSeconds = 1.0;

// The line the logger writes for one reading of the accelerometer model at `a`, with the
// codes the 10-bit ADC gives for the model's output voltages (1.5 g range).
std::string expected_line(sim::Board& board, const sim::Acceleration& a) {
  auto code = [&](double g) {
    return std::to_string(std::lround(board.accel.output_volts(g) / sim::Adc::kVref * 1023));
  };
  return "x = " + code(a.x) + "\ty = " + code(a.y) + "\tz = " + code(a.z) + "\r\n";
}

std::string repeat(const std::string& line, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += line;
  return s;
}

RunResult cardtool(const std::string& args) {
  return e2e::run(std::string(CARDTOOL_PATH) + " " + args);
}

// The number written behind the last `prefix` in `text` when `suffix` follows it, else -1.
int last_number_after(const std::string& text, const std::string& prefix,
                      const std::string& suffix) {
  int last = -1;
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
    const size_t digits = at + prefix.size();
    const size_t end = text.find_first_not_of("0123456789", digits);
    if (end == digits || end == std::string::npos || text.compare(end, suffix.size(), suffix) != 0)
      continue;
    last = std::stoi(text.substr(digits, end - digits));
  }
  return last;
}

// How many lines the logger reported as logged (each only after the card was synced).
int lines_reported(const std::string& console) {
  const int last = last_number_after(console, "logged ", ": ");
  return last < 0 ? 0 : last;
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_.file("card.img");
    const RunResult r = cardtool("format " + quote(image_));
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Boots the logger with the image in the slot and the board held at `a`.
  std::unique_ptr<emutest::Bench> boot(const sim::Acceleration& a) {
    auto bench = std::make_unique<emutest::Bench>("logger");
    EXPECT_TRUE(bench->loaded()) << bench->load_error();
    auto storage = std::make_unique<sim::FileCardStorage>(image_, 0);
    EXPECT_TRUE(storage->ok()) << storage->error();
    bench->board.card.set_storage(std::move(storage));
    bench->board.accel.set_acceleration(a);
    return bench;
  }

  // Logs at least `lines` lines, then stops with a space; returns the count logged.
  int log_lines(emutest::Bench& bench, int lines) {
    EXPECT_TRUE(bench.wait_for("logged " + std::to_string(lines) + ": ", kLineSeconds * lines));
    bench.send(" ");
    EXPECT_TRUE(bench.wait_for(", card synced", kLineSeconds));
    const int logged =
        last_number_after(bench.output(), "logger: stopped after ", " lines, card synced");
    if (logged < 0) ADD_FAILURE() << "no stop report in: " << bench.output();
    return logged;
  }

  std::string mtools_log() const {
    const std::string out = dir_.file("mcopy.out");
    std::remove(out.c_str());
    const RunResult r = e2e::run(e2e::mtools("mcopy", image_, e2e::partition_offset()) +
                                 " ::/accel.log " + quote(out));
    EXPECT_EQ(r.status, 0) << r.err;
    return e2e::read_file(out);
  }

  std::string cardtool_log() const {
    const RunResult r = cardtool("cat " + quote(image_) + " /accel.log");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  e2e::TempDir dir_;
  std::string image_;
};

TEST_F(LoggerTest, LoggedLinesReadBackWithMtoolsAndCardtoolAndASecondBootAppends) {
  const sim::Acceleration first{0.25, -0.5, 1.0};
  const sim::Acceleration second{-1.0, 0.75, 0.0};
  std::string expected;
  {
    auto bench = boot(first);
    ASSERT_TRUE(bench->wait_for("logger: created accel.log", kBootSeconds));
    ASSERT_TRUE(bench->wait_for("logger: appending to accel.log at byte 0", kBootSeconds));
    const int n = log_lines(*bench, 5);
    ASSERT_GE(n, 5);
    expected = repeat(expected_line(bench->board, first), n);
    // The partition, volume, directory and file records came from the heap above the
    // stacks.
    EXPECT_GT(bench->read_u32("heap_ptr"), bench->address_of("end"));
  }
  EXPECT_EQ(mtools_log(), expected);
  EXPECT_EQ(cardtool_log(), expected);
  const RunResult fsck = e2e::fsck_partition(image_, dir_.path());
  EXPECT_EQ(e2e::fsck_findings(fsck), std::vector<std::string>{}) << fsck.out;

  {
    auto bench = boot(second);
    ASSERT_TRUE(bench->wait_for(
        "logger: appending to accel.log at byte " + std::to_string(expected.size()) + "\r",
        kBootSeconds));
    EXPECT_EQ(bench->output().find("created"), std::string::npos);
    const int n = log_lines(*bench, 3);
    ASSERT_GE(n, 3);
    expected += repeat(expected_line(bench->board, second), n);
  }
  EXPECT_EQ(mtools_log(), expected);
  EXPECT_EQ(cardtool_log(), expected);
  const RunResult ls = cardtool("ls " + quote(image_));
  EXPECT_EQ(ls.out, "- " + std::string(10 - std::to_string(expected.size()).size(), ' ') +
                        std::to_string(expected.size()) + " accel.log\n");
  const RunResult fsck2 = e2e::fsck_partition(image_, dir_.path());
  EXPECT_EQ(e2e::fsck_findings(fsck2), std::vector<std::string>{}) << fsck2.out;
}

// A log put by cardtool that ends just short of its first cluster's end: the logger
// appends behind it, and its lines run on into a second cluster.
TEST_F(LoggerTest, AppendsToALogThatCardtoolPutAcrossAClusterBorder) {
  constexpr size_t kClusterSize = 8192;
  const sim::Acceleration a{0.0, 0.5, -1.0};
  sim::Board reference;
  const std::string line = expected_line(reference, a);
  const int lines_before = static_cast<int>(kClusterSize / line.size());
  std::string expected = repeat(line, lines_before);
  const std::string local = dir_.file("accel.in");
  e2e::write_file(local, expected);
  const RunResult put = cardtool("put " + quote(image_) + " " + quote(local) + " /accel.log");
  ASSERT_EQ(put.status, 0) << put.err;
  {
    auto bench = boot(a);
    ASSERT_TRUE(bench->wait_for(
        "logger: appending to accel.log at byte " + std::to_string(expected.size()) + "\r",
        kBootSeconds));
    const int n = log_lines(*bench, 2);
    ASSERT_GE(n, 2);
    expected += repeat(line, n);
  }
  ASSERT_GT(expected.size(), kClusterSize);
  EXPECT_EQ(mtools_log(), expected);
  EXPECT_EQ(cardtool_log(), expected);
  const RunResult fsck = e2e::fsck_partition(image_, dir_.path());
  EXPECT_EQ(e2e::fsck_findings(fsck), std::vector<std::string>{}) << fsck.out;
}

TEST_F(LoggerTest, AnEmptySlotIsReportedAndTheBoardKeepsRunning) {
  const RunResult r =
      e2e::run("ASAN_OPTIONS=detect_leaks=0 " + std::string(BOARDSIM_PATH) + " " +
               quote(emutest::image_path("logger")) +
               " --no-card --expect 'SD RAW NOT AVAILABLE' --expect 'logger: no card'"
               " --expect 'logger: not logging' --send ' ' --time-limit 1");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("logged"), std::string::npos) << r.out;

  // On the bench: the image keeps serving the console after the report.
  emutest::Bench bench("logger");
  ASSERT_TRUE(bench.loaded()) << bench.load_error();
  bench.board.card.set_inserted(false);
  ASSERT_TRUE(bench.wait_for("logger: not logging", kBootSeconds));
  bench.send("x ");
  const emu::StopReason stop = bench.run_for(0.2);
  EXPECT_TRUE(stop == emu::StopReason::kTimeLimit || stop == emu::StopReason::kIdle)
      << emu::to_string(stop);
  EXPECT_EQ(bench.board.spi0.transfers(), 0u);
}

TEST_F(LoggerTest, ACardWithoutPartitionOrVolumeIsReportedAndLeftAlone) {
  const std::string blank = dir_.file("blank.img");
  ASSERT_EQ(e2e::run("truncate -s 512M " + quote(blank)).status, 0);
  // The formatted card with its boot sector cleared: a partition without a volume.
  ASSERT_EQ(e2e::run("dd if=/dev/zero of=" + quote(image_) +
                     " bs=512 seek=1024 count=1 conv=notrunc status=none")
                .status,
            0);
  const struct {
    std::string image;
    const char* report;
  } cases[] = {
      {blank, "logger: no partition 0"},
      {image_, "Failed Reading Header\r\n\rlogger: no FAT16 volume"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    const std::string before = dir_.file("before.img");
    ASSERT_EQ(e2e::run("cp --sparse=always " + quote(c.image) + " " + quote(before)).status, 0);
    {
      emutest::Bench bench("logger");
      ASSERT_TRUE(bench.loaded()) << bench.load_error();
      bench.board.card.set_storage(std::make_unique<sim::FileCardStorage>(c.image, 0));
      EXPECT_TRUE(bench.wait_for(c.report, kBootSeconds));
      EXPECT_TRUE(bench.wait_for("logger: not logging", kBootSeconds));
      EXPECT_EQ(bench.board.card.counters().blocks_written, 0u);
    }
    EXPECT_EQ(e2e::run("cmp -s " + quote(c.image) + " " + quote(before)).status, 0);
  }
}

// One logging run per k: the card loses power right after its k-th block write.
TEST_F(LoggerTest, PowerLostAfterEachOfTheFirstBlockWritesKeepsEverySyncedLine) {
  constexpr int kFirstWrites = 12;
  const std::string formatted = dir_.file("formatted.img");
  ASSERT_EQ(e2e::run("cp --sparse=always " + quote(image_) + " " + quote(formatted)).status, 0);
  const sim::Acceleration a{0.5, 0.25, -0.25};
  // What fsck.fat may find after a cut: clusters claimed but not yet in a file, and FAT
  // copies of which only the first was written.
  const std::vector<std::string> allowed = {"FATs differ but appear to be intact.",
                                            "  Using first FAT.", "Reclaimed "};
  for (int k = 1; k <= kFirstWrites; ++k) {
    SCOPED_TRACE("power lost after block write " + std::to_string(k));
    ASSERT_EQ(e2e::run("cp --sparse=always " + quote(formatted) + " " + quote(image_)).status, 0);
    int synced = 0;
    std::string line;
    {
      auto bench = boot(a);
      bench->board.card.set_faults({.power_cut_after_writes = static_cast<uint64_t>(k)});
      // The logger notices the dead card and stops, or reports that it cannot log.
      const bool stopped =
          bench->wait_for("logger: stopped after", 4 * kLineSeconds + kBootSeconds) ||
          bench->output().find("logger: not logging") != std::string::npos;
      EXPECT_TRUE(stopped) << bench->output();
      EXPECT_FALSE(bench->board.card.powered());
      synced = lines_reported(bench->output());
      line = expected_line(bench->board, a);
    }
    const RunResult fsck = e2e::fsck_partition(image_, dir_.path());
    EXPECT_EQ(e2e::fsck_findings(fsck, allowed), std::vector<std::string>{}) << fsck.out;
    EXPECT_EQ(fsck.out.find("share clusters"), std::string::npos) << fsck.out;

    // The firmware's code reads the volume; the log holds whole lines, the synced ones
    // and at most the one being written at the cut.
    const RunResult ls = cardtool("ls " + quote(image_));
    ASSERT_EQ(ls.status, 0) << ls.err;
    if (ls.out.find("accel.log") == std::string::npos) {
      EXPECT_EQ(synced, 0);
      continue;
    }
    const std::string log = cardtool_log();
    EXPECT_EQ(log.size() % line.size(), 0u) << log;
    const int on_card = static_cast<int>(log.size() / line.size());
    EXPECT_GE(on_card, synced);
    EXPECT_LE(on_card, synced + 1);
    EXPECT_EQ(log, repeat(line, on_card));
  }
}

}  // namespace
