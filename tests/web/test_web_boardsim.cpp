// boardsim with its web view: a run with the view and no page is the run without it, to
// the byte and the nanosecond; and the board runs on and takes a page's keys whatever
// other pages do (read nothing, break off mid-message, send too much or nonsense).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "boardsim_process.h"
#include "emu_bench.h"
#include "support/files.h"
#include "support/scratch_dir.h"
#include "web_client.h"
#include "web_config.h"

#ifndef BOARDSIM_PATH
#error "BOARDSIM_PATH must name the boardsim executable"
#endif

namespace {

using debugtest::Boardsim;
using webtest::WsClient;

using boardtest::read_file;
using emutest::kFirmware;

struct Outcome {
  int exit_code;
  std::string console;
  std::string vcd;
};

Outcome run_scenario(const std::vector<std::string>& extra, const std::string& tag) {
  const test_support::ScratchDir dir;
  const std::string base = dir.file(tag);
  std::vector<std::string> args = {
      kFirmware,  "--vcd",      base + ".vcd", "--expect", "8) Talk",  "--send",   "7",
      "--expect", "...Sent...", "--send",      "1",        "--expect", "z = ",     "--send",
      " ",        "--expect",   "8) Talk",     "--send",   "4",        "--expect", "Success"};
  args.insert(args.end(), extra.begin(), extra.end());
  Boardsim board;
  EXPECT_TRUE(board.start(BOARDSIM_PATH, args, base + ".out"));
  return {board.wait_exit(120), read_file(base + ".out"), read_file(base + ".vcd")};
}

TEST(WebBoardsim, TheViewLeavesTheRunAsItWas) {
  const Outcome plain = run_scenario({}, "plain");
  const Outcome viewed = run_scenario({"--web", "0"}, "viewed");
  ASSERT_EQ(plain.exit_code, 0);
  ASSERT_EQ(viewed.exit_code, 0);
  EXPECT_NE(plain.console.find("Success"), std::string::npos);
  EXPECT_EQ(viewed.console, plain.console);
  EXPECT_GT(plain.vcd.size(), 1000u);
  EXPECT_TRUE(viewed.vcd == plain.vcd) << "the line changes and their times are the same";
}

// The number after `label` in `text` (as boardsim's --stats writes it), or -1.
double stat_after(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  return at == std::string::npos ? -1 : std::atof(text.c_str() + at + label.size());
}

// Menu item 1 prints readings at the line rate until the time limit ends the run (the last
// expect never comes): as much console as the board can make, for pages that do not take it.
const std::vector<std::string> kFloodRun = {
    kFirmware, "--time-limit", "60",   "--stats",  "--expect",       "8) Talk", "--send",
    "1",       "--timeout",    "1000", "--expect", "(never printed)"};

TEST(WebBoardsim, PagesThatStopReadingOrVanishNeverHoldTheBoardBack) {
  const test_support::ScratchDir dir;
  const std::string base = dir.file("flood");
  // The same run with no view and with the view, side by side.
  Boardsim plain;
  ASSERT_TRUE(plain.start(BOARDSIM_PATH, kFloodRun, base + ".plain"));
  std::vector<std::string> args = kFloodRun;
  args.insert(args.end(), {"--web", "0"});
  Boardsim viewed;
  ASSERT_TRUE(viewed.start(BOARDSIM_PATH, args, base + ".viewed"));
  const int port = viewed.port_of("web");
  ASSERT_GT(port, 0) << viewed.stderr_text();
  // A page that never reads, one that breaks off inside a message, and, for as long as
  // the run lasts, pages that come, read their hello and vanish without a word.
  WsClient frozen(port, 4096);
  ASSERT_EQ(frozen.handshake(), 101);
  {
    WsClient cut(port);
    ASSERT_EQ(cut.handshake(), 101);
    cut.send_frame(WsClient::kText, R"({"cmd":"send","port":"console","data":"2"})", 5000);
  }
  int vanished = 0;
  while (viewed.running()) {
    WsClient page(port);
    if (page.handshake() == 101 && page.wait_message("\"t\":\"hello\"", 5)) ++vanished;
    usleep(50000);
  }
  ASSERT_EQ(viewed.wait_exit(120), 1) << "the last expect ends the run at its time limit";
  ASSERT_EQ(plain.wait_exit(120), 1) << plain.stderr_text();
  const std::string viewed_stats = viewed.stderr_text();
  const std::string plain_stats = plain.stderr_text();

  const std::string plain_out = read_file(base + ".plain");
  const std::string viewed_out = read_file(base + ".viewed");
  EXPECT_EQ(stat_after(viewed_stats, "emulated time "), 60.0) << viewed_stats;
  EXPECT_GT(plain_out.size(), 100'000u) << "item 1 printed for the whole run";
  EXPECT_TRUE(viewed_out == plain_out) << "the console is complete and the same, byte for byte";
  // The frozen page really was left behind, and the pages that vanished were there.
  EXPECT_GT(stat_after(viewed_stats, "dropped "), 0) << viewed_stats;
  EXPECT_GT(vanished, 0);
  // Wall time is measured, not judged: the ratios go to the test's record.
  RecordProperty("ratio_without_view", std::to_string(stat_after(plain_stats, "emulated/wall ")));
  RecordProperty("ratio_with_pages", std::to_string(stat_after(viewed_stats, "emulated/wall ")));
  std::printf("emulated/wall: %.2f without the view, %.2f with pages that do not read\n",
              stat_after(plain_stats, "emulated/wall "),
              stat_after(viewed_stats, "emulated/wall "));
}

TEST(WebBoardsim, TheBoardRunsOnAndTakesKeysWhateverOtherPagesDo) {
  Boardsim board;
  ASSERT_TRUE(board.start(BOARDSIM_PATH, {kFirmware, "--web", "0", "--time-limit", "600"}));
  const int port = board.port_of("web");
  ASSERT_GT(port, 0) << board.stderr_text();

  // One page that reads nothing at all, one that breaks off inside a message, one that
  // sends a message above the limit, one that sends what is not a command.
  WsClient frozen(port, 4096);
  ASSERT_EQ(frozen.handshake(), 101);
  {
    WsClient cut(port);
    ASSERT_EQ(cut.handshake(), 101);
    cut.send_frame(WsClient::kText, R"({"cmd":"send","port":"console","data":"7"})", 5000);
  }
  WsClient big(port);
  ASSERT_EQ(big.handshake(), 101);
  big.send_text(std::string(web::kMaxMessageBytes + 100, '6'));
  WsClient junk(port);
  ASSERT_EQ(junk.handshake(), 101);
  junk.send_text(R"({"cmd":"send","port":"console","data":"\u20ac"})");
  EXPECT_TRUE(junk.wait_message("\"t\":\"error\"", 30));

  WsClient page(port);
  ASSERT_EQ(page.handshake(), 101);
  ASSERT_TRUE(page.wait_message("8) Talk", 60)) << board.stderr_text();
  page.send_text(R"({"cmd":"send","port":"console","data":"4"})");
  EXPECT_TRUE(page.wait_message("Success", 60));
  page.send_text(R"({"cmd":"send","port":"console","data":"1"})");
  EXPECT_TRUE(page.wait_message("x = ", 60));
}

}  // namespace
