// The boot loader on the emulated board: flash holds it at 0x0 and an image at 0x10000,
// the processor starts at 0x0 as the chip's boot block starts valid user code, and the
// card may carry an update of the image.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boardsim_process.h"
#include "emu/boot_block.h"
#include "emu_bench.h"
#include "support/files.h"
#include "support/image_device.h"
#include "support/menu_cases.h"

namespace {

constexpr double kBootSeconds = 3.0;
const std::string kUpdated = "boot: image updated";
const std::string kLoggerStarted = "logger: created accel.log";

// A board whose flash holds the boot loader and `image`, with the card image `card` in
// its slot (none: the slot is empty).
struct BootedBoard {
  explicit BootedBoard(const std::string& image, const std::string& card = "") : bench(image) {
    std::string error;
    auto boot = emu::ElfImage::load(emutest::image_path("boot"), error);
    EXPECT_TRUE(boot && bench.core.load_boot_loader(*boot, error)) << error;
    if (card.empty()) {
      bench.board.card.set_inserted(false);
    } else {
      bench.board.card.set_storage(std::make_unique<sim::FileCardStorage>(card, 0));
    }
  }
  emutest::Bench bench;
  emu::BootBlock boot_block{bench.core};
};

class BootLoaderCard : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(debugtest::run_to_end(CARDTOOL_PATH, {"format", card_}).exit_code, 0);
  }
  // Puts `bytes` on the card as /FIRMWARE.BIN.
  void put_update(const std::string& bytes) {
    const std::string file = (dir_ / "update.bin").string();
    boardtest::write_file(file, bytes);
    ASSERT_EQ(debugtest::run_to_end(CARDTOOL_PATH, {"put", card_, file, "/FIRMWARE.BIN"}).exit_code,
              0);
  }
  std::string listing() { return debugtest::run_to_end(CARDTOOL_PATH, {"ls", card_, "/"}).out; }

  test_support::ScratchDir dir_;
  const std::string card_ = (dir_ / "card.img").string();
};

TEST(BootLoader, StartsTheImageAsItsOwnResetWouldWithoutAWord) {
  emutest::Bench direct;
  ASSERT_TRUE(direct.wait_for(menucases::kMenuEnd, kBootSeconds));
  BootedBoard booted("firmware");
  ASSERT_TRUE(booted.bench.wait_for(menucases::kMenuEnd, kBootSeconds));
  EXPECT_EQ(booted.bench.output(), direct.output());
  EXPECT_EQ(booted.bench.core.vector_base(), 0u);
}

TEST(BootLoader, WithoutAValidImageSaysSoAndWaits) {
  BootedBoard booted("firmware");
  const uint32_t erased = 0xFFFFFFFF;
  ASSERT_TRUE(booted.bench.core.write_memory(0x10000 + 0x100, &erased, sizeof erased));
  EXPECT_TRUE(booted.bench.wait_for("boot: no valid image at 0x00010000; waiting", kBootSeconds));
  booted.bench.run_for(0.5);
  EXPECT_EQ(booted.bench.output().find("Varnok"), std::string::npos);
}

TEST_F(BootLoaderCard, AnUpdateIsProgrammedRenamedAndStarted) {
  put_update(boardtest::read_file(emutest::image_path("logger", ".upd")));
  BootedBoard booted("firmware", card_);
  ASSERT_TRUE(booted.bench.wait_for("boot: programming FIRMWARE.BIN", kBootSeconds));
  ASSERT_TRUE(booted.bench.wait_for(kUpdated, kBootSeconds));
  EXPECT_TRUE(booted.bench.wait_for(kLoggerStarted, kBootSeconds));
  const std::string ls = listing();
  EXPECT_NE(ls.find("FIRMWARE.OK"), std::string::npos) << ls;
  EXPECT_EQ(ls.find("FIRMWARE.BIN"), std::string::npos) << ls;
}

// A reset cuts the update after each flash write it makes (the first erase, every block
// written, the last one): the next boot finds the file still there, runs the update again
// and starts the new image.
TEST_F(BootLoaderCard, AResetAfterAnyFlashWriteFinishesTheUpdateOnTheNextBoot) {
  put_update(boardtest::read_file(emutest::image_path("logger", ".upd")));
  // The writes of one whole update, counted on a board that is not cut.
  unsigned writes = 0;
  {
    ASSERT_EQ(debugtest::run_to_end("/bin/cp", {card_, card_ + ".copy"}).exit_code, 0);
    BootedBoard counting("firmware", card_ + ".copy");
    counting.bench.core.set_iap_handler([&](emu::Core& core) {
      const uint32_t code = core.read_u32(core.reg(0)).value_or(0);
      counting.boot_block.serve_iap();
      if (code == 51 || code == 52) ++writes;
    });
    ASSERT_TRUE(counting.bench.wait_for(kUpdated, kBootSeconds));
  }
  ASSERT_GT(writes, 2u);
  for (unsigned cut = 1; cut <= writes; ++cut) {
    SCOPED_TRACE("reset after flash write " + std::to_string(cut));
    const std::string card = card_ + ".cut";
    ASSERT_EQ(debugtest::run_to_end("/bin/cp", {card_, card}).exit_code, 0);
    BootedBoard booted("firmware", card);
    unsigned seen = 0;
    booted.bench.core.set_iap_handler([&](emu::Core& core) {
      const uint32_t code = core.read_u32(core.reg(0)).value_or(0);
      booted.boot_block.serve_iap();
      if ((code == 51 || code == 52) && ++seen == cut) core.request_stop();
    });
    booted.bench.run_for(kBootSeconds);
    ASSERT_EQ(seen, cut);
    booted.bench.board.reset();
    booted.bench.board.card.power_cycle();
    booted.bench.core.reset();
    EXPECT_TRUE(booted.bench.wait_for(kUpdated, kBootSeconds));
    EXPECT_TRUE(booted.bench.wait_for(kLoggerStarted, kBootSeconds));
  }
}

struct BadUpdate {
  const char* name;
  void (*damage)(std::string& file);
  const char* reason;
};

const BadUpdate kBadUpdates[] = {
    {"ByteFlipped", [](std::string& f) { f[f.size() / 2] ^= 1; }, "CRC mismatch"},
    {"Truncated", [](std::string& f) { f.resize(f.size() - 1); }, "length does not match the file"},
    {"TooLong",
     [](std::string& f) {
       const uint32_t huge = 0x70000;
       std::memcpy(f.data() + 4, &huge, sizeof huge);
     },
     "longer than the application's flash"},
    {"NotAnUpdate", [](std::string& f) { f[0] = 'X'; }, "not an update file"},
};

class BootLoaderRefuses : public BootLoaderCard, public ::testing::WithParamInterface<BadUpdate> {};

TEST_P(BootLoaderRefuses, ABadFileAndStartsTheOldImage) {
  std::string file = boardtest::read_file(emutest::image_path("logger", ".upd"));
  GetParam().damage(file);
  put_update(file);
  BootedBoard booted("firmware", card_);
  EXPECT_TRUE(booted.bench.wait_for(std::string("boot: FIRMWARE.BIN refused: ") + GetParam().reason,
                                    kBootSeconds));
  EXPECT_TRUE(booted.bench.wait_for(menucases::kMenuEnd, kBootSeconds));
  EXPECT_NE(listing().find("FIRMWARE.BIN"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Files, BootLoaderRefuses, ::testing::ValuesIn(kBadUpdates),
                         [](const ::testing::TestParamInfo<BadUpdate>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
