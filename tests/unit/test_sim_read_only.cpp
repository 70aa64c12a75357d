// Writes to read-only registers, across the models: ignored, as on the chip. A write to
// a status or result register is no bus fault and leaves the board exactly as a twin
// board that never saw it, while the board is busy (a UART sending, a conversion done,
// an SPI transfer done, an interrupt raised).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/board.h"

namespace {

struct ReadOnlyRegister {
  const char* name;
  uint32_t address;
  unsigned size;
};

const ReadOnlyRegister kReadOnly[] = {
    {"U0LSR", sim::kUart0Base + sim::Uart::LSR, 1},
    {"U1LSR", sim::kUart1Base + sim::Uart::LSR, 1},
    {"U1MSR", sim::kUart1Base + sim::Uart::MSR, 1},
    {"PLLSTAT", sim::kScbBase + sim::Scb::PLLSTAT, 2},
    {"AD0GDR", sim::kAdc0Base + sim::Adc::ADGDR, 4},
    {"AD0DR1", sim::kAdc0Base + sim::Adc::ADDR0 + 4, 4},
    {"AD0DR7", sim::kAdc0Base + sim::Adc::ADDR0 + 28, 4},
    {"AD0STAT", sim::kAdc0Base + sim::Adc::ADSTAT, 4},
    {"S0SPSR", sim::kSpi0Base + sim::Spi0::SPSR, 1},
    {"VICIRQStatus", sim::kVicBase + sim::Vic::VICIRQStatus, 4},
    {"VICFIQStatus", sim::kVicBase + sim::Vic::VICFIQStatus, 4},
    {"VICRawIntr", sim::kVicBase + sim::Vic::VICRawIntr, 4},
};

// Two VIC sources no model drives (the timers), raised by software: one IRQ, one FIQ.
constexpr uint32_t kIrqSource = 1u << 4;
constexpr uint32_t kFiqSource = 1u << 5;

// A board with something in every status register, its bus faults counted.
class BusyBoard {
 public:
  BusyBoard() {
    board.bus.set_fault_handler([](const sim::BusAccess&, const std::string&) {});
    write(sim::kAdc0Base + sim::Adc::ADCR,
          (1u << 1) | sim::Adc::CR_PDN | (sim::Adc::CR_START_NOW << sim::Adc::CR_START_SHIFT));
    write(sim::kSpi0Base + sim::Spi0::SPCR, sim::Spi0::SPCR_MSTR);
    write(sim::kSpi0Base + sim::Spi0::SPCCR, 8);
    write(sim::kSpi0Base + sim::Spi0::SPDR, 0x5A);
    write(sim::kVicBase + sim::Vic::VICIntSelect, kFiqSource);
    write(sim::kVicBase + sim::Vic::VICIntEnable, kIrqSource | kFiqSource);
    write(sim::kVicBase + sim::Vic::VICSoftInt, kIrqSource | kFiqSource);
    board.clock.advance_to(board.clock.now() + sim::kPicosPerMilli);
    for (const char c : {'a', 'b', 'c'})
      write(sim::kUart0Base + sim::Uart::THR, static_cast<uint8_t>(c), 1);
  }

  void write(uint32_t address, uint32_t value, unsigned size = 4) {
    board.bus.write(address, value, size);
  }
  // Every read-only register in turn, as the firmware would read them.
  std::vector<uint32_t> read_all() {
    std::vector<uint32_t> values;
    for (const ReadOnlyRegister& r : kReadOnly) values.push_back(board.bus.read(r.address, r.size));
    return values;
  }

  sim::Board board;
};

uint32_t read(sim::Board& board, uint32_t address, unsigned size = 4) {
  return board.bus.read(address, size);
}

// The flags a stray write could clear are up before it.
TEST(ReadOnlyWriteBoard, HasItsStatusFlagsRaised) {
  BusyBoard busy;
  sim::Board& b = busy.board;
  EXPECT_FALSE(read(b, sim::kUart0Base + sim::Uart::LSR, 1) & sim::Uart::LSR_TEMT);
  EXPECT_TRUE(read(b, sim::kAdc0Base + sim::Adc::ADGDR) & sim::Adc::DR_DONE);
  EXPECT_TRUE(read(b, sim::kAdc0Base + sim::Adc::ADDR0 + 4) & sim::Adc::DR_DONE);
  EXPECT_TRUE(read(b, sim::kSpi0Base + sim::Spi0::SPSR, 1) & sim::Spi0::SPSR_SPIF);
  EXPECT_EQ(read(b, sim::kVicBase + sim::Vic::VICIRQStatus), kIrqSource);
  EXPECT_EQ(read(b, sim::kVicBase + sim::Vic::VICFIQStatus), kFiqSource);
  EXPECT_EQ(busy.board.bus.fault_count(), 0u);
}

class ReadOnlyWrite : public ::testing::TestWithParam<ReadOnlyRegister> {};

TEST_P(ReadOnlyWrite, IsIgnoredWithoutAFault) {
  const ReadOnlyRegister& r = GetParam();
  BusyBoard written;
  BusyBoard untouched;
  written.write(r.address, 0xFFFFFFFFu >> (32 - 8 * r.size), r.size);
  EXPECT_EQ(written.board.bus.fault_count(), 0u);
  EXPECT_STREQ(written.board.bus.register_name(r.address, true), r.name);
  EXPECT_EQ(written.read_all(), untouched.read_all());
  EXPECT_EQ(written.board.vic.irq_asserted(), untouched.board.vic.irq_asserted());
  EXPECT_EQ(written.board.vic.fiq_asserted(), untouched.board.vic.fiq_asserted());
}

INSTANTIATE_TEST_SUITE_P(EveryModel, ReadOnlyWrite, ::testing::ValuesIn(kReadOnly),
                         [](const ::testing::TestParamInfo<ReadOnlyRegister>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace
