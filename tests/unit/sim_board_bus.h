// A whole board model driven through its bus, as firmware would drive it, for the tests
// of the interrupt sources and their wiring: every bus fault is a test failure unless a
// test expects it, and time moves only when a test says so.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/board.h"

namespace boardtest {

class BoardBusTest : public ::testing::Test {
 protected:
  BoardBusTest() {
    board.bus.set_fault_handler([this](const sim::BusAccess& a, const std::string& why) {
      faults.push_back(why);
      if (!expect_faults) ADD_FAILURE() << why << " at 0x" << std::hex << a.address;
    });
  }
  uint32_t rd(uint32_t address) { return board.bus.read(address, 4); }
  void wr(uint32_t address, uint32_t value) { board.bus.write(address, value, 4); }
  void run_for(sim::Picos t) { board.clock.advance_to(board.clock.now() + t); }
  void run_to(sim::Picos t) { board.clock.advance_to(t); }
  sim::Picos pclk(uint64_t n) const { return board.clock.pclk_periods(n); }
  // Selects function `code` of P0.`line` in PINSEL0/1.
  void select_pin(unsigned line, unsigned code) {
    const uint32_t reg = sim::kPinConnectBase + (line < 16 ? 0x00 : 0x04);
    const unsigned shift = (line % 16) * 2;
    wr(reg, (rd(reg) & ~(3u << shift)) | (code << shift));
  }

  sim::Board board;
  bool expect_faults = false;
  std::vector<std::string> faults;
};

}  // namespace boardtest
