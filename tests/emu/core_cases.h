// The image of small core cases (tests/emu/images/core_cases.S) on a bench: enter a
// case at its label, run it to its end.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "emu_bench.h"

namespace emutest {

class CoreCases : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bench.loaded()) << bench.load_error();
    bench.core.add_breakpoint(bench.address_of("done"));
    bench.core.add_breakpoint(bench.address_of("done_thumb"));
  }
  // Puts the core at `label` in supervisor mode, in the state the label's code has.
  void enter(const std::string& label) {
    const uint32_t at = bench.address_of(label);
    bench.core.set_cpsr(0xD3u | (thumb_at(at) ? emu::kThumbBit : 0u));
    bench.core.set_pc(at);
  }
  // The instruction set at `address`, from the image's mapping symbols.
  bool thumb_at(uint32_t address) {
    bool thumb = false;
    for (const auto& [from, content] : bench.core.image()->mapping())
      if (from <= address) thumb = content == emu::ElfImage::Content::kThumb;
    return thumb;
  }
  // Runs for at most a millisecond of emulated time.
  emu::StopReason run() { return bench.core.run(bench.board.clock.now() + sim::kPicosPerMilli); }
  bool at(const std::string& label) { return bench.core.pc() == bench.address_of(label); }

  Bench bench{"core_cases"};
};

}  // namespace emutest
