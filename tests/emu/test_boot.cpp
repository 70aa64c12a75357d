// The real firmware image from its reset vector to the menu: vectors, start-up state,
// RAM initialisation, the blink pattern and the first console output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "emu_bench.h"

namespace {

using emu::Mode;
using emutest::Bench;

constexpr uint32_t kLdrPcWord = 0xE59FF018;
constexpr uint32_t kNopWord = 0xE1A00000;
constexpr uint32_t kLedMask = 0x001C0000;

TEST(Boot, VectorTableHasTheFixedWordsAndHandlerAddresses) {
  Bench bench;
  ASSERT_TRUE(bench.loaded()) << bench.load_error();
  uint32_t words[16];
  ASSERT_TRUE(bench.core.read_memory(emu::kVectorBase, words, sizeof words));
  for (int slot = 0; slot < 8; ++slot)
    EXPECT_EQ(words[slot], slot == 5 ? kNopWord : kLdrPcWord) << "slot " << slot;
  const char* const targets[8] = {"Reset_Handler", "Undef_Handler", "SoftwareInterrupt",
                                  "PAbt_Handler",  "DAbt_Handler",  nullptr,
                                  "__IRQ_Wrapper", "FIQ_Handler"};
  for (int slot = 0; slot < 8; ++slot) {
    const uint32_t expected = targets[slot] ? bench.address_of(targets[slot]) : 0;
    EXPECT_EQ(words[8 + slot], expected) << "address word " << slot;
  }
  EXPECT_EQ(bench.address_of("__startup"), bench.address_of("Reset_Handler"));
}

TEST(Boot, ConstructorTableIsEmptyAtTheEndOfTheCode) {
  Bench bench;
  ASSERT_TRUE(bench.loaded()) << bench.load_error();
  EXPECT_EQ(bench.address_of("__ctors_start__"), bench.address_of("__ctors_end__"));
  EXPECT_EQ(bench.address_of("__ctors_start__"), bench.address_of("_etext"));
  EXPECT_EQ(bench.address_of("_data"), emu::kRamBase);
  EXPECT_EQ(bench.address_of("end"), bench.address_of("Top_Stack"));
  EXPECT_EQ(bench.address_of("Top_Stack") - 3072, (bench.address_of("__bss_end__") + 7) & ~7u);
}

// Start-up state at the first instruction of main, with RAM filled with a pattern
// beforehand so that the clearing of the zero-initialised data shows.
class AtMain : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bench.loaded()) << bench.load_error();
    std::vector<uint8_t> pattern(emu::kRamSize, 0xA5);
    ASSERT_TRUE(bench.core.write_memory(emu::kRamBase, pattern.data(), pattern.size()));
    ASSERT_TRUE(bench.run_to("main", 0.1));
  }
  Bench bench;
};

TEST_F(AtMain, EnteredInUserModeThumbWithInterruptsUnmasked) {
  const uint32_t cpsr = bench.core.cpsr();
  EXPECT_EQ(cpsr & emu::kModeMask, static_cast<uint32_t>(Mode::kUser));
  EXPECT_TRUE(cpsr & emu::kThumbBit);
  EXPECT_FALSE(cpsr & emu::kIrqMask);
  EXPECT_FALSE(cpsr & emu::kFiqMask);
  // A return from main lands in the Thumb exit loop.
  EXPECT_EQ(bench.core.reg(14), bench.address_of("__exit_THUMB") | 1u);
}

TEST_F(AtMain, EveryModeHasItsStack) {
  const uint32_t top = bench.address_of("Top_Stack");
  const struct {
    Mode mode;
    uint32_t below_top;
  } table[] = {
      {Mode::kUndefined, 0x000}, {Mode::kAbort, 0x080},      {Mode::kFiq, 0x100},
      {Mode::kIrq, 0x180},       {Mode::kSupervisor, 0x380}, {Mode::kUser, 0x400},
  };
  for (const auto& row : table)
    EXPECT_EQ(bench.core.banked_sp(row.mode), top - row.below_top)
        << "mode 0x" << std::hex << int(row.mode);
  // Still at main, in user mode, after looking at the banks.
  EXPECT_EQ(bench.core.mode(), Mode::kUser);
  EXPECT_EQ(bench.core.pc(), bench.address_of("main"));
}

TEST_F(AtMain, InitialisedDataIsCopiedAndZeroInitialisedDataCleared) {
  EXPECT_EQ(bench.read_u8("temp_baud"), 6);
  for (const char* name :
       {"port", "channel", "sense", "EM_408_power", "x_sense", "y_sense", "z_sense", "putcharfunc"})
    EXPECT_EQ(bench.read_u8(name), 0) << name;
  // The heap pointer is linked in only with the allocator (the runtime test image
  // checks it through the first break request).
  if (auto heap_ptr = bench.core.symbol("heap_ptr")) {
    EXPECT_EQ(*bench.core.read_u32(*heap_ptr), 0u);
  }
  // Every object between __bss_start__ and __bss_end__, whatever its name.
  const uint32_t start = bench.address_of("__bss_start__"), stop = bench.address_of("__bss_end__");
  std::vector<uint8_t> bss(stop - start);
  ASSERT_TRUE(bench.core.read_memory(start, bss.data(), bss.size()));
  EXPECT_TRUE(std::all_of(bss.begin(), bss.end(), [](uint8_t b) { return b == 0; }));
  // The stacks above are not touched by the clearing.
  EXPECT_EQ(*bench.core.read_u8(stop + 4), 0xA5);
}

TEST(Boot, BlinksEachLedAloneFiveTimesThenPrintsTheFirstLine) {
  Bench bench;
  ASSERT_TRUE(bench.loaded()) << bench.load_error();
  uint32_t first_uart1_access = 0;
  sim::Picos first_uart1_time = 0;
  std::vector<sim::Picos> uart0_thr_writes;
  bench.core.add_mmio_observer([&](const emu::MmioEvent& e) {
    if (e.address >= sim::kUart1Base && e.address < sim::kUart1Base + 0x20 && !first_uart1_access) {
      first_uart1_access = e.address;
      first_uart1_time = e.time;
    }
    if (e.is_write && e.address == sim::kUart0Base &&
        (bench.board.uart0.line_control() & 0x80) == 0)
      uart0_thr_writes.push_back(e.time);
  });
  ASSERT_TRUE(bench.wait_for("UART0 setup...\r\r\n", 2.0));
  EXPECT_EQ(bench.output().rfind("UART0 setup...\r\r\n", 0), 0u) << "not the first console output";
  // All of the line was handed to UART0 before UART1 was touched.
  ASSERT_GE(uart0_thr_writes.size(), 17u);
  ASSERT_NE(first_uart1_access, 0u);
  EXPECT_LT(uart0_thr_writes[16], first_uart1_time);

  // The blink pattern from the GPIO change log: each lighting with all LEDs levels.
  struct Lighting {
    unsigned led;
    sim::Picos on, off;
  };
  std::vector<Lighting> lightings;
  uint32_t levels = 0;  // undriven inputs read low until Initialize drives them
  bool dark_seen = false;
  // Up to the first console byte; the menu lights the LEDs again after that.
  const sim::Picos first_output = bench.output_times().front();
  for (const sim::LineChange& c : bench.board.gpio.changes()) {
    if (c.time >= first_output) break;
    if (c.port != 0 || c.line < 18 || c.line > 20) continue;
    const uint32_t bit = 1u << c.line;
    levels = c.level ? (levels | bit) : (levels & ~bit);
    if (levels == kLedMask) dark_seen = true;
    if (!dark_seen) continue;
    if (!c.level) {
      // Lit alone: the other two are dark.
      EXPECT_EQ(levels, kLedMask & ~bit) << "LED " << c.line - 18 << " lit with another";
      lightings.push_back({c.line - 18u, c.time, 0});
    } else if (!lightings.empty() && lightings.back().led == c.line - 18u &&
               lightings.back().off == 0) {
      lightings.back().off = c.time;
    }
  }
  ASSERT_EQ(lightings.size(), 15u);
  for (size_t i = 0; i < lightings.size(); ++i) {
    EXPECT_EQ(lightings[i].led, i % 3) << "lighting " << i;
    EXPECT_GT(lightings[i].off, lightings[i].on);
  }
  EXPECT_EQ(levels, kLedMask) << "LEDs not all dark after the pattern";
  // Each lighting lasts one busy wait: 200,000 iterations of the same loop, so the same
  // number of cycles every time, a whole multiple of 200,000 plus a few cycles around it.
  const double cclk = bench.board.clock.cclk_hz();
  const auto cycles = [&](const Lighting& l) {
    return double(l.off - l.on) * cclk / sim::kPicosPerSecond;
  };
  const double per_iteration = std::round(cycles(lightings[0]) / 200000.0);
  EXPECT_GE(per_iteration, 3);
  for (const Lighting& l : lightings) EXPECT_NEAR(cycles(l), per_iteration * 200000.0, 64.0);
}

TEST(Boot, SameImageSameBytesAndTimestamps) {
  std::vector<sim::Picos> first;
  for (int run = 0; run < 2; ++run) {
    Bench bench;
    ASSERT_TRUE(bench.loaded()) << bench.load_error();
    ASSERT_TRUE(bench.wait_for("8) ", 3.0));
    if (run == 0) {
      first = bench.output_times();
    } else {
      EXPECT_EQ(bench.output_times(), first);
    }
  }
}

}  // namespace
