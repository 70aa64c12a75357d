// The chip's serial programming mode as the bench models it: the ISP command handler
// (hand-shake, commands and their status codes, uuencoded data with checksums), and
// lpc21isp flashing a blank board over a pseudo-terminal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "boardsim_process.h"
#include "emu/boot_block.h"
#include "emu/isp.h"
#include "emu_bench.h"
#include "support/image_device.h"
#include "support/menu_cases.h"

namespace {

// A board whose chip talks ISP: the handler fed line by line, echo off after set-up.
struct IspBench {
  // The hand-shake runs with echo on, so each answer starts with the line just sent. "A 0" is
  // itself still echoed before its status 0. From then on answers hold no echo, and the exact
  // strings expected by the tests below depend on that.
  IspBench() {
    EXPECT_EQ(send("?"), "Synchronized\r\n");
    EXPECT_EQ(line("Synchronized"), "Synchronized\r\nOK\r\n");
    EXPECT_EQ(line("12000"), "12000\r\nOK\r\n");
    EXPECT_EQ(line("A 0"), "A 0\r\n0\r\n");
  }
  // Feeds the handler one byte at a time and joins whatever it returns for each. Nothing is
  // appended, which the bare "?" of the hand-shake and the unfinished data line need; commands go
  // through line().
  std::string send(const std::string& bytes) {
    std::string out;
    for (char c : bytes) out += isp.receive(c);
    return out;
  }
  std::string line(const std::string& text) { return send(text + "\r\n"); }

  // The order of these members matters: they are built top to bottom, and `flash` and `isp` both
  // take `bench.core`. The callback holds `this`, so an IspBench must stay where it was built.
  emutest::Bench bench;
  emu::BootBlock flash{bench.core};
  uint32_t went_to = 0;
  emu::IspHandler isp{bench.core, flash, [this](uint32_t a, bool) { went_to = a; }};
};

// This is 1073742336 in decimal, the RAM address written out in the table of commands below; the
// two must change together.
constexpr uint32_t kRamBuffer = 0x40000200;
const std::string kRam = std::to_string(kRamBuffer);

struct IspCase {
  const char* name;
  std::vector<const char*> before;  // lines sent first, answers not checked
  const char* command;
  const char* answer;
};

// The `before` lines clear the other conditions, so that the tested one decides the status:
// CopyCountNotAllowed unlocks and prepares first, or 15 or 9 could come instead of 6. Addresses
// are decimal: 65536 is 0x10000, the start of sector 9, 65552 is 16 past it and so off a 256-byte
// boundary, and 1073742338 is the RAM buffer plus 2. BlankCheckOfTheImage answers with the status,
// the offset of the first non-blank word and its contents, so its last number follows the image
// the bench loads.
const IspCase kIspCases[] = {
    {"UnlockRightCode", {}, "U 23130", "0\r\n"},
    {"UnlockWrongCode", {}, "U 1", "16\r\n"},
    {"PartId", {}, "J", "0\r\n67305253\r\n"},
    {"BootCodeVersion", {}, "K", "0\r\n12\r\n2\r\n"},
    {"PrepareAll", {}, "P 0 26", "0\r\n"},
    {"PrepareBeyondTheLastSector", {}, "P 27 27", "7\r\n"},
    {"PrepareBackwards", {}, "P 5 3", "7\r\n"},
    {"EraseLocked", {}, "E 9 9", "15\r\n"},
    {"EraseNotPrepared", {"U 23130"}, "E 9 9", "9\r\n"},
    {"ErasePrepared", {"U 23130", "P 9 9"}, "E 9 9", "0\r\n"},
    {"BlankCheckOfErasedFlash", {}, "I 20 21", "0\r\n"},
    {"BlankCheckOfTheImage", {}, "I 9 9", "8\r\n0\r\n3852464152\r\n"},
    {"CopyLocked", {"P 9 9"}, "C 65536 1073742336 256", "15\r\n"},
    {"CopyCountNotAllowed", {"U 23130", "P 9 9"}, "C 65536 1073742336 100", "6\r\n"},
    {"CopyDestinationUnaligned", {"U 23130", "P 9 9"}, "C 65552 1073742336 256", "3\r\n"},
    {"CopySourceUnaligned", {"U 23130", "P 9 9"}, "C 65536 1073742338 256", "2\r\n"},
    {"CopyOntoTheBootBlock", {"U 23130", "P 26 26"}, "C 512000 1073742336 256", "5\r\n"},
    {"CopyFromFlash", {"U 23130", "P 9 9"}, "C 65536 0 256", "4\r\n"},
    {"CopyNotPrepared", {"U 23130"}, "C 65536 1073742336 256", "9\r\n"},
    {"CompareCountNotWords", {}, "M 0 1073741824 3", "6\r\n"},
    {"CompareDiffering", {}, "M 65536 1073742336 4", "10\r\n0\r\n"},
    {"WriteUnaligned", {}, "W 1073741825 4", "13\r\n"},
    {"WriteCountNotWords", {}, "W 1073742336 3", "6\r\n"},
    {"WriteIntoFlash", {}, "W 0 4", "14\r\n"},
    {"WriteMoreThanRam", {}, "W 1073742336 40000", "14\r\n"},
    {"GoLocked", {}, "G 0 A", "15\r\n"},
    {"GoUnalignedArm", {"U 23130"}, "G 2 A", "13\r\n"},
    {"GoUnmapped", {"U 23130"}, "G 268435456 A", "14\r\n"},
    {"GoBadMode", {"U 23130"}, "G 0 X", "12\r\n"},
    {"UnknownCommand", {}, "Z 1", "1\r\n"},
    {"Garbage", {}, "hello board", "1\r\n"},
    {"NotANumber", {}, "P one 2", "12\r\n"},
};

class IspCommands : public ::testing::TestWithParam<IspCase> {};

// Each case gets a new bench, so an unlock or a prepared sector never carries over to the next
// one.
TEST_P(IspCommands, AnswerAsTheChipDoes) {
  IspBench b;
  ASSERT_TRUE(b.bench.loaded()) << b.bench.load_error();
  for (const char* before : GetParam().before) b.line(before);
  EXPECT_EQ(b.line(GetParam().command), GetParam().answer);
}

INSTANTIATE_TEST_SUITE_P(Isp, IspCommands, ::testing::ValuesIn(kIspCases),
                         [](const ::testing::TestParamInfo<IspCase>& p) {
                           return std::string(p.param.name);
                         });

TEST(Isp, WritesRamWhenTheChecksumMatchesAndAsksAgainWhenNot) {
  IspBench b;
  const uint8_t data[8] = {1, 2, 3, 4, 250, 251, 252, 253};
  const std::string uu = emu::uuencode_line(data, sizeof data);
  uint32_t sum = 0;
  // The checksum adds up the raw bytes, not the encoded characters: 10 for the first four and 1006
  // for the rest give 1016.
  for (uint8_t d : data) sum += d;
  EXPECT_EQ(b.line("W " + kRam + " 8"), "0\r\n");
  EXPECT_EQ(b.line(uu), "");
  // A sum of 1017 is refused, and the handler goes on waiting for data: the same line is sent
  // again below without a new W command.
  EXPECT_EQ(b.line(std::to_string(sum + 1)), "RESEND\r\n");
  EXPECT_NE(b.bench.core.read_u32(kRamBuffer).value_or(0), 0x04030201u) << "written despite RESEND";
  EXPECT_EQ(b.line(uu), "");
  EXPECT_EQ(b.line(std::to_string(sum)), "OK\r\n");
  // Words are little-endian, so the bytes 1, 2, 3, 4 read back as 0x04030201.
  EXPECT_EQ(b.bench.core.read_u32(kRamBuffer), 0x04030201u);
  EXPECT_EQ(b.bench.core.read_u32(kRamBuffer + 4), 0xFDFCFBFAu);
  // Read back: the same line and its sum, then nothing once the host says OK.
  EXPECT_EQ(b.line("R " + kRam + " 8"), "0\r\n" + uu + "\r\n" + std::to_string(sum) + "\r\n");
  EXPECT_EQ(b.line("OK"), "");
  EXPECT_EQ(b.line("J").substr(0, 3), "0\r\n") << "back to commands";
}

TEST(Isp, ProgramsFlashOnlyClearingBitsAndGoes) {
  IspBench b;
  std::vector<uint8_t> block(256, 0x0F);
  std::string lines;
  uint32_t sum = 0;
  // 45 bytes is the most a uuencoded line holds: 256 bytes make five full lines and one of 31. So
  // few lines need just one checksum, sent after the last, here 256 * 15 = 3840.
  for (size_t at = 0; at < block.size(); at += 45) {
    const size_t n = std::min<size_t>(45, block.size() - at);
    lines += emu::uuencode_line(block.data() + at, n) + "\r\n";
    for (size_t i = 0; i < n; ++i) sum += block[at + i];
  }
  EXPECT_EQ(b.line("W " + kRam + " 256"), "0\r\n");
  EXPECT_EQ(b.send(lines), "");
  EXPECT_EQ(b.line(std::to_string(sum)), "OK\r\n");
  // Sector 9 is prepared twice because the erase uses up the first preparation. The copy uses up
  // the second, hence another P before the next copy.
  for (const char* l : {"U 23130", "P 9 9", "E 9 9", "P 9 9"}) EXPECT_EQ(b.line(l), "0\r\n") << l;
  EXPECT_EQ(b.line("C 65536 " + kRam + " 256"), "0\r\n");
  EXPECT_EQ(b.bench.core.read_u32(0x10000), 0x0F0F0F0Fu);
  EXPECT_EQ(b.bench.core.read_u32(0x10100), 0xFFFFFFFFu) << "beyond the copy stays erased";
  // Programming again only clears bits: 0x0F & 0xF0 leaves 0.
  std::fill(block.begin(), block.end(), 0xF0);
  // Puts the new pattern straight into RAM, with no W command or checksum. The copy that follows
  // has no erase before it, so the old 0x0F bytes are still in flash.
  b.bench.core.write_memory(kRamBuffer, block.data(), block.size());
  EXPECT_EQ(b.line("P 9 9"), "0\r\n");
  EXPECT_EQ(b.line("C 65536 " + kRam + " 256"), "0\r\n");
  EXPECT_EQ(b.bench.core.read_u32(0x10000), 0u);
  EXPECT_EQ(b.line("G 65536 T"), "0\r\n");
  // `went_to` starts at 0, so a nonzero target shows that the callback ran.
  EXPECT_EQ(b.went_to, 0x10000u);
}

TEST(Isp, ASessionThatStopsHalfWayIsHarmless) {
  IspBench b;
  EXPECT_EQ(b.line("W " + kRam + " 64"), "0\r\n");
  // No line end is sent, so the handler is left inside a data line of an open W command. The reset
  // has to drop both for "?" to be answered as at the start.
  EXPECT_EQ(b.send("!!!!garbage without an end"), "");
  b.isp.reset();
  EXPECT_EQ(b.send("?"), "Synchronized\r\n");
}

// lpc21isp takes a path that ends in a digit for one more file to flash, so the pseudo-
// terminal is given to it through a link of another name.
std::string pty_link(test_support::ScratchDir& dir, debugtest::Boardsim& board) {
  const std::string prefix = "UART0 is on ";
  // An empty result means the board never announced its terminal; the caller checks for it.
  if (!board.wait_for_stderr(prefix, 30)) return "";
  const std::string& err = board.stderr_text();
  const size_t at = err.find(prefix) + prefix.size();
  const std::string pty = err.substr(at, err.find_first_of(" \n", at) - at);
  std::string link = (dir / "board-console").string();
  // Throws if the link already exists, so the caller removes it after each run.
  std::filesystem::create_symlink(pty, link);
  return link;
}

TEST(Isp, Lpc21ispFlashesABlankBoardThatThenBootsToTheMenu) {
  const char* lpc21isp = "/usr/bin/lpc21isp";
  if (access(lpc21isp, X_OK) != 0) GTEST_SKIP() << lpc21isp << " is not installed";
  test_support::ScratchDir dir;
  const std::string flash = (dir / "flash.bin").string();
  const std::string board_hex = emutest::image_path("board", ".hex");
  // Each lpc21isp run talks to a board fresh from reset, as after pressing its reset button.
  const auto with_isp = [&](const std::vector<std::string>& options,
                            const std::vector<std::string>& tool_args) {
    // Each call starts a new boardsim process; what one run leaves for the next is the flash file.
    debugtest::Boardsim board;
    std::vector<std::string> args = {"--flash", flash, "--pty", "--time-limit", "600"};
    args.insert(args.end(), options.begin(), options.end());
    EXPECT_TRUE(board.start(BOARDSIM_PATH, args));
    const std::string port = pty_link(dir, board);
    EXPECT_FALSE(port.empty()) << board.stderr_text();
    std::vector<std::string> all = tool_args;
    for (const char* tail : {"115200", "12000"}) all.push_back(tail);
    // Puts the port before the last two arguments, giving for example: -hex, the hex file, the
    // link, 115200, 12000.
    all.insert(all.end() - 2, port);
    debugtest::RunResult r = debugtest::run_to_end(lpc21isp, all, 120);
    std::filesystem::remove(port);
    return r;
  };
  // A blank flash holds no valid user code: the chip enters ISP by itself.
  const debugtest::RunResult detect = with_isp({}, {"-detectonly"});
  EXPECT_NE(detect.out.find("LPC2148"), std::string::npos) << detect.out << detect.err;
  // The ISP jumper: the chip enters ISP whatever flash holds.
  const debugtest::RunResult flashed = with_isp({"--isp"}, {"-hex", board_hex});
  EXPECT_EQ(flashed.exit_code, 0) << flashed.out << flashed.err;
  EXPECT_NE(flashed.out.find("Download Finished"), std::string::npos) << flashed.out;
  // Started without --isp, so the menu appears only if the chip now finds valid user code in the
  // flash file.
  const debugtest::RunResult boot = debugtest::run_to_end(
      BOARDSIM_PATH, {"--flash", flash, "--timeout", "3", "--expect", menucases::kMenuEnd}, 60);
  EXPECT_EQ(boot.exit_code, 0) << boot.err;
}

}  // namespace
