// boardsim with its web view: a run with the view and no page is the run without it, to
// the byte and the nanosecond; and the board runs on and takes a page's keys whatever
// other pages do (read nothing, break off mid-message, send too much or nonsense).
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "boardsim_process.h"
#include "emu_bench.h"
#include "web_client.h"
#include "web_config.h"

#ifndef BOARDSIM_PATH
#error "BOARDSIM_PATH must name the boardsim executable"
#endif

namespace {

using debugtest::Boardsim;
using webtest::WsClient;

const std::string kFirmware = emutest::image_path("firmware");

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Outcome {
  int exit_code;
  std::string console;
  std::string vcd;
};

Outcome run_scenario(const std::vector<std::string>& extra, const std::string& tag) {
  const std::string base = testing::TempDir() + "web_same_" + tag + std::to_string(getpid());
  std::vector<std::string> args = {
      kFirmware,  "--vcd",      base + ".vcd", "--expect", "8) Talk",  "--send",   "7",
      "--expect", "...Sent...", "--send",      "1",        "--expect", "z = ",     "--send",
      " ",        "--expect",   "8) Talk",     "--send",   "4",        "--expect", "Success"};
  args.insert(args.end(), extra.begin(), extra.end());
  Boardsim board;
  EXPECT_TRUE(board.start(BOARDSIM_PATH, args, base + ".out"));
  Outcome r{board.wait_exit(120), read_file(base + ".out"), read_file(base + ".vcd")};
  std::remove((base + ".out").c_str());
  std::remove((base + ".vcd").c_str());
  return r;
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
