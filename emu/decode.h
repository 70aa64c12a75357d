// Instruction decoding for the core's fast paths (ARMv4T: ARM and Thumb).
//
// Two questions are asked of an instruction. The loop recogniser wants the few
// instructions a counted wait is made of, with their operands: a word load or store at
// a base register and an immediate offset, an add or subtract of an immediate, a compare
// with an immediate or a register, branches, and the no-ops. The idle detector wants to
// know whether an instruction can change anything beyond the registers and the flags: a
// store of any kind, a change of mode or of the status register, a software interrupt,
// a coprocessor instruction, a breakpoint or an undefined encoding. Everything that is
// not positively known to be harmless counts as such a change.
#pragma once

#include <cstdint>

namespace emu {

// ARM condition codes; kAlways for unconditional instructions.
enum class Cond : uint8_t {
  kEq,
  kNe,
  kCs,
  kCc,
  kMi,
  kPl,
  kVs,
  kVc,
  kHi,
  kLs,
  kGe,
  kLt,
  kGt,
  kLe,
  kAlways,
  kNever
};

// Whether `cond` holds for the flags in bits 31..28 of `cpsr`.
bool condition_holds(Cond cond, uint32_t cpsr);

struct Insn {
  enum class Op : uint8_t {
    kOther,      // anything not listed here
    kLoadWord,   // rd = [rn + offset]
    kStoreWord,  // [rn + offset] = rd
    kAddImm,     // rd = rn + imm (flags when sets_flags)
    kSubImm,     // rd = rn - imm (flags when sets_flags)
    kCmpImm,     // flags of rn - imm
    kCmnImm,     // flags of rn + imm
    kCmpReg,     // flags of rn - rm
    kCmnReg,     // flags of rn + rm
    kNop,        // no effect (MOV of a register to itself without flags)
    kBranch,     // to `target` when `cond` holds
  };
  Op op = Op::kOther;
  uint8_t size = 0;  // bytes: 2 or 4 (a Thumb BL pair is 4)
  Cond cond = Cond::kAlways;
  bool sets_flags = false;
  // Stores, writes the status register or the mode, enters an exception, or is unknown.
  bool changes_more_than_registers = true;
  uint8_t rd = 0, rn = 0, rm = 0;
  int32_t offset = 0;   // kLoadWord, kStoreWord
  uint32_t imm = 0;     // kAddImm .. kCmnImm
  uint32_t target = 0;  // kBranch
};

// `halfword` at `address`; `next` is the following halfword (the second half of a BL).
Insn decode_thumb(uint32_t address, uint16_t halfword, uint16_t next);
Insn decode_arm(uint32_t address, uint32_t word);

}  // namespace emu
