// The logger image on the emulated board with a card image formatted by cardtool: what
// it logs is read back by mtools and by cardtool, a second boot appends, an empty slot
// is reported, and power lost after any of the first block writes, after any write of a
// line that crosses a block or a cluster, or while the logger sits idle after reporting
// a line, leaves a volume that fsck.fat and the firmware's own code read, with every
// reported line on it; the logger booted again on it goes on behind the last whole line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "emu_bench.h"
#include "support/fat_tools.h"

// libunicorn leaves arrays it made with glib's g_array_new behind when an engine is
// closed; the leak checker is told about that one allocation site only.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name the sanitizer runtime looks up
extern "C" const char* __lsan_default_suppressions() { return "leak:g_array_new\n"; }

namespace {

using e2e::quote;
using e2e::RunResult;

constexpr double kBootSeconds = 2.0;
constexpr double kLineSeconds = 1.0;

// Readings of the accelerometer and the lines the logger writes for them, worked out from
// the part's data sheet rather than from the board model: on the 1.5 g range an axis
// puts out 800 mV/g around half of the 3.3 V supply, and the 10-bit ADC reads it against
// 3.3 V, so its code is 511.5 + 248 g, rounded (these accelerations keep clear of the
// halves). All lines have the same length.
struct Reading {
  sim::Acceleration a;
  const char* line;
};
const Reading kReadings[] = {
    {{0.3, -0.6, 0.9}, "x = 586\ty = 363\tz = 735\r\n"},
    {{-0.3, 0.6, 1.2}, "x = 437\ty = 660\tz = 809\r\n"},
    {{1.2, -1.2, 0.3}, "x = 809\ty = 214\tz = 586\r\n"},
    {{0.6, 0.3, -0.6}, "x = 660\ty = 586\tz = 363\r\n"},
    {{-1.2, 0.9, -0.3}, "x = 214\ty = 735\tz = 437\r\n"},
    {{0.9, -0.3, 0.6}, "x = 735\ty = 437\tz = 660\r\n"},
};
constexpr size_t kLineBytes = 25;

const Reading& reading(size_t n) { return kReadings[n % std::size(kReadings)]; }

// Lines first..end of a log whose line n comes from reading(n).
std::string lines_of_readings(size_t first, size_t end) {
  std::string s;
  for (size_t n = first; n < end; ++n) s += reading(n).line;
  return s;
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

// Holds the board at reading(first + n) while the logger takes the readings of its line
// n (from 0): the reading changes as the logger selects the z axis, the first it
// converts, for the first reading of a line.
void hold_reading_per_line(emutest::Bench& bench, size_t first) {
  constexpr unsigned kReadingsPerLine = 4;
  constexpr uint32_t kSelectZ = 1u << sim::Accelerometer::kInputZ;
  bench.board.accel.set_acceleration(reading(first).a);
  auto selections = std::make_shared<unsigned>(0);
  sim::Board& board = bench.board;
  board.bus.add_observer([&board, first, selections](const sim::BusAccess& access) {
    if (!access.is_write || access.address != sim::kAdc0Base + sim::Adc::ADCR ||
        (access.value & sim::Adc::CR_SEL_MASK) != kSelectZ ||
        (access.value & sim::Adc::CR_START_MASK) != 0)
      return;
    const unsigned n = (*selections)++;
    if (n % kReadingsPerLine == 0)
      board.accel.set_acceleration(reading(first + n / kReadingsPerLine).a);
  });
}

// Runs the logger until it has reported `lines` lines, stopped, or `seconds` have
// passed; returns the count of lines it reported.
int run_lines(emutest::Bench& bench, int lines, double seconds) {
  const sim::Picos deadline = bench.board.clock.now() + emutest::seconds(seconds);
  int reported = 0;
  size_t from = 0;
  while (reported < lines && bench.board.clock.now() < deadline) {
    const std::string& out = bench.output();
    const size_t at = out.find("logged " + std::to_string(reported + 1) + ": ", from);
    const size_t end = at == std::string::npos ? at : out.find('\n', at);
    if (end != std::string::npos) {
      ++reported;
      from = end;
      continue;
    }
    if (out.find("logger: stopped", from) != std::string::npos ||
        out.find("logger: not logging", from) != std::string::npos)
      break;
    const emu::StopReason stop = bench.run_for(0.005);
    if (stop == emu::StopReason::kFault) ADD_FAILURE() << bench.core.fault_message();
    if (stop == emu::StopReason::kFault || stop == emu::StopReason::kIdle) break;
  }
  return reported;
}

// Whether `log` is lines 0..lines of the readings, and where it first differs if not.
::testing::AssertionResult is_log_of(const std::string& log, size_t lines) {
  const std::string expected = lines_of_readings(0, lines);
  if (log == expected) return ::testing::AssertionSuccess();
  const auto diff = std::mismatch(
      log.begin(), log.begin() + static_cast<long>(std::min(log.size(), expected.size())),
      expected.begin());
  const size_t at = static_cast<size_t>(diff.first - log.begin());
  return ::testing::AssertionFailure()
         << "the log (" << log.size() << " bytes) is not lines 0 to " << lines << " ("
         << expected.size() << " bytes): it differs in line " << at / kLineBytes << ": \""
         << log.substr(at / kLineBytes * kLineBytes, kLineBytes) << "\"";
}

// What fsck.fat may find after a cut: nothing worse than clusters that no file holds
// (claimed, or linked behind the recorded size) and FAT copies of which one was written.
std::vector<std::string> worse_than_lost_clusters(const RunResult& fsck) {
  return test_support::FsckReport{fsck.status, fsck.out + fsck.err}.worse_than_lost_clusters();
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

  // A copy of the card image under `name`, and the image put back from one.
  void copy_image(const std::string& from, const std::string& to) const {
    ASSERT_EQ(e2e::run("cp --sparse=always " + quote(from) + " " + quote(to)).status, 0);
  }
  void save_image(const std::string& name) const { copy_image(image_, dir_.file(name)); }
  void restore_image(const std::string& name) const { copy_image(dir_.file(name), image_); }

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

  test_support::ScratchDir dir_;
  std::string image_;
};

TEST_F(LoggerTest, LoggedLinesReadBackWithMtoolsAndCardtoolAndASecondBootAppends) {
  const Reading& first = kReadings[0];
  const Reading& second = kReadings[1];
  std::string expected;
  {
    auto bench = boot(first.a);
    ASSERT_TRUE(bench->wait_for("logger: created accel.log", kBootSeconds));
    ASSERT_TRUE(bench->wait_for("logger: appending to accel.log at byte 0", kBootSeconds));
    const int n = log_lines(*bench, 5);
    ASSERT_GE(n, 5);
    expected = repeat(first.line, n);
    // The partition, volume, directory and file records came from the heap above the
    // stacks.
    EXPECT_GT(bench->read_u32("heap_ptr"), bench->address_of("end"));
  }
  EXPECT_EQ(mtools_log(), expected);
  EXPECT_EQ(cardtool_log(), expected);
  const RunResult fsck = e2e::fsck_partition(image_, dir_.path());
  EXPECT_EQ(e2e::fsck_findings(fsck), std::vector<std::string>{}) << fsck.out;

  {
    auto bench = boot(second.a);
    ASSERT_TRUE(bench->wait_for(
        "logger: appending to accel.log at byte " + std::to_string(expected.size()) + "\r",
        kBootSeconds));
    EXPECT_EQ(bench->output().find("created"), std::string::npos);
    const int n = log_lines(*bench, 3);
    ASSERT_GE(n, 3);
    expected += repeat(second.line, n);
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
  const sim::Acceleration a = kReadings[3].a;
  const std::string line = kReadings[3].line;
  const int lines_before = static_cast<int>(e2e::kClusterSize / line.size());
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
  ASSERT_GT(expected.size(), e2e::kClusterSize);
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
  const sim::Acceleration a = kReadings[5].a;
  const std::string line = kReadings[5].line;
  // What fsck.fat may find after a cut: clusters claimed but not yet in a file, and FAT
  // copies of which only the first was written.
  const std::vector<std::string> allowed = {"FATs differ but appear to be intact.",
                                            "  Using first FAT.", "Reclaimed "};
  for (int k = 1; k <= kFirstWrites; ++k) {
    SCOPED_TRACE("power lost after block write " + std::to_string(k));
    ASSERT_EQ(e2e::run("cp --sparse=always " + quote(formatted) + " " + quote(image_)).status, 0);
    int synced = 0;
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

// Power lost while the logger waits for its next reading, right after it reported a
// line: every line it reported is on the card, and the volume is clean.
TEST_F(LoggerTest, PowerLostWhileIdleAfterAReportedLineKeepsEveryReportedLine) {
  constexpr int kLines = 3;
  {
    auto bench = boot(reading(0).a);
    hold_reading_per_line(*bench, 0);
    ASSERT_EQ(run_lines(*bench, kLines, kBootSeconds + 2 * kLines * kLineSeconds), kLines)
        << bench->output();
    bench->board.card.set_faults({.power_cut_after_writes = 0});
    ASSERT_FALSE(bench->board.card.powered());
  }
  EXPECT_TRUE(is_log_of(cardtool_log(), kLines));
  const RunResult fsck = e2e::fsck_partition(image_, dir_.path());
  EXPECT_EQ(e2e::fsck_findings(fsck), std::vector<std::string>{}) << fsck.out;
}

// A log that ends just short of a border, so that the next line crosses it.
struct Border {
  const char* name;
  int lines_before;
};
void PrintTo(const Border& border, std::ostream* os) { *os << border.name; }

const Border kBorders[] = {
    {"block", 20},     // bytes 500 to 525: the line runs into the log's second block
    {"cluster", 327},  // bytes 8,175 to 8,200: the line needs a second cluster of 8,192
};
static_assert(20 * kLineBytes < 512 && 21 * kLineBytes > 512);
static_assert(327 * kLineBytes < 8192 && 328 * kLineBytes > 8192);

class LoggerAcrossABorder : public LoggerTest, public ::testing::WithParamInterface<Border> {};

// One run per block write of the line that crosses the border and of the line after it,
// with the card's power cut right after that write; every line differs from the one
// before. The log then holds whole lines only, every reported one among them, and the
// logger booted again on the cut card goes on behind the last whole line.
TEST_P(LoggerAcrossABorder, PowerLostAtEachWriteThenTheNextBootGoesOnBehindTheLastWholeLine) {
  const size_t before = static_cast<size_t>(GetParam().lines_before);
  const std::string local = dir_.file("accel.in");
  e2e::write_file(local, lines_of_readings(0, before));
  const RunResult put = cardtool("put " + quote(image_) + " " + quote(local) + " /accel.log");
  ASSERT_EQ(put.status, 0) << put.err;
  save_image("prepared.img");

  // The clean run counts the block writes of the two lines.
  uint64_t writes = 0;
  {
    auto bench = boot(reading(before).a);
    hold_reading_per_line(*bench, before);
    ASSERT_EQ(run_lines(*bench, 2, kBootSeconds + 4 * kLineSeconds), 2) << bench->output();
    writes = bench->board.card.counters().blocks_written;
  }
  ASSERT_GE(writes, 4u);  // data and entry of each line at least
  std::printf("logger power cuts across a %s border: after every block write 1..%llu\n",
              GetParam().name, static_cast<unsigned long long>(writes));

  for (uint64_t k = 1; k <= writes; ++k) {
    SCOPED_TRACE("power lost after block write " + std::to_string(k));
    restore_image("prepared.img");
    int reported = 0;
    {
      auto bench = boot(reading(before).a);
      hold_reading_per_line(*bench, before);
      bench->board.card.set_faults({.power_cut_after_writes = k});
      reported = run_lines(*bench, 3, kBootSeconds + 6 * kLineSeconds);
      EXPECT_FALSE(bench->board.card.powered()) << bench->output();
    }
    const RunResult fsck = e2e::fsck_partition(image_, dir_.path());
    EXPECT_EQ(worse_than_lost_clusters(fsck), std::vector<std::string>{}) << fsck.out;
    const std::string log = cardtool_log();
    ASSERT_EQ(log.size() % kLineBytes, 0u) << "a part of a line in the log";
    const size_t whole = log.size() / kLineBytes;
    ASSERT_GE(whole, before + static_cast<size_t>(reported)) << "a reported line is lost";
    EXPECT_LE(whole, before + static_cast<size_t>(reported) + 1);
    EXPECT_TRUE(is_log_of(log, whole));

    int logged = 0;
    {
      auto bench = boot(reading(whole).a);
      hold_reading_per_line(*bench, whole);
      ASSERT_TRUE(bench->wait_for(
          "logger: appending to accel.log at byte " + std::to_string(log.size()) + "\r",
          kBootSeconds));
      ASSERT_EQ(run_lines(*bench, 2, 4 * kLineSeconds), 2) << bench->output();
      bench->send(" ");
      ASSERT_TRUE(bench->wait_for(", card synced", kLineSeconds));
      logged = last_number_after(bench->output(), "logger: stopped after ", " lines, card synced");
    }
    ASSERT_GE(logged, 2);
    EXPECT_TRUE(is_log_of(cardtool_log(), whole + static_cast<size_t>(logged)));
    const RunResult again = e2e::fsck_partition(image_, dir_.path());
    EXPECT_EQ(worse_than_lost_clusters(again), std::vector<std::string>{}) << again.out;
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Borders, LoggerAcrossABorder, ::testing::ValuesIn(kBorders),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
