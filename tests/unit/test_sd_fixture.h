// The SD card driver on the board model: a board whose SPI0 reaches the card model
// through a tap that records every byte, the console captured, and the clock as the
// board's start-up leaves it (PCLK 48 MHz).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console/rprintf.h"
#include "sim/board.h"
#include "storage/sd_raw.h"
#include "support/board_fixture.h"

namespace sdtest {

// One byte on the SPI bus as the card saw it.
struct SpiByte {
  uint8_t mosi;
  uint8_t miso;
  bool selected;
};

// Sits between SPI0 and the card and records the traffic.
class SpiTap : public sim::SpiDevice {
 public:
  explicit SpiTap(sim::SdCard& card) : card_(card) {}
  uint8_t exchange(uint8_t mosi) override {
    const bool selected = card_.selected();
    const uint8_t miso = card_.exchange(mosi);
    if (recording) bytes.push_back({mosi, miso, selected});
    return miso;
  }
  bool recording = true;
  std::vector<SpiByte> bytes;

 private:
  sim::SdCard& card_;
};

// A command frame found in the recorded MOSI stream while the card was selected.
struct Frame {
  uint8_t index;
  uint32_t arg;
  uint8_t crc;
  uint8_t before;  // MOSI byte clocked just before the frame
  size_t at;       // position of the frame's first byte in the recording
};

// Frames are recognised only where the driver starts them: after a 0xFF filler, outside
// data blocks (the caller passes the recording of command traffic only).
inline std::vector<Frame> frames_in(const std::vector<SpiByte>& bytes) {
  std::vector<Frame> frames;
  for (size_t i = 1; i + 5 < bytes.size(); ++i) {
    const SpiByte& b = bytes[i];
    if (!b.selected || (b.mosi & 0xC0) != 0x40 || bytes[i - 1].mosi != 0xFF) continue;
    Frame f{static_cast<uint8_t>(b.mosi & 0x3F),
            uint32_t(bytes[i + 1].mosi) << 24 | uint32_t(bytes[i + 2].mosi) << 16 |
                uint32_t(bytes[i + 3].mosi) << 8 | bytes[i + 4].mosi,
            bytes[i + 5].mosi, bytes[i - 1].mosi, i};
    frames.push_back(f);
    i += 5;
  }
  return frames;
}

inline std::string& console_text() {
  static std::string text;
  return text;
}
inline int capture_char(int c) {
  console_text().push_back(static_cast<char>(c));
  return c;
}

// The board fixture of the test support (seam attached, bus faults fail the test) with
// the clocks as start-up leaves them, SPI0 wired to the card through a tap, the console
// taken straight from rprintf, and the card's block log on. The fixture's access log is
// off: block traffic makes millions of accesses.
class SdBoardTest : public boardtest::BoardTest {
 protected:
  SdBoardTest() : tap(board.card) {
    start_clocks_48mhz();
    log.set_recording(false);
    board.spi0.attach(&tap);
    board.card.set_block_log(true);
    console_text().clear();
    rprintf_devopen(capture_char);
  }

  // A card of `bytes` bytes in memory, in place of the default one.
  sim::MemoryCardStorage& use_memory_card(uint64_t bytes) {
    auto storage = std::make_unique<sim::MemoryCardStorage>(bytes);
    sim::MemoryCardStorage& ref = *storage;
    board.card.set_storage(std::move(storage));
    return ref;
  }

  void fill_block(uint32_t address, uint8_t seed) {
    uint8_t block[512];
    for (int i = 0; i < 512; ++i) block[i] = static_cast<uint8_t>(seed + i * 7);
    board.card.storage().write_block(address / 512, block);
  }
  std::vector<uint8_t> image_bytes(uint32_t address, size_t n) {
    std::vector<uint8_t> out;
    uint8_t block[512];
    while (out.size() < n) {
      const uint32_t a = address + static_cast<uint32_t>(out.size());
      board.card.storage().read_block(a / 512, block);
      out.push_back(block[a % 512]);
    }
    return out;
  }
  // The bytes a block of the image held before any write, as fill_block put them.
  static uint8_t pattern(uint8_t seed, uint32_t index) {
    return static_cast<uint8_t>(seed + index * 7);
  }

  std::vector<sim::SdCard::BlockOp> block_log() const { return board.card.block_log(); }
  void clear_logs() {
    board.card.clear_block_log();
    tap.bytes.clear();
  }

  SpiTap tap;
};

}  // namespace sdtest
