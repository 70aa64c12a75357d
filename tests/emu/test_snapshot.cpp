// Snapshots of the board as files: an image is known by what it loads, a snapshot goes
// back only into the image it was taken of, and a file that cannot be used leaves the
// board as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "emu/snapshot.h"
#include "emu_bench.h"
#include "support/scratch_dir.h"

namespace {

using emutest::Bench;

// Loads the ELF file by itself, apart from any Bench. A failed load is a non-fatal failure and
// yields an empty identity, so the null image is never dereferenced. The ".elf" added here is the
// name that refusal messages quote: "logger" becomes 'logger.elf'.
sim::ImageIdentity identity_of(const std::string& name) {
  std::string error;
  const auto image = emu::ElfImage::load(emutest::image_path(name), error);
  EXPECT_TRUE(image) << error;
  return image ? emu::image_identity(*image, name + ".elf") : sim::ImageIdentity{};
}

// googletest builds a new fixture for each test, so each one gets its own ScratchDir and snapshot
// names cannot clash between tests.
class SnapshotFiles : public ::testing::Test {
 protected:
  std::string file(const std::string& name) const { return dir.file(name); }
  test_support::ScratchDir dir;
};

TEST(ImageIdentity, NamesAnImageByWhatItLoads) {
  const sim::ImageIdentity firmware = identity_of("firmware");
  const sim::ImageIdentity again = identity_of("firmware");
  const sim::ImageIdentity logger = identity_of("logger");
  EXPECT_EQ(firmware.crc, again.crc);
  EXPECT_EQ(firmware.size, again.size);
  // Two empty identities would also compare equal, so the lower bound shows that the matches above
  // come from a loaded image.
  EXPECT_GT(firmware.size, 1024u);
  EXPECT_NE(firmware.crc, logger.crc);
  EXPECT_EQ(firmware.name, "firmware.elf");
}

TEST_F(SnapshotFiles, ASavedFileTakesAFreshBoardToTheSamePlace) {
  Bench bench{"firmware"};
  ASSERT_TRUE(bench.loaded()) << bench.load_error();
  // Moves the board away from its reset state; otherwise a load that did nothing could still pass
  // the comparisons below.
  ASSERT_TRUE(bench.run_to("config_menu", 2.0));
  const sim::ImageIdentity image = identity_of("firmware");
  const std::string path = file("menu.snap");
  std::string error;
  ASSERT_TRUE(emu::save_state_file(bench.core, image, path, error)) << error;

  Bench fresh{"firmware"};
  ASSERT_TRUE(fresh.loaded());
  ASSERT_TRUE(emu::load_state_file(fresh.core, image, path, error)) << error;
  EXPECT_EQ(fresh.core.pc(), bench.core.pc());
  EXPECT_EQ(fresh.core.cpsr(), bench.core.cpsr());
  EXPECT_EQ(fresh.core.instructions(), bench.core.instructions());
  EXPECT_EQ(fresh.read_u8("temp_baud"), bench.read_u8("temp_baud"));
}

TEST_F(SnapshotFiles, AnotherImagesSnapshotIsRefusedAndChangesNothing) {
  Bench logger{"logger"};
  ASSERT_TRUE(logger.loaded()) << logger.load_error();
  const std::string path = file("logger.snap");
  std::string error;
  ASSERT_TRUE(emu::save_state_file(logger.core, identity_of("logger"), path, error)) << error;

  Bench bench{"firmware"};
  ASSERT_TRUE(bench.loaded());
  // Runs ahead before the refused load, so that a partial restore of the logger's state would show
  // in the program counter or the instruction count.
  ASSERT_TRUE(bench.run_to("config_menu", 2.0));
  const uint32_t pc = bench.core.pc();
  const uint64_t count = bench.core.instructions();
  EXPECT_FALSE(emu::load_state_file(bench.core, identity_of("firmware"), path, error));
  // rfind with position 0 matches only at the start, so this is a prefix test; what follows the
  // bracket is left unchecked.
  EXPECT_EQ(error.rfind(path + ": snapshot of another image: it belongs to 'logger.elf' (", 0), 0u)
      << error;
  EXPECT_NE(error.find("the loaded image is 'firmware.elf' ("), std::string::npos) << error;
  EXPECT_EQ(bench.core.pc(), pc);
  EXPECT_EQ(bench.core.instructions(), count);
}

TEST_F(SnapshotFiles, AStateThatDoesNotReadToTheEndIsRefused) {
  Bench bench{"firmware"};
  ASSERT_TRUE(bench.loaded()) << bench.load_error();
  std::vector<uint8_t> state = emu::save_state(bench.core);
  // Everything before this byte is a complete state of the same board, so only the check for
  // leftover bytes can refuse it.
  state.push_back('S');  // the start of something the snapshot does not hold
  std::string error;
  EXPECT_FALSE(emu::load_state(bench.core, state, error));
  EXPECT_EQ(error, "state: bytes left over after the snapshot");
  // The file form reports the path with the reason.
  const std::string path = file("extra.snap");
  // Written directly rather than through save_state_file, which takes its state from the core and
  // could not carry the extra byte. The identity matches, so the refusal must come from the state
  // itself.
  ASSERT_TRUE(sim::SnapshotFile::write(path, identity_of("firmware"), state, error)) << error;
  EXPECT_FALSE(emu::load_state_file(bench.core, identity_of("firmware"), path, error));
  EXPECT_EQ(error, path + ": state: bytes left over after the snapshot");
}

}  // namespace
