// The web view's messages and files without a socket: what the server takes from a page
// (exactly its commands, nothing else), what it sends, and which files a request can reach.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "protocol.h"
#include "static_files.h"
#include "support/scratch_dir.h"
#include "web_config.h"

namespace {

using web::Command;

// One message that parse_command must turn down. The name also becomes part of the test's name, so
// it must be unique and made of letters, digits or underscores. The message is a std::string
// because some rows are put together at run time.
struct Refused {
  const char* name;
  std::string message;
  const char* reason;  // a part of the reason given
};

// The case by its name in test listings (not the bytes of the struct).
void PrintTo(const Refused& c, std::ostream* out) { *out << c.name; }

class RefusedCommand : public testing::TestWithParam<Refused> {};

TEST_P(RefusedCommand, IsRefusedWithItsReason) {
  std::string error;
  EXPECT_FALSE(web::parse_command(GetParam().message, error).has_value());
  // The reason is matched as a part of the error, so the wording around it may change. It still
  // tells which check refused the message, not merely that one did.
  EXPECT_NE(error.find(GetParam().reason), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Messages, RefusedCommand,
    testing::Values(
        Refused{"Empty", "", "not JSON"}, Refused{"Text", "reset", "not JSON"},
        Refused{"CutShort", R"({"cmd":"reset")", "not JSON"},
        Refused{"Array", R"(["reset"])", "not a command"},
        Refused{"NoCmd", R"({"port":"console"})", "not a command"},
        Refused{"CmdNotText", R"({"cmd":7})", "not a command"},
        Refused{"Unknown", R"({"cmd":"format-card"})", "unknown command"},
        Refused{"ExtraField", R"({"cmd":"reset","now":true})", "wrong fields"},
        Refused{"SendNoPort", R"({"cmd":"send","data":"6"})", "wrong fields"},
        Refused{"SendBadPort", R"({"cmd":"send","port":"uart2","data":"6"})", "\"port\""},
        Refused{"SendEmpty", R"({"cmd":"send","port":"console","data":""})", "\"data\""},
        Refused{"SendNumber", R"({"cmd":"send","port":"console","data":6})", "\"data\""},
        Refused{"SendAboveByte", R"({"cmd":"send","port":"console","data":"\u0100"})", "\"data\""},
        Refused{"SendTooLong",
                R"({"cmd":"send","port":"bt","data":")" + std::string(web::kMaxSendBytes + 1, 'a') +
                    R"("})",
                "\"data\""},
        Refused{"AccelMissingAxis", R"({"cmd":"accel","x":0,"y":0})", "wrong fields"},
        Refused{"AccelText", R"({"cmd":"accel","x":"1","y":0,"z":1})", "\"x\""},
        Refused{"AccelTooLarge", R"({"cmd":"accel","x":0,"y":-17,"z":1})", "\"y\""},
        Refused{"AccelOverflow", R"({"cmd":"accel","x":0,"y":0,"z":1e999})", "not JSON"},
        Refused{"CardEject", R"({"cmd":"card","action":"eject"})", "\"action\""},
        Refused{"GpsLatitude", R"({"cmd":"gps","lat":90.5,"lon":0})", "\"lat\""},
        Refused{"GpsLongitude", R"({"cmd":"gps","lat":0,"lon":-181})", "\"lon\""},
        Refused{"GpsLogNoSentence", R"({"cmd":"gps-log","text":"hello"})", "NMEA"},
        Refused{"DeepNesting", std::string(100000, '[') + std::string(100000, ']'),
                "not a command"}),
    [](const testing::TestParamInfo<Refused>& p) { return p.param.name; });

TEST(Commands, EachCommandIsTakenWithItsValues) {
  std::string error;
  auto send = web::parse_command(R"({"cmd":"send","port":"aux","data":"a\u0000\u00ff\r"})", error);
  ASSERT_TRUE(send) << error;
  EXPECT_EQ(send->kind, Command::Kind::kSend);
  EXPECT_EQ(send->port, web::Port::kAux);
  // The length 4 is needed: built from the bare literal, the string would end at the zero byte and
  // hold just "a".
  EXPECT_EQ(send->bytes, std::string("a\0\xFF\r", 4));

  // 16 is accepted here, while -17 is refused among the refused messages. The values are exact in
  // binary, so comparing doubles with == is sound.
  auto accel = web::parse_command(R"({"cmd":"accel","x":0.5,"y":-1.25,"z":16})", error);
  ASSERT_TRUE(accel) << error;
  EXPECT_EQ(accel->accel.x, 0.5);
  EXPECT_EQ(accel->accel.y, -1.25);
  EXPECT_EQ(accel->accel.z, 16);

  auto remove = web::parse_command(R"({"cmd":"card","action":"remove"})", error);
  ASSERT_TRUE(remove) << error;
  EXPECT_EQ(remove->kind, Command::Kind::kCardRemove);
  auto reset = web::parse_command(R"({"cmd":"reset"})", error);
  ASSERT_TRUE(reset) << error;
  EXPECT_EQ(reset->kind, Command::Kind::kReset);

  auto gps = web::parse_command(R"({"cmd":"gps","lat":-33.8568,"lon":151.2153})", error);
  ASSERT_TRUE(gps) << error;
  EXPECT_EQ(gps->latitude, -33.8568);
  EXPECT_EQ(gps->longitude, 151.2153);
  auto log = web::parse_command(R"({"cmd":"gps-log","text":"$GPGGA,1*00\r\n"})", error);
  ASSERT_TRUE(log) << error;
  // The text of a gps-log arrives in the same field as the data of a send, with its line end
  // intact.
  EXPECT_EQ(log->bytes, "$GPGGA,1*00\r\n");
}

TEST(ByteText, EveryByteSurvivesTheRoundTripThroughJson) {
  std::string all;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
  // never end.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // JSON text must be UTF-8 and dump() throws on bytes that are not, so each byte travels as the
  // character of the same number: 0xFF goes out as C3 BF.
  const std::string json = nlohmann::json(web::to_byte_text(all)).dump();
  const auto back = web::from_byte_text(nlohmann::json::parse(json).get<std::string>());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, all);
}

TEST(ByteText, CharactersAboveAByteAndBrokenSequencesAreRefused) {
  // In order: U+0100, the first character above a byte; the euro sign; an overlong form of zero; a
  // lead byte with nothing after it; one followed by a plain letter; and a continuation byte with
  // no lead.
  for (const char* text : {"\xC4\x80", "\xE2\x82\xAC", "\xC0\x80", "\xC3", "\xC3\x41", "\x80"})
    EXPECT_FALSE(web::from_byte_text(text)) << web::to_byte_text(text);
}

TEST(UpdateMerge, KeepsWithinTheBoundsAndCountsWhatItDrops) {
  web::Update first;
  // Ten bytes of room are left for sixteen new ones, so six must go. For the line changes there is
  // room for one of five, so four are dropped and counted.
  first.console = std::string(web::kMaxSerialBytesPerUpdate - 10, 'a');
  first.changes.resize(web::kMaxLineChangesPerUpdate - 1);
  first.busy = {3};
  web::Update later;
  later.console = "0123456789ABCDEF";
  later.changes.resize(5, web::LineEvent{7, 2, true});
  // Entry 3 is in both updates and must appear once after the merge.
  later.busy = {3, 4};
  later.state.time_ns = 42;
  first.merge(std::move(later));
  EXPECT_EQ(first.state.time_ns, 42u);
  EXPECT_EQ(first.changes.size(), web::kMaxLineChangesPerUpdate);
  EXPECT_EQ(first.changes.back().time_ns, 7u);
  EXPECT_EQ(first.changes_dropped, 4u);
  EXPECT_EQ(first.busy, (std::vector<uint16_t>{3, 4}));
  // The newest bytes are kept.
  EXPECT_EQ(first.console.size(), web::kMaxSerialBytesPerUpdate);
  // The later text is whole at the end, so the six lost bytes came from the front, out of the run
  // of 'a'.
  EXPECT_EQ(first.console.substr(first.console.size() - 16), "0123456789ABCDEF");
  EXPECT_EQ(first.serial_bytes_dropped, 6u);
}

TEST(Encoding, AnUpdateIsJsonThatCarriesItsBytesAndState) {
  web::Update u;
  u.state.time_ns = 1'500'000'000;
  u.state.levels = "01";
  u.state.mux_channel = 2;
  // The lone 0xFF is not valid UTF-8, so the message parses only if the encoder converts the
  // console bytes; the check below converts them back.
  u.console = std::string("x = 1\t\r\n\xFF", 9);
  u.changes = {{1000, 1, true}};
  const auto msg = nlohmann::json::parse(web::encode_update(u));
  EXPECT_EQ(msg["t"], "update");
  EXPECT_EQ(msg["time"], 1'500'000'000u);
  EXPECT_EQ(msg["levels"], "01");
  EXPECT_EQ(msg["mux"]["name"], "Bluetooth port");
  EXPECT_EQ(*web::from_byte_text(msg["console"].get<std::string>()), u.console);
  // A line change goes out as a bare array, with its level as the number 1 and not as true.
  EXPECT_EQ(msg["changes"], nlohmann::json::parse("[[1000,1,1]]"));
}

// A page directory with what a build puts there and what must never be served.
class PageFiles : public testing::Test {
 protected:
  void SetUp() override {
    root_ = base_ / "page";
    std::filesystem::create_directories(root_ / "vendor");
    write("index.html", "<!doctype html>");
    write("app.js", "export {};");
    write("vendor/xterm.css", ".xterm {}");
    write("notes.txt", "not a page file");
    // Names are relative to the page directory, so this file lands beside it, in the scratch
    // directory.
    write("../secret.js", "outside");
    // The link has a servable name but leads out of the page directory, so a check of the name
    // alone would let it through.
    std::filesystem::create_symlink("/etc/hostname", root_ / "link.js");
  }
  void write(const std::string& name, const std::string& text) {
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before a test loads the directory.
    std::ofstream(root_ / name) << text;
  }
  test_support::ScratchDir base_;
  std::filesystem::path root_;
};

TEST_F(PageFiles, OnlyThePagesOwnFilesAreFound) {
  web::StaticFiles files;
  std::string error;
  ASSERT_TRUE(files.load(root_.string(), error)) << error;
  // The three are index.html, app.js and vendor/xterm.css. The text file and the link are already
  // left out on loading.
  EXPECT_EQ(files.size(), 3u);
  // A query is cut off before the lookup, but a path is not tidied up: /vendor/../app.js is
  // refused though it would end inside the page, and so are a doubled slash, a missing one and
  // other letter case.
  struct {
    const char* target;
    const char* body;  // null: not found
  } cases[] = {
      {"/", "<!doctype html>"},
      {"/index.html", "<!doctype html>"},
      {"/index.html?v=2", "<!doctype html>"},
      {"/vendor/xterm.css", ".xterm {}"},
      {"/notes.txt", nullptr},
      {"/link.js", nullptr},
      {"/../secret.js", nullptr},
      {"/vendor/../app.js", nullptr},
      {"/%2e%2e/secret.js", nullptr},
      {"//app.js", nullptr},
      {"app.js", nullptr},
      {"/APP.JS", nullptr},
      {"http://127.0.0.1/app.js", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const web::StaticFiles::File* f = files.find(c.target);
    if (c.body) {
      // An ASSERT, because the next line dereferences the pointer.
      ASSERT_NE(f, nullptr) << c.target;
      EXPECT_EQ(f->body, c.body) << c.target;
    } else {
      EXPECT_EQ(f, nullptr) << c.target;
    }
  }
  EXPECT_STREQ(files.find("/app.js")->type, "text/javascript; charset=utf-8");
}

TEST_F(PageFiles, ADirectoryWithoutThePageIsRefused) {
  // app.js and the vendor file remain, so the refusal is for the missing index.html and not for an
  // empty directory.
  std::filesystem::remove(root_ / "index.html");
  web::StaticFiles files;
  std::string error;
  EXPECT_FALSE(files.load(root_.string(), error));
  EXPECT_NE(error.find("index.html"), std::string::npos) << error;
  // A directory that does not exist must give false as well, not an exception.
  EXPECT_FALSE(files.load((root_ / "missing").string(), error));
}

}  // namespace
