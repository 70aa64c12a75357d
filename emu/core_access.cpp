/*
 * Works out from an instruction's encoding and the register values which bytes a load or store
 * touches, without executing it. memory_range() hands the code to the Thumb or the ARM decoder,
 * and each fills a MemoryRange through range() or returns false for an encoding it does not take
 * as a memory access. Nothing is kept between calls, so the registers passed in must still hold
 * their values from before the instruction. The ARM path records the condition but does not test
 * it: true says where the access would be, not that it happens.
 */
#include "emu/core_access.h"

#include <bit>

namespace emu {

namespace {

constexpr uint32_t kCarry = 1u << 29;

// Both ends are inclusive: bits(v, 11, 7) masks with (2 << 4) - 1 = 31, five bits. Starting from
// 2u keeps even a full 31..0 field defined, where 1u << 32 would not be.
uint32_t bits(uint32_t v, unsigned hi, unsigned lo) { return (v >> lo) & ((2u << (hi - lo)) - 1); }
bool bit(uint32_t v, unsigned n) { return (v >> n) & 1u; }

// The offset of a register-offset load or store: Rm shifted by an immediate.
uint32_t shifted_offset(uint32_t word, const uint32_t regs[15], uint32_t pc, uint32_t cpsr) {
  const unsigned rm = bits(word, 3, 0);
  const uint32_t value = rm == 15 ? pc : regs[rm];
  const unsigned amount = bits(word, 11, 7);
  switch (bits(word, 6, 5)) {
    case 0:  // LSL
      return value << amount;
    case 1:  // LSR, #0 meaning #32
      return amount ? value >> amount : 0;
    case 2:  // ASR, #0 meaning #32
      // A shift by 32 is undefined in C++. Shifting by 31 already fills the word with the sign
      // bit, which is what ASR #32 gives.
      return static_cast<uint32_t>(static_cast<int32_t>(value) >> (amount ? amount : 31));
    default:  // ROR, #0 meaning RRX
      if (amount) return (value >> amount) | (value << (32 - amount));
      return (value >> 1) | ((cpsr & kCarry) ? 0x80000000u : 0);
  }
}

MemoryRange range(uint32_t first, uint32_t length, bool load, uint8_t size) {
  MemoryRange r;
  r.first = first;
  r.length = length;
  r.loads = load;
  r.stores = !load;
  r.size = size;
  return r;
}

int8_t reg_number(uint32_t v) { return static_cast<int8_t>(v); }

// A single ARM load or store: the register it loads, and the writeback of its base
// (post-indexed, or pre-indexed with W) to `updated`.
void arm_single(uint32_t word, uint32_t updated, MemoryRange& out) {
  if (out.loads) out.loaded = reg_number(bits(word, 15, 12));
  if (!bit(word, 24) || bit(word, 21)) {
    out.written_back = reg_number(bits(word, 19, 16));
    out.writeback_value = updated;
  }
}

bool arm_range(uint32_t word, const uint32_t regs[15], uint32_t pc, uint32_t cpsr,
               MemoryRange& out) {
  // `regs` ends at r14, so register 15 must come from `pc`, which the caller has already moved
  // ahead of the instruction.
  const auto reg = [&](unsigned n) { return n == 15 ? pc : regs[n]; };
  const uint32_t base = reg(bits(word, 19, 16));
  const bool pre = bit(word, 24), up = bit(word, 23), load = bit(word, 20);
  const auto moved = [&](uint32_t offset) { return up ? base + offset : base - offset; };
  if (bits(word, 27, 26) == 1) {                      // LDR, STR, LDRB, STRB
    if (bit(word, 25) && bit(word, 4)) return false;  // undefined
    const uint32_t offset =
        bit(word, 25) ? shifted_offset(word, regs, pc, cpsr) : bits(word, 11, 0);
    // Post-indexed forms access the unmoved base. The moved address is still passed to
    // arm_single(), as it is what the base becomes.
    out = range(pre ? moved(offset) : base, bit(word, 22) ? 1 : 4, load, 4);
    arm_single(word, moved(offset), out);
    return true;
  }
  if (bits(word, 27, 25) == 4) {  // LDM, STM
    const unsigned n = static_cast<unsigned>(std::popcount(bits(word, 15, 0)));
    if (n == 0) return false;
    uint32_t first = base;
    // `first` is the lowest address whatever the direction. With a base of 0x1000 and three
    // registers, IA starts at 0x1000, IB at 0x1004, DA at 0xFF8 and DB at 0xFF4.
    if (!up) first = base - 4 * n;
    if (pre == up) first += 4;  // IB, DA
    out = range(first, 4 * n, load, 4);
    out.several = true;
    return true;
  }
  if (bits(word, 27, 23) == 2 && bits(word, 21, 20) == 0 && bits(word, 11, 4) == 9) {  // SWP
    out = range(base, bit(word, 22) ? 1 : 4, true, 4);
    out.stores = true;
    out.several = true;
    return true;
  }
  // Bits 6..5 of zero are the multiplies and SWP, which share the 1..1 pattern in bits 7 and 4, so
  // they must not get in here.
  if (bits(word, 27, 25) == 0 && bit(word, 7) && bit(word, 4) && bits(word, 6, 5) != 0) {
    // LDRH, STRH, LDRSB, LDRSH
    const uint32_t offset =
        bit(word, 22) ? (bits(word, 11, 8) << 4 | bits(word, 3, 0)) : reg(bits(word, 3, 0));
    out = range(pre ? moved(offset) : base, bits(word, 6, 5) == 2 ? 1 : 2, load, 4);
    arm_single(word, moved(offset), out);
    out.sign_extends = bit(word, 6);
    return true;
  }
  return false;
}

// A single Thumb load or store at `address` that loads (when it loads) register `rd`.
MemoryRange thumb_single(uint32_t address, uint32_t length, bool load, uint32_t rd) {
  MemoryRange r = range(address, length, load, 2);
  if (load) r.loaded = reg_number(rd);
  return r;
}

bool thumb_range(uint32_t half, const uint32_t regs[15], uint32_t pc, MemoryRange& out) {
  const uint32_t rn = regs[bits(half, 5, 3)];
  const uint32_t low_rd = bits(half, 2, 0), high_rd = bits(half, 10, 8);
  const bool load = bit(half, 11);
  switch (bits(half, 15, 12)) {
    case 0x4:
      if (bits(half, 15, 11) != 0x09) return false;
      // The PC is rounded down to a word first: at 0x102 it reads as 0x106, the base is 0x104, and
      // an immediate of 3 gives 0x110.
      out = thumb_single((pc & ~3u) + bits(half, 7, 0) * 4, 4, true, high_rd);  // LDR literal
      return true;
    case 0x5: {  // register offset: STR STRH STRB LDRSB LDR LDRH LDRB LDRSH
      static constexpr uint8_t kSize[8] = {4, 2, 1, 1, 4, 2, 1, 2};
      const unsigned op = bits(half, 11, 9);
      // Bit 11 does not tell loads from stores in this format: LDRSB is op 3 and has it clear.
      // Hence the comparison on `op`.
      out = thumb_single(rn + regs[bits(half, 8, 6)], kSize[op], op >= 3, low_rd);
      out.sign_extends = op == 3 || op == 7;
      return true;
    }
    case 0x6:  // word, immediate offset
      out = thumb_single(rn + bits(half, 10, 6) * 4, 4, load, low_rd);
      return true;
    case 0x7:  // byte, immediate offset
      out = thumb_single(rn + bits(half, 10, 6), 1, load, low_rd);
      return true;
    case 0x8:  // halfword, immediate offset
      out = thumb_single(rn + bits(half, 10, 6) * 2, 2, load, low_rd);
      return true;
    case 0x9:  // SP relative
      out = thumb_single(regs[13] + bits(half, 7, 0) * 4, 4, load, high_rd);
      return true;
    case 0xB: {  // PUSH, POP
      if (bits(half, 10, 9) != 2) return false;
      // Bit 8 stands for LR in PUSH and PC in POP, and counts as one more word. With SP at 0x1000,
      // PUSH {r4, lr} covers 8 bytes from 0xFF8.
      const unsigned n = static_cast<unsigned>(std::popcount(bits(half, 8, 0)));
      if (n == 0) return false;
      out = range(load ? regs[13] : regs[13] - 4 * n, 4 * n, load, 2);
      out.several = true;
      return true;
    }
    case 0xC: {  // LDMIA, STMIA
      const unsigned n = static_cast<unsigned>(std::popcount(bits(half, 7, 0)));
      if (n == 0) return false;
      out = range(regs[high_rd], 4 * n, load, 2);
      out.several = true;
      return true;
    }
    default:
      return false;
  }
}

Cond arm_cond(uint32_t word) { return static_cast<Cond>(word >> 28); }

}  // namespace

bool memory_range(uint32_t address, uint32_t code, bool thumb, const uint32_t regs[15],
                  uint32_t cpsr, MemoryRange& out) {
  if (thumb) return thumb_range(code & 0xFFFF, regs, address + 4, out);
  const Cond cond = arm_cond(code);
  if (cond == Cond::kNever) return false;  // the unconditional space of later cores
  if (!arm_range(code, regs, address + 8, cpsr, out)) return false;
  // Set only after arm_range(), which assigns `out` as a whole and would reset an earlier value to
  // kAlways.
  out.cond = cond;
  return true;
}

}  // namespace emu
