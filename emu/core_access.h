// The bytes a load or store of ARMv4T touches, computed from the registers as they are
// before the instruction's first access (ARM and Thumb). The core uses it to tell which
// instruction of a block made a peripheral access, where unicorn reports only the block.
#pragma once

#include <cstdint>

#include "emu/decode.h"

namespace emu {

struct MemoryRange {
  uint32_t first = 0;   // address of the lowest byte accessed
  uint32_t length = 0;  // bytes from there (several words for LDM and STM)
  bool loads = false, stores = false;
  bool several = false;  // makes more than one access (LDM, STM, PUSH, POP, SWP)
  Cond cond = Cond::kAlways;
  uint8_t size = 4;  // of the instruction in bytes
  // What a single load or store does after its access: the register it loads (with the
  // value sign-extended from the access's size or not), and the base register's
  // writeback. -1: none.
  int8_t loaded = -1;
  bool sign_extends = false;
  int8_t written_back = -1;
  uint32_t writeback_value = 0;
};

// The instruction at `address` (`code` holds its bytes: a word in ARM, a halfword in
// Thumb), with r0 to r14 in `regs`; false when it is no load or store.
bool memory_range(uint32_t address, uint32_t code, bool thumb, const uint32_t regs[15],
                  uint32_t cpsr, MemoryRange& out);

}  // namespace emu
