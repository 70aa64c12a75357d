// The interface every memory-mapped peripheral model implements.
//
// Models follow one shape: named constants for every register offset and bit, one read
// and one write handler that switch on the offset, a reset that restores the chip's
// reset values. A handler returns false for an offset the model does not implement, and
// the bus reports that access (it is never silently ignored).
//
// Writes to read-only registers are ignored, as the LPC214x peripherals ignore them: the
// write handler accepts a write to a status or result register (U0LSR, U1MSR, PLLSTAT,
// AD0DRn, AD0STAT, S0SPSR, VICIRQStatus, VICRawIntr, ...) by returning true, and the
// write stores nothing, clears no flag and starts nothing. It is still a bus access (it
// breaks a PLL feed sequence like any other) and a trace names the register. A handler
// returns false, for the bus to report, only for an offset the model does not implement
// and for a read of a write-only register (IOCLR, PLLFEED, VICIntEnClr), whose value
// the manual leaves undefined.
#pragma once

#include <cstdint>

namespace sim {

class Device {
 public:
  virtual ~Device() = default;

  // Short name of the block, as in the manual ("UART0", "SCB").
  virtual const char* name() const = 0;

  // `offset` is relative to the block's base; `size` is 1, 2 or 4 bytes.
  virtual bool read(uint32_t offset, unsigned size, uint32_t& value) = 0;
  virtual bool write(uint32_t offset, uint32_t value, unsigned size) = 0;

  virtual void reset() {}

  // Whether a read of the register at `offset` changes the device in a way its value
  // need not show: it takes a byte from a receive FIFO or acknowledges an interrupt.
  // Two such reads may return the same value from different states (a FIFO of equal
  // bytes), so a fast path that repeats a polling loop in closed form never leaves one
  // out. Reads that only clear a flag they return (a status register's error bits) are
  // not marked: a second read shows the change.
  virtual bool read_changes(uint32_t offset) const {
    (void)offset;
    return false;
  }

  // Whether the block now refuses accesses made in user mode (the VIC with VICProtection
  // set). The bus asks only when it is so, and reports the refused access as a fault.
  virtual bool refuses_user_access() const { return false; }

  // Whether the register at `offset` now changes with time alone, between the block's
  // events (a running timer's count): the fast paths take no loop that polls it for one
  // that waits for the next event.
  virtual bool changes_with_time(uint32_t offset) const {
    (void)offset;
    return false;
  }

  // The manual's name of the register at `offset` for a read or a write (registers that
  // share an offset, like U0RBR and U0THR, differ by direction), or nullptr. The name
  // is a string of static storage: traces keep the pointer.
  virtual const char* register_name(uint32_t offset, bool is_write) const {
    (void)offset;
    (void)is_write;
    return nullptr;
  }
};

}  // namespace sim
