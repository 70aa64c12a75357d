// A run cut in two by --save-state-at and --load-state is the run in one piece: at every
// cut (in the start-up blinks, at the menu, during item 1's readout, during item 4's card
// start-up, in the middle of the logger's writes) the first half, which goes on past
// the snapshot, gives the same console bytes, line dump and card image as the whole run,
// and the second half, from the snapshot on a fresh copy of the card, gives the console
// bytes after the snapshot and the same whole line dump and card image. Snapshots of
// another image, of another format version or damaged are refused, naming the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "boardsim_process.h"
#include "emu_bench.h"
#include "support/files.h"
#include "support/scratch_dir.h"

#ifndef BOARDSIM_PATH
#error "BOARDSIM_PATH must name the boardsim executable"
#endif
#ifndef CARDTOOL_PATH
#error "CARDTOOL_PATH must name the cardtool executable"
#endif

namespace {

using debugtest::run_to_end;
using debugtest::RunResult;

using boardtest::read_file;
using boardtest::write_file;

// Whole images compared piece by piece (a formatted card is 512 MiB, mostly holes).
bool same_file(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin()))
      return false;
  }
  return fa.eof() && fb.eof();
}

const std::vector<std::string> kMenuSteps = {
    "--expect", "8) Talk to UART1 (press ^s to exit)\\r\\r\\n",
    "--send",   "1",
    "--expect", "z = ",
    "--send",   " ",
    "--expect", "8) Talk to UART1 (press ^s to exit)\\r\\r\\n",
    "--send",   "4",
    "--expect", "Success",
};

// Four keys typed at once: they go out one frame (86.8 us) after another, from the
// menu's end at 0.472040 s, while the firmware reprints the menu after the first.
const std::vector<std::string> kTypingSteps = {
    "--expect", "8) Talk to UART1 (press ^s to exit)\\r\\r\\n",
    "--send",   "2626",
    "--expect", "EM-408 power, currently on",
    "--expect", "EM-408 power, currently off",
    "--expect", "8) Talk to UART1 (press ^s to exit)\\r\\r\\n",
};

struct Split {
  const char* name;
  const char* image;
  std::vector<std::string> run;  // steps or the time limit
  const char* at;
  bool formatted_card;
};

const Split kSplits[] = {
    {"in the start-up blinks", "firmware", kMenuSteps, "0.05s", false},
    {"at the menu", "firmware", kMenuSteps, "0.505s", false},
    {"during item 1", "firmware", kMenuSteps, "0.515s", false},
    {"with the first key on the line", "firmware", kTypingSteps, "0.47208s", false},
    {"between two keys typed", "firmware", kTypingSteps, "0.47222s", false},
    {"during item 4's card start-up", "firmware", kMenuSteps, "0.5285s", false},
    {"in the middle of the logger's writes", "logger", {"--time-limit", "1.2"}, "0.8s", true},
};

class SnapshotSplit : public testing::Test {
 protected:
  test_support::ScratchDir dir_;
  std::string path(const std::string& name) const { return dir_.file(name); }

  // A fresh card image for one run: a blank one of 32 MiB, or one cardtool formats.
  std::string card(const std::string& name, bool formatted) {
    std::string image = path(name + ".img");
    std::remove(image.c_str());
    if (formatted) {
      const RunResult r = run_to_end(CARDTOOL_PATH, {"format", image});
      EXPECT_EQ(r.exit_code, 0) << r.err;
    } else {
      std::ofstream(image, std::ios::binary).seekp((32 << 20) - 1).put('\0');
    }
    return image;
  }

  RunResult boardsim(const Split& s, const std::string& name, std::vector<std::string> extra) {
    std::vector<std::string> args = {emutest::image_path(s.image), "--card",
                                     card(name, s.formatted_card), "--vcd", path(name + ".vcd")};
    args.insert(args.end(), s.run.begin(), s.run.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return run_to_end(BOARDSIM_PATH, args);
  }
};

TEST_F(SnapshotSplit, EachCutGivesTheRunInOnePiece) {
  for (const Split& s : kSplits) {
    SCOPED_TRACE(s.name);
    const RunResult whole = boardsim(s, "whole", {});
    ASSERT_EQ(whole.exit_code, 0) << whole.err;
    const std::string snapshot = path("cut.snap");
    const RunResult first =
        boardsim(s, "first", {"--save-state", snapshot, "--save-state-at", s.at});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.out, whole.out);
    EXPECT_EQ(read_file(path("first.vcd")), read_file(path("whole.vcd")));
    EXPECT_TRUE(same_file(path("first.img"), path("whole.img")));

    const RunResult second = boardsim(s, "second", {"--load-state", snapshot});
    ASSERT_EQ(second.exit_code, 0) << second.err;
    const size_t at = second.err.find("console bytes ");
    ASSERT_NE(at, std::string::npos) << second.err;
    const size_t before = std::stoul(second.err.substr(at + 14));
    ASSERT_LE(before, whole.out.size());
    EXPECT_EQ(second.out, whole.out.substr(before));
    EXPECT_FALSE(second.out.empty()) << "the cut is after the run's end";
    EXPECT_EQ(read_file(path("second.vcd")), read_file(path("whole.vcd")));
    EXPECT_TRUE(same_file(path("second.img"), path("whole.img")));
  }
}

TEST_F(SnapshotSplit, SnapshotsOfAnotherImageVersionOrDamagedAreRefused) {
  const Split& s = kSplits[1];
  const std::string snapshot = path("refused.snap");
  const RunResult saved = boardsim(s, "saved", {"--save-state", snapshot, "--save-state-at", s.at});
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  const std::string good = read_file(snapshot);
  ASSERT_GT(good.size(), 64u);

  std::string damaged = good;
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x40);
  std::string other_version = good;
  other_version[8] =
      static_cast<char>(other_version[8] + 1);  // the format version, after the magic
  struct Refusal {
    const char* name;
    std::string file;
    const char* image;
    const char* message;
  } refusals[] = {
      {"another image", good, "runtime_test",
       "snapshot of another image: it belongs to 'firmware.elf'"},
      {"damaged", damaged, "firmware", "damaged"},
      {"another version", other_version, "firmware", "version"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    write_file(snapshot, r.file);
    const RunResult run = run_to_end(BOARDSIM_PATH, {emutest::image_path(r.image), "--load-state",
                                                     snapshot, "--time-limit", "1"});
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_NE(run.err.find("boardsim: --load-state: " + snapshot + ": "), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(r.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "") << "a refused snapshot runs nothing";
  }
}

}  // namespace
