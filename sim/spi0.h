// SPI0 of the LPC214x (the SPI controller at 0xE0020000), master mode.
//
// Modelled: S0SPCR (CPHA, CPOL, MSTR, LSBF, SPIE, BitEnable and BITS are stored),
// S0SPSR (SPIF when a transfer ends; WCOL for a write to S0SPDR during a transfer; both
// cleared by reading S0SPSR and then accessing S0SPDR, as the manual says), S0SPDR,
// S0SPCCR and S0SPINT (the interrupt flag, set with SPIF while SPIE is set; cleared by
// writing 1). A write to S0SPDR in master mode starts a transfer that takes 8 SPI clocks
// of PCLK / S0SPCCR each; the byte is exchanged with the attached slave at the start of
// the transfer and the byte received becomes readable in S0SPDR when it ends.
// A counter below 8 is treated as 8 (the manual requires at least 8).
// Not modelled: slave mode (a write to S0SPDR with MSTR clear is stored but starts
// nothing), the SSEL0 pin and mode faults (MODF), read overrun (ROVR), slave aborts, 9 to
// 16-bit transfers (only the low 8 bits move), the interrupt line to the VIC, clock
// phase and polarity (the slave sees bytes, not edges), and the pin connect block (SPI0
// is wired to the slave whatever PINSEL0 says).
#pragma once

#include <cstdint>

#include "sim/clock.h"
#include "sim/device.h"
#include "sim/state.h"

namespace sim {

// A device on the SPI bus: takes the byte the master shifts out and gives back the byte
// it shifts in at the same time. Whether it listens (its select line) is its own concern.
class SpiDevice {
 public:
  virtual ~SpiDevice() = default;
  virtual uint8_t exchange(uint8_t mosi) = 0;
};

class Spi0 : public Device {
 public:
  // Register offsets.
  static constexpr uint32_t SPCR = 0x00;
  static constexpr uint32_t SPSR = 0x04;
  static constexpr uint32_t SPDR = 0x08;
  static constexpr uint32_t SPCCR = 0x0C;
  static constexpr uint32_t SPINT = 0x1C;

  // S0SPCR bits.
  static constexpr uint32_t SPCR_BIT_ENABLE = 1u << 2;
  static constexpr uint32_t SPCR_CPHA = 1u << 3;
  static constexpr uint32_t SPCR_CPOL = 1u << 4;
  static constexpr uint32_t SPCR_MSTR = 1u << 5;
  static constexpr uint32_t SPCR_LSBF = 1u << 6;
  static constexpr uint32_t SPCR_SPIE = 1u << 7;
  static constexpr uint32_t SPCR_WRITABLE = 0x0FFC;  // bits 11:2

  // S0SPSR bits.
  static constexpr uint8_t SPSR_ABRT = 1u << 3;
  static constexpr uint8_t SPSR_MODF = 1u << 4;
  static constexpr uint8_t SPSR_ROVR = 1u << 5;
  static constexpr uint8_t SPSR_WCOL = 1u << 6;
  static constexpr uint8_t SPSR_SPIF = 1u << 7;

  static constexpr uint8_t SPINT_FLAG = 1u << 0;
  static constexpr unsigned kMinClockCounter = 8;
  static constexpr unsigned kBitsPerTransfer = 8;

  explicit Spi0(Clock& clock);
  ~Spi0() override;

  const char* name() const override { return "SPI0"; }
  bool read(uint32_t offset, unsigned size, uint32_t& value) override;
  bool write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;
  // Saves or loads the model's state (sim/state.h), its pending event included.
  void visit_state(StateVisitor& v);
  const char* register_name(uint32_t offset, bool is_write) const override;

  void attach(SpiDevice* device) { device_ = device; }
  SpiDevice* attached() const { return device_; }

  bool busy() const { return in_flight_; }
  // Bytes transferred since construction (not cleared by reset).
  uint64_t transfers() const { return transfers_; }
  // Duration of one transfer at the current settings.
  Picos transfer_time() const;

 private:
  void start_transfer(uint8_t mosi);
  void finish_transfer();
  // Clears SPIF and WCOL when S0SPSR was read with one of them set before this access.
  void data_register_accessed();

  Clock& clock_;
  SpiDevice* device_ = nullptr;

  uint32_t control_ = 0;
  uint8_t status_ = 0;
  uint8_t data_ = 0;  // the byte received last (read), or written last
  uint8_t counter_ = 0;
  uint8_t interrupt_ = 0;

  bool status_read_with_flags_ = false;
  bool in_flight_ = false;
  uint8_t incoming_ = 0;
  Clock::EventId event_ = 0;
  uint64_t transfers_ = 0;
};

}  // namespace sim
