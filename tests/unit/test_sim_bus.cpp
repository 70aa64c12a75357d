// The peripheral bus on its own: which model an address reaches (whichever block the
// access before went to), what the observers see, in which order, and that an
// observer whose flag is off is left out until the flag is on again.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/bus.h"

namespace {

// Registers at offsets 0x0 to 0xC: a read returns the block's tag plus the offset, the
// last write is kept. Anything beyond is unimplemented.
class Block : public sim::Device {
 public:
  explicit Block(uint32_t tag) : tag_(tag) {}
  const char* name() const override { return "BLOCK"; }
  bool read(uint32_t offset, unsigned, uint32_t& value) override {
    value = tag_ + offset;
    return offset < 0x10;
  }
  bool write(uint32_t offset, uint32_t value, unsigned) override {
    if (offset >= 0x10) return false;
    last_write = value;
    return true;
  }
  uint32_t last_write = 0;

 private:
  uint32_t tag_;
};

struct Seen {
  uint32_t address;
  uint32_t value;
  bool is_write;
  const sim::Device* device;
  bool operator==(const Seen&) const = default;
};

class BusTest : public ::testing::Test {
 protected:
  BusTest() {
    bus.map(0x1000, 0x100, a);
    bus.map(0x1100, 0x100, b);  // right after a
    bus.map(0x2000, 0x10, c);   // a gap before it
    bus.set_fault_handler([this](const sim::BusAccess& access, const std::string&) {
      faults.push_back(access.address);
    });
  }
  Block a{0xA000}, b{0xB000}, c{0xC000};
  sim::Bus bus;
  std::vector<uint32_t> faults;
};

// Each address read right after an access to each block, so that a cached block never
// answers for an address outside it.
TEST_F(BusTest, EveryAddressReachesItsOwnBlockWhateverCameBefore) {
  struct Case {
    uint32_t address;
    uint32_t value;  // 0 for a fault
  };
  const Case cases[] = {
      {0x1000, 0xA000}, {0x100C, 0xA00C}, {0x10FF, 0},     {0x1100, 0xB000}, {0x110C, 0xB00C},
      {0x11FF, 0},      {0x0FFF, 0},      {0x1200, 0},     {0x2000, 0xC000}, {0x200C, 0xC00C},
      {0x2010, 0},      {0x1FFF, 0},      {0xFFFFFFFF, 0}, {0x0, 0},
  };
  const uint32_t before[] = {0x1004, 0x1104, 0x2004, 0x3000};
  for (uint32_t prior : before) {
    for (const Case& k : cases) {
      SCOPED_TRACE(testing::Message() << std::hex << "0x" << k.address << " after 0x" << prior);
      bus.read(prior, 4);
      faults.clear();
      EXPECT_EQ(bus.read(k.address, 4), k.value);
      const bool claimed = (k.address >= 0x1000 && k.address < 0x1200) ||
                           (k.address >= 0x2000 && k.address < 0x2010);
      EXPECT_EQ(bus.claims(k.address), claimed);
      EXPECT_EQ(faults.size(), k.value == 0 ? 1u : 0u);
    }
  }
  bus.write(0x1104, 7, 4);
  bus.write(0x1004, 9, 4);
  EXPECT_EQ(b.last_write, 7u);
  EXPECT_EQ(a.last_write, 9u);
}

TEST_F(BusTest, ObserversSeeEveryAccessInOrderWhileTheirFlagIsOn) {
  std::vector<std::string> calls;
  std::vector<Seen> first_seen, paused_seen;
  bool paused_on = false;
  bus.add_observer([&](const sim::BusAccess& x) {
    calls.push_back("first");
    first_seen.push_back({x.address, x.value, x.is_write, x.device});
  });
  bus.add_observer(
      [&](const sim::BusAccess& x) {
        calls.push_back("paused");
        paused_seen.push_back({x.address, x.value, x.is_write, x.device});
      },
      &paused_on);
  bus.add_observer([&](const sim::BusAccess&) { calls.push_back("last"); }, nullptr);

  bus.read(0x1004, 4);      // served
  bus.write(0x2004, 5, 4);  // served
  bus.read(0x10F0, 4);      // unimplemented: a fault, seen reading 0
  bus.write(0x3000, 6, 1);  // unclaimed
  paused_on = true;
  bus.read(0x1104, 2);
  paused_on = false;
  bus.write(0x1008, 1, 4);
  const std::vector<Seen> all = {
      {0x1004, 0xA004, false, &a}, {0x2004, 5, true, &c},       {0x10F0, 0, false, &a},
      {0x3000, 6, true, nullptr},  {0x1104, 0xB004, false, &b}, {0x1008, 1, true, &a},
  };
  EXPECT_EQ(first_seen, all);
  EXPECT_EQ(paused_seen, (std::vector<Seen>{all[4]}));
  EXPECT_EQ(calls,
            (std::vector<std::string>{"first", "last", "first", "last", "first", "last", "first",
                                      "last", "first", "paused", "last", "first", "last"}));
  EXPECT_EQ(bus.fault_count(), 2u);

  // Debugger accesses are carried out but nobody sees them.
  calls.clear();
  EXPECT_EQ(bus.debug_read(0x1008, 4), 0xA008u);
  EXPECT_TRUE(bus.debug_write(0x1100, 3, 4));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(b.last_write, 3u);
}

// A flag an earlier observer turns on takes effect for the later one in the same access.
TEST_F(BusTest, AFlagTurnedOnByAnEarlierObserverCountsForThatAccess) {
  bool second_on = false;
  std::vector<uint32_t> second_seen;
  bus.add_observer([&](const sim::BusAccess& x) { second_on = x.is_write; });
  bus.add_observer([&](const sim::BusAccess& x) { second_seen.push_back(x.address); }, &second_on);
  bus.read(0x1000, 4);
  bus.write(0x1104, 1, 4);
  bus.read(0x1008, 4);
  EXPECT_EQ(second_seen, (std::vector<uint32_t>{0x1104}));
}

}  // namespace

namespace {

// The reads a fast path must never leave out, on the board's own bus: those that take a
// byte or an interrupt. Status reads that only clear what they show are not among them.
TEST(BoardBus, MarksTheReadsThatChangeTheirDevice) {
  struct Case {
    const char* name;
    uint32_t address;
    bool changes;
  };
  const Case cases[] = {
      {"U0RBR", sim::kUart0Base + sim::Uart::RBR, true},
      {"U0IIR", sim::kUart0Base + sim::Uart::IIR, true},
      {"U1RBR", sim::kUart1Base + sim::Uart::RBR, true},
      {"U1IIR", sim::kUart1Base + sim::Uart::IIR, true},
      {"VICVectAddr", sim::kVicBase + sim::Vic::VICVectAddr, true},
      {"U0LSR", sim::kUart0Base + sim::Uart::LSR, false},
      {"U0IER", sim::kUart0Base + sim::Uart::IER, false},
      {"S0SPSR", sim::kSpi0Base + sim::Spi0::SPSR, false},
      {"IO0PIN", sim::kGpioBase, false},
      {"VICIRQStatus", sim::kVicBase + sim::Vic::VICIRQStatus, false},
      {"nothing mapped", 0xE0000000, false},
  };
  sim::Board board;
  for (const Case& c : cases) EXPECT_EQ(board.bus.read_changes(c.address), c.changes) << c.name;
  // With the divisor latch selected, offset 0 is DLL: reading it takes nothing.
  board.bus.write(sim::kUart0Base + sim::Uart::LCR, sim::Uart::LCR_DLAB, 1);
  EXPECT_FALSE(board.bus.read_changes(sim::kUart0Base + sim::Uart::RBR));
}

}  // namespace
