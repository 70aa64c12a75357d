// The VIC model: request routing to IRQ and FIQ, vectored priorities, the vector
// address register's read (take) and write (acknowledge), and nesting by priority.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/bus.h"
#include "sim/vic.h"

namespace {

using sim::Vic;

// Drives a fresh sim::Vic in each test through its register interface, with set_source and
// VICSoftInt as the two ways to raise a request. rd and wr also expect the model to accept the
// word access, so a refused offset is reported where it happens. Reading VICVectAddr changes
// state: it puts the interrupt in service, where it holds back equal and lower priorities until
// the acknowledging write. The order of reads, clears and acknowledges is therefore part of each
// test.
uint32_t rd(Vic& vic, uint32_t offset) {
  uint32_t v = 0;
  EXPECT_TRUE(vic.read(offset, 4, v)) << std::hex << offset;
  return v;
}
void wr(Vic& vic, uint32_t offset, uint32_t value) {
  EXPECT_TRUE(vic.write(offset, value, 4)) << std::hex << offset;
}

// Slot `slot` serves `source` with handler `handler`.
void vector(Vic& vic, unsigned slot, unsigned source, uint32_t handler) {
  // The handler address goes in before the enable bit, so the slot is never enabled with an old
  // address.
  wr(vic, Vic::VICVectAddr0 + 4 * slot, handler);
  wr(vic, Vic::VICVectCntl0 + 4 * slot, Vic::kCntlEnable | source);
}

TEST(Vic, ResetValuesAreZeroAndNothingIsAsserted) {
  Vic vic;
  // VICVectAddr is not in this list, since reading it is the take step and not a plain look at a
  // value.
  for (uint32_t offset : {Vic::VICIRQStatus, Vic::VICFIQStatus, Vic::VICRawIntr, Vic::VICIntSelect,
                          Vic::VICIntEnable, Vic::VICSoftInt, Vic::VICProtection,
                          Vic::VICDefVectAddr, Vic::VICVectAddr0, Vic::VICVectCntl0})
    EXPECT_EQ(rd(vic, offset), 0u) << std::hex << offset;
  EXPECT_FALSE(vic.irq_asserted());
  EXPECT_FALSE(vic.fiq_asserted());
}

TEST(Vic, RequestsNeedEnablingAndGoToIrqOrFiqBySelect) {
  Vic vic;
  vic.set_source(Vic::kSourceUart0, true);
  EXPECT_EQ(rd(vic, Vic::VICRawIntr), 1u << Vic::kSourceUart0);
  EXPECT_FALSE(vic.irq_asserted()) << "not enabled";
  wr(vic, Vic::VICIntEnable, 1u << Vic::kSourceUart0);
  EXPECT_TRUE(vic.irq_asserted());
  EXPECT_EQ(rd(vic, Vic::VICIRQStatus), 1u << Vic::kSourceUart0);
  // The source line stays up and enabled; changing the select bit alone moves the request from IRQ
  // to FIQ.
  wr(vic, Vic::VICIntSelect, 1u << Vic::kSourceUart0);
  EXPECT_FALSE(vic.irq_asserted());
  EXPECT_TRUE(vic.fiq_asserted());
  EXPECT_EQ(rd(vic, Vic::VICFIQStatus), 1u << Vic::kSourceUart0);
  // VICIntEnable writes only set bits; VICIntEnClr clears them.
  wr(vic, Vic::VICIntEnable, 0);
  EXPECT_TRUE(vic.fiq_asserted());
  wr(vic, Vic::VICIntEnClr, 1u << Vic::kSourceUart0);
  EXPECT_FALSE(vic.fiq_asserted());
  // Level-sensitive: the request goes when the line drops.
  wr(vic, Vic::VICIntEnable, 1u << Vic::kSourceUart0);
  vic.set_source(Vic::kSourceUart0, false);
  EXPECT_FALSE(vic.fiq_asserted());
}

TEST(Vic, SoftwareInterruptsSetAndClearByBit) {
  Vic vic;
  wr(vic, Vic::VICSoftInt, 0x6);
  // Adds to the bits already set: 0x6 | 0x1 = 0x7. The clear register then removes only bit 1,
  // leaving 0x5.
  wr(vic, Vic::VICSoftInt, 0x1);
  EXPECT_EQ(rd(vic, Vic::VICSoftInt), 0x7u);
  wr(vic, Vic::VICSoftIntClear, 0x2);
  EXPECT_EQ(rd(vic, Vic::VICSoftInt), 0x5u);
  EXPECT_EQ(rd(vic, Vic::VICRawIntr), 0x5u);
}

TEST(Vic, VectAddrGivesTheHighestPriorityHandlerAndNestsByPriority) {
  Vic vic;
  vector(vic, 0, 3, 0x1000);  // highest
  vector(vic, 5, 1, 0x5000);
  wr(vic, Vic::VICDefVectAddr, 0xD000);
  // 0xFF enables sources 0 to 7, which covers 1 and 3 in their slots and 7, which has no slot and
  // uses the default address.
  wr(vic, Vic::VICIntEnable, 0xFF);

  wr(vic, Vic::VICSoftInt, 1u << 1);
  ASSERT_TRUE(vic.irq_asserted());
  EXPECT_EQ(rd(vic, Vic::VICVectAddr), 0x5000u);  // taken: slot 5 in service
  EXPECT_FALSE(vic.irq_asserted()) << "its own request is held back while in service";

  wr(vic, Vic::VICSoftInt, 1u << 7);  // non-vectored: lower than any slot
  EXPECT_FALSE(vic.irq_asserted());
  wr(vic, Vic::VICSoftInt, 1u << 3);  // slot 0: nests
  ASSERT_TRUE(vic.irq_asserted());
  EXPECT_EQ(rd(vic, Vic::VICVectAddr), 0x1000u);
  // Listed in the order taken: slot 5 first, then slot 0, which interrupted it.
  EXPECT_EQ(vic.in_service(), (std::vector<unsigned>{5, 0}));

  // The request is cleared before the acknowledge; still set, it would be asserted again as soon
  // as its slot left service.
  wr(vic, Vic::VICSoftIntClear, 1u << 3);
  wr(vic, Vic::VICVectAddr, 0);  // acknowledge slot 0
  // Sources 1 and 7 both still request, but neither has a higher priority than slot 5.
  EXPECT_FALSE(vic.irq_asserted()) << "slot 5 still in service";
  wr(vic, Vic::VICSoftIntClear, 1u << 1);
  wr(vic, Vic::VICVectAddr, 0);  // acknowledge slot 5
  ASSERT_TRUE(vic.irq_asserted()) << "the non-vectored request now";
  EXPECT_EQ(rd(vic, Vic::VICVectAddr), 0xD000u);
  wr(vic, Vic::VICSoftIntClear, 1u << 7);
  wr(vic, Vic::VICVectAddr, 0);
  EXPECT_TRUE(vic.in_service().empty());
  EXPECT_FALSE(vic.irq_asserted());
}

TEST(Vic, DisabledSlotsAndUnimplementedOffsets) {
  Vic vic;
  wr(vic, Vic::VICVectAddr0, 0x1000);
  // Without kCntlEnable the slot is ignored and source 2 is served as non-vectored, at the default
  // address.
  wr(vic, Vic::VICVectCntl0, 2);  // source 2 without the enable bit
  wr(vic, Vic::VICDefVectAddr, 0xD000);
  wr(vic, Vic::VICIntEnable, 1u << 2);
  wr(vic, Vic::VICSoftInt, 1u << 2);
  EXPECT_EQ(rd(vic, Vic::VICVectAddr), 0xD000u) << "a disabled slot does not vector";
  uint32_t v;
  EXPECT_FALSE(vic.read(0x040, 4, v));
  EXPECT_FALSE(vic.write(0x300, 0, 4));
  EXPECT_FALSE(vic.read(Vic::VICIntEnable, 1, v)) << "word access only";
  EXPECT_STREQ(vic.register_name(Vic::VICVectCntl0 + 4 * 15, true), "VICVectCntl15");
  EXPECT_STREQ(vic.register_name(Vic::VICVectAddr, false), "VICVectAddr");
}

TEST(Vic, ListenersHearEveryChangeOfTheOutputs) {
  Vic vic;
  int calls = 0;
  vic.add_listener([&] { ++calls; });
  wr(vic, Vic::VICIntEnable, 1);
  vic.set_source(0, true);
  vic.set_source(0, true);  // no change
  // Two calls fit the write to VICIntEnable, which counts although nothing requests yet, and the
  // first raising of source 0.
  EXPECT_EQ(calls, 2);
}

// Two vectored requests at once: slot 0 comes first whatever the source numbers, then
// slot 1 once slot 0 is acknowledged; an enabled source in no slot gets DefVectAddr.
TEST(Vic, SlotZeroBeforeSlotOneThenTheDefaultVector) {
  Vic vic;
  vector(vic, 0, Vic::kSourceUart0, 0x600);
  vector(vic, 1, Vic::kSourceTimer0, 0x400);
  wr(vic, Vic::VICDefVectAddr, 0xDEF0);
  wr(vic, Vic::VICIntEnable,
     (1u << Vic::kSourceUart0) | (1u << Vic::kSourceTimer0) | (1u << Vic::kSourceEint0));
  vic.set_source(Vic::kSourceTimer0, true);
  vic.set_source(Vic::kSourceUart0, true);
  vic.set_source(Vic::kSourceEint0, true);
  EXPECT_EQ(rd(vic, Vic::VICVectAddr), 0x600u);
  vic.set_source(Vic::kSourceUart0, false);  // the handler clears its device's flag
  wr(vic, Vic::VICVectAddr, 0);
  EXPECT_EQ(rd(vic, Vic::VICVectAddr), 0x400u);
  vic.set_source(Vic::kSourceTimer0, false);
  wr(vic, Vic::VICVectAddr, 0);
  EXPECT_EQ(rd(vic, Vic::VICVectAddr), 0xDEF0u);
}

// A request the device never clears stays: after every acknowledge it is taken again,
// and the entries are counted by source.
TEST(Vic, UnclearedSourceIsTakenAgainAndCounted) {
  Vic vic;
  vector(vic, 3, Vic::kSourceTimer1, 0x500);
  wr(vic, Vic::VICIntEnable, 1u << Vic::kSourceTimer1);
  vic.set_source(Vic::kSourceTimer1, true);
  for (int n = 0; n < 3; ++n) {
    ASSERT_TRUE(vic.irq_asserted());
    vic.count_entry(false);
    EXPECT_EQ(rd(vic, Vic::VICVectAddr), 0x500u);
    wr(vic, Vic::VICVectAddr, 0);
  }
  EXPECT_TRUE(vic.irq_asserted());
  EXPECT_EQ(vic.entries(Vic::kSourceTimer1), 3u);
  wr(vic, Vic::VICIntSelect, 1u << Vic::kSourceWdt);
  wr(vic, Vic::VICIntEnable, 1u << Vic::kSourceWdt);
  vic.set_source(Vic::kSourceWdt, true);
  vic.count_entry(true);
  EXPECT_EQ(vic.entries(Vic::kSourceWdt), 1u);
}

// VICProtection: user-mode accesses are refused (a bus fault, reading 0, writing nothing)
// while privileged ones go on.
TEST(Vic, ProtectionRefusesUserModeAccesses) {
  sim::Bus bus;
  Vic vic;
  bus.map(0xFFFFF000, 0x1000, vic);
  bool user = false;
  bus.set_user_mode_probe([&] { return user; });
  std::vector<std::string> faults;
  bus.set_fault_handler(
      [&](const sim::BusAccess&, const std::string& why) { faults.push_back(why); });
  bus.write(0xFFFFF000 + Vic::VICDefVectAddr, 0x1234, 4);
  user = true;
  EXPECT_EQ(bus.read(0xFFFFF000 + Vic::VICDefVectAddr, 4), 0x1234u) << "not protected yet";
  user = false;
  bus.write(0xFFFFF000 + Vic::VICProtection, 1, 4);
  user = true;
  EXPECT_EQ(bus.read(0xFFFFF000 + Vic::VICDefVectAddr, 4), 0u);
  bus.write(0xFFFFF000 + Vic::VICIntEnable, 0xFF, 4);
  EXPECT_EQ(faults.size(), 2u);
  EXPECT_EQ(faults.front(), "user-mode access refused by VIC register:");
  user = false;
  EXPECT_EQ(bus.read(0xFFFFF000 + Vic::VICDefVectAddr, 4), 0x1234u);
  EXPECT_EQ(bus.read(0xFFFFF000 + Vic::VICIntEnable, 4), 0u) << "the user-mode write did nothing";
}

}  // namespace
