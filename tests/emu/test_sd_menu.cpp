// Menu item 4 of the real image on the emulated board: the card initialisation with a
// card, with an empty slot, and through boardsim's card options.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "boardsim_process.h"
#include "emu_bench.h"
#include "support/menu_cases.h"
#include "support/scratch_dir.h"

namespace {

// As the wire carries it: every line feed the firmware prints is preceded by a CR.
using menucases::kMenuEnd;
const std::string kBanner = "\r\r\nVarnok Board V3 Test Code\r\r\n";
// The two blank lines of item 4 ("\r\n\r\n"), then what sd_raw_init prints (its lines end
// in "\n\r"), then the verdict ("...\r\n"), then the menu again.
const std::string kSuccess = "\r\r\n\r\r\nSuccess\r\r\n" + kBanner;
const std::string kNoCard = "\r\r\n\r\r\nSD RAW NOT AVAILABLE\r\n\rFailed\r\r\n" + kBanner;

constexpr double kToMenuSeconds = 2.0;
constexpr double kItemSeconds = 2.0;

// What item 4 printed, from the end of the first menu to the end of the banner after it.
std::string item4_output(emutest::Bench& bench) {
  EXPECT_TRUE(bench.wait_for(kMenuEnd, kToMenuSeconds));
  const size_t from = bench.output().size();
  bench.send("4");
  EXPECT_TRUE(bench.wait_for(kMenuEnd, kItemSeconds));
  return bench.output().substr(from, bench.output().find("====", from) - from);
}

TEST(SdMenu, WithACardItem4Succeeds) {
  emutest::Bench bench;
  ASSERT_TRUE(bench.loaded()) << bench.load_error();
  EXPECT_EQ(item4_output(bench), kSuccess);
  const sim::SdCard::Counters& c = bench.board.card.counters();
  EXPECT_EQ(c.commands[0], 1u);
  EXPECT_EQ(c.commands[16], 1u);
  EXPECT_EQ(c.blocks_read, 1u);
  EXPECT_EQ(c.blocks_written, 0u);

  // Chosen again, it initialises the card again.
  const size_t from = bench.output().size();
  bench.send("4");
  ASSERT_TRUE(bench.wait_for(kMenuEnd, kItemSeconds));
  EXPECT_EQ(bench.output().substr(from, kSuccess.size()), kSuccess);
  EXPECT_EQ(c.commands[0], 2u);
}

TEST(SdMenu, WithoutACardItem4FailsWithoutClockingAByte) {
  emutest::Bench bench;
  ASSERT_TRUE(bench.loaded()) << bench.load_error();
  bench.board.card.set_inserted(false);
  EXPECT_EQ(item4_output(bench), kNoCard);
  EXPECT_EQ(bench.board.spi0.transfers(), 0u);
}

TEST(SdMenu, CardThatNeverAnswersIsReported) {
  emutest::Bench bench;
  ASSERT_TRUE(bench.loaded()) << bench.load_error();
  bench.board.card.set_faults({.silent = true});
  EXPECT_EQ(item4_output(bench), "\r\r\n\r\r\n\r\n\rresponse: 255\r\n\rFailed\r\r\n" + kBanner);
  EXPECT_EQ(bench.board.card.counters().commands[0], 512u);
}

// ---- Through boardsim ---------------------------------------------------------------

#ifdef BOARDSIM_PATH
using BoardsimRun = debugtest::ShellRun;

BoardsimRun run_item4(const std::string& args, bool with_stderr = false) {
  // libunicorn keeps a few bytes to the end of the process; that is not this test's
  // concern, so the leak check is off for the child.
  const std::string command = "ASAN_OPTIONS=detect_leaks=0 '" + std::string(BOARDSIM_PATH) + "' '" +
                              emutest::image_path("firmware") + "' " + args +
                              " --timeout 5 --expect '8) Talk' --send 4 --expect '8) Talk'" +
                              (with_stderr ? " 2>&1" : " 2>/dev/null");
  return debugtest::run_shell(command);
}

TEST(SdMenuBoardsim, CardOptions) {
  const test_support::ScratchDir dir;
  const std::string image = dir.file("card.img");
  struct Case {
    const char* name;
    std::string args;
    std::string expected;
  } cases[] = {
      {"default: a blank card in memory", "", kSuccess},
      {"--no-card", "--no-card", kNoCard},
      {"--card FILE, created", "--card '" + image + "'", kSuccess},
      {"--card FILE, existing", "--card '" + image + "'", kSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BoardsimRun r = run_item4(c.args);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find(kMenuEnd + c.expected), std::string::npos) << r.out;
  }
  struct stat st {};
  ASSERT_EQ(stat(image.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 512ll << 20) << "the size cardtool formats by default";
  EXPECT_LT(st.st_blocks * 512ll, 1ll << 20) << "sparse";

  // The boot loader brings the card up once before the image does.
  const BoardsimRun stats = run_item4("--stats", true);
  EXPECT_EQ(stats.code, 0);
  EXPECT_NE(stats.out.find("boardsim: card: commands CMD0 2 CMD1 4 CMD16 2 CMD17 2, blocks read 2, "
                           "blocks written 0, "
                           "SPI bytes "),
            std::string::npos)
      << stats.out;

  EXPECT_EQ(run_item4("--card /nonexistent-dir/card.img").code, 2);
  EXPECT_EQ(run_item4("--card x.img --no-card").code, 2);
}
#endif

}  // namespace
