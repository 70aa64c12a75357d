/*
 * Turns one Thumb or ARM instruction word into an Insn and evaluates condition codes against the
 * CPSR flags. decode_thumb branches on the top four bits and decode_arm on bits 27 to 25; both
 * hand the denser groups to helpers that test narrower patterns. A result is built on harmless()
 * or unknown(), and only the forms with a named op get their operands filled in. Nothing is kept
 * between calls, so a result depends on the arguments alone. Some tests rely on an earlier one
 * having taken the encodings that overlap, so their order matters.
 */
#include "emu/decode.h"

namespace emu {

namespace {

constexpr uint32_t kN = 1u << 31, kZ = 1u << 30, kC = 1u << 29, kV = 1u << 28;

// `value` must have no bits set above its lowest `bits`. Flipping the sign bit and then
// subtracting it borrows through the upper bits only when it was set: 0xFE with 8 bits becomes
// 0x7E, and 0x7E - 0x80 is -2, while 0x05 comes back as 5.
int32_t sign_extend(uint32_t value, unsigned bits) {
  const uint32_t sign = 1u << (bits - 1);
  return static_cast<int32_t>((value ^ sign) - sign);
}

// Amount 0 is handled apart because the left shift would then be by 32, which C++ leaves
// undefined.
uint32_t rotate_right(uint32_t value, unsigned amount) {
  amount &= 31;
  return amount ? (value >> amount) | (value << (32 - amount)) : value;
}

// An instruction that changes registers and flags at most.
Insn harmless(uint8_t size) {
  // op stays kOther and sets_flags stays false even for instructions that do set flags, such as
  // the Thumb shifts: sets_flags only means something where an op is named.
  Insn i;
  i.size = size;
  i.changes_more_than_registers = false;
  return i;
}

// Keeps Insn's default of changes_more_than_registers = true, so this is the answer for known
// stores and mode changes as well as for undefined encodings.
Insn unknown(uint8_t size) {
  Insn i;
  i.size = size;
  return i;
}

Insn branch(uint8_t size, Cond cond, uint32_t target) {
  Insn i = harmless(size);
  i.op = Insn::Op::kBranch;
  i.cond = cond;
  i.target = target;
  return i;
}

Insn arithmetic(uint8_t size, Insn::Op op, uint8_t rd, uint8_t rn, uint32_t imm, bool flags) {
  Insn i = harmless(size);
  i.op = op;
  i.rd = rd;
  i.rn = rn;
  i.imm = imm;
  i.sets_flags = flags;
  return i;
}

// rd 0 only fills the field, as a compare writes no register. Likewise the immediate forms pass rm
// 0 and the register forms imm 0, so op decides which fields count.
Insn compare(uint8_t size, Insn::Op op, uint8_t rn, uint8_t rm, uint32_t imm) {
  Insn i = arithmetic(size, op, 0, rn, imm, true);
  i.rm = rm;
  return i;
}

// A load counts as changing registers only, whatever address it reads.
Insn transfer(uint8_t size, bool load, uint8_t rd, uint8_t rn, int32_t offset) {
  Insn i = harmless(size);
  i.op = load ? Insn::Op::kLoadWord : Insn::Op::kStoreWord;
  i.changes_more_than_registers = !load;
  i.rd = rd;
  i.rn = rn;
  i.offset = offset;
  return i;
}

uint8_t bits3(uint32_t value, unsigned at) { return static_cast<uint8_t>((value >> at) & 7u); }
uint8_t bits4(uint32_t value, unsigned at) { return static_cast<uint8_t>((value >> at) & 15u); }

// ---- Thumb ---------------------------------------------------------------------------

Insn thumb_data(uint16_t h) {
  if ((h & 0xF800) == 0x1800) {  // ADD/SUB register or 3-bit immediate
    // The register forms have no op of their own. 0x1C48 has bit 10 set and bit 9 clear, which
    // gives kAddImm with rd 0, rn 1 and imm 1.
    if (!(h & 0x0400)) return harmless(2);
    const Insn::Op op = (h & 0x0200) ? Insn::Op::kSubImm : Insn::Op::kAddImm;
    return arithmetic(2, op, bits3(h, 0), bits3(h, 3), bits3(h, 6), true);
  }
  return harmless(2);  // shifts by an immediate
}

Insn thumb_immediate(uint16_t h) {  // MOV, CMP, ADD, SUB with an 8-bit immediate
  const uint8_t rd = bits3(h, 8);
  const uint32_t imm = h & 0xFFu;
  // 0x3801 selects case 3 and gives kSubImm with rd and rn both 0 and imm 1. The default case is
  // MOV.
  switch ((h >> 11) & 3) {
    case 1:
      return compare(2, Insn::Op::kCmpImm, rd, 0, imm);
    case 2:
      return arithmetic(2, Insn::Op::kAddImm, rd, rd, imm, true);
    case 3:
      return arithmetic(2, Insn::Op::kSubImm, rd, rd, imm, true);
    default:
      return harmless(2);
  }
}

// Expects 0x4000 to 0x47FF: decode_thumb has already taken the literal pool loads from 0x4800 up.
Insn thumb_registers(uint16_t h) {
  if ((h & 0xFC00) == 0x4000) {  // ALU operations on low registers
    const unsigned op = (h >> 6) & 15u;
    if (op == 0xA) return compare(2, Insn::Op::kCmpReg, bits3(h, 0), bits3(h, 3), 0);
    if (op == 0xB) return compare(2, Insn::Op::kCmnReg, bits3(h, 0), bits3(h, 3), 0);
    return harmless(2);
  }
  // High register operations and BX.
  const auto rd = static_cast<uint8_t>(((h >> 4) & 8u) | (h & 7u));
  // rm lies in four adjacent bits, while rd takes its top bit from bit 7. 0x46C0 gives 8 for both,
  // a MOV of r8 to itself.
  const auto rm = static_cast<uint8_t>((h >> 3) & 15u);
  switch ((h >> 8) & 3) {
    case 1:
      return compare(2, Insn::Op::kCmpReg, rd, rm, 0);
    case 2:
      if (rd == rm) {
        Insn i = harmless(2);
        i.op = Insn::Op::kNop;
        return i;
      }
      return harmless(2);
    default:
      return harmless(2);
  }
}

}  // namespace

bool condition_holds(Cond cond, uint32_t cpsr) {
  const bool n = cpsr & kN, z = cpsr & kZ, c = cpsr & kC, v = cpsr & kV;
  switch (cond) {
    case Cond::kEq:
      return z;
    case Cond::kNe:
      return !z;
    case Cond::kCs:
      return c;
    case Cond::kCc:
      return !c;
    case Cond::kMi:
      return n;
    case Cond::kPl:
      return !n;
    case Cond::kVs:
      return v;
    case Cond::kVc:
      return !v;
    // After a compare a set C means no borrow, so C without Z is unsigned higher.
    case Cond::kHi:
      return c && !z;
    case Cond::kLs:
      return !c || z;
    case Cond::kGe:
      return n == v;
    // Comparing N with V keeps the signed order right when the subtraction overflows: 0x80000000 -
    // 1 gives 0x7FFFFFFF with N clear and V set, so kLt holds.
    case Cond::kLt:
      return n != v;
    case Cond::kGt:
      return !z && n == v;
    case Cond::kLe:
      return z || n != v;
    case Cond::kAlways:
      return true;
    case Cond::kNever:
      return false;
  }
  // Reached only for a value outside the enumerators.
  return false;
}

Insn decode_thumb(uint32_t address, uint16_t h, uint16_t next) {
  switch (h >> 12) {
    case 0x0:
    case 0x1:
      return thumb_data(h);
    case 0x2:
    case 0x3:
      return thumb_immediate(h);
    case 0x4:
      if ((h & 0xF800) == 0x4800) return harmless(2);  // LDR from the literal pool
      return thumb_registers(h);
    case 0x5: {  // register offset: STR, STRH, STRB store; the rest load
      // With bit 9 set, only zeros in bits 11 and 10 mean a store (STRH). With bit 9 clear, bit 11
      // alone tells load from store.
      const bool store = (h & 0x0200) ? ((h >> 10) & 3) == 0 : !(h & 0x0800);
      return store ? unknown(2) : harmless(2);
    }
    case 0x6:  // word, immediate offset
      // The five-bit offset counts words, so it reaches 0 to 124 bytes.
      return transfer(2, h & 0x0800, bits3(h, 0), bits3(h, 3),
                      static_cast<int32_t>(((h >> 6) & 31u) * 4));
    case 0x7:  // byte, immediate offset
    case 0x8:  // halfword, immediate offset
      return (h & 0x0800) ? harmless(2) : unknown(2);
    case 0x9:  // word, SP-relative
      return transfer(2, h & 0x0800, bits3(h, 8), 13, static_cast<int32_t>((h & 0xFFu) * 4));
    case 0xA:  // ADD Rd, PC or SP, #imm
      return harmless(2);
    case 0xB:
      if ((h & 0xFF00) == 0xB000) return harmless(2);  // ADD/SUB SP, #imm
      if ((h & 0xF600) == 0xB400) return (h & 0x0800) ? harmless(2) : unknown(2);  // POP, PUSH
      return unknown(2);  // BKPT, undefined
    case 0xC:             // LDMIA, STMIA
      return (h & 0x0800) ? harmless(2) : unknown(2);
    case 0xD: {
      const unsigned cond = (h >> 8) & 15u;
      if (cond >= 0xE) return unknown(2);  // undefined, SWI
      // The offset counts halfwords from address + 4, where the PC reads in Thumb state. A field
      // of 0xFE is -2, so the target is address + 4 - 4, the branch itself. The unsigned cast lets
      // a backward offset wrap as intended.
      return branch(2, static_cast<Cond>(cond),
                    address + 4 + static_cast<uint32_t>(sign_extend(h & 0xFFu, 8) * 2));
    }
    case 0xE:
      if (h & 0x0800) return unknown(2);  // BLX suffix (not on ARMv4T)
      return branch(2, Cond::kAlways,
                    address + 4 + static_cast<uint32_t>(sign_extend(h & 0x7FFu, 11) * 2));
    default:  // 0xF: BL, as a pair of halfwords
      // The pair counts as one 4-byte instruction only when the suffix really follows; a lone half
      // is 2 bytes long. Either way only LR and PC are written.
      if (!(h & 0x0800) && (next & 0xF800) == 0xF800) return harmless(4);
      return harmless(2);
  }
}

// ---- ARM ---------------------------------------------------------------------------

namespace {

Insn arm_data_processing(uint32_t w) {
  const unsigned opcode = (w >> 21) & 15u;
  const bool s = w & (1u << 20);
  const uint8_t rn = bits4(w, 16), rd = bits4(w, 12);
  // TST, TEQ, CMP and CMN, which always have S set; the same opcodes with S clear encode other
  // instructions.
  const bool is_test = opcode >= 0x8 && opcode <= 0xB;
  if (is_test && !s) return unknown(4);              // MRS, MSR and the other miscellaneous codes
  if (s && rd == 15 && !is_test) return unknown(4);  // copies SPSR into CPSR
  if (w & (1u << 25)) {
    // The upper four bits of the field hold half the rotation: 0x4FF rotates 0xFF right by 8 and
    // gives 0xFF000000.
    const uint32_t imm = rotate_right(w & 0xFFu, 2 * ((w >> 8) & 15u));
    switch (opcode) {
      case 0x4:
        return arithmetic(4, Insn::Op::kAddImm, rd, rn, imm, s);
      case 0x2:
        return arithmetic(4, Insn::Op::kSubImm, rd, rn, imm, s);
      case 0xA:
        return compare(4, Insn::Op::kCmpImm, rn, 0, imm);
      case 0xB:
        return compare(4, Insn::Op::kCmnImm, rn, 0, imm);
      default:
        return harmless(4);
    }
  }
  const uint8_t rm = bits4(w, 0);
  if ((w & 0xFF0u) == 0) {  // a register operand without shift
    if (opcode == 0xA) return compare(4, Insn::Op::kCmpReg, rn, rm, 0);
    if (opcode == 0xB) return compare(4, Insn::Op::kCmnReg, rn, rm, 0);
    // rd 15 is left out because the PC reads as the instruction's address plus 8, which makes MOV
    // pc, pc a jump.
    if (opcode == 0xD && !s && rd == rm && rd != 15) {
      Insn i = harmless(4);
      i.op = Insn::Op::kNop;
      return i;
    }
  }
  return harmless(4);
}

Insn arm_miscellaneous(uint32_t w) {
  // Multiplies share the 1001 pattern in bits 7 to 4 with the transfer test below, which would
  // take those with bit 20 clear for stores, so they go first.
  if ((w & 0x0FC000F0) == 0x00000090 || (w & 0x0F8000F0) == 0x00800090)
    return harmless(4);                                   // multiplies
  if ((w & 0x0FB00FF0) == 0x01000090) return unknown(4);  // SWP, SWPB
  // Halfword, signed byte and doubleword transfers: loads, except STRH and STRD.
  const bool load = (w & (1u << 20)) || ((w >> 5) & 3u) == 2;
  // MRS, BX, BLX and CLZ look like test opcodes with S clear, which arm_data_processing answers
  // with unknown(), so they must be picked out before it.
  if ((w & 0x0FBF0FFF) == 0x010F0000) return harmless(4);  // MRS
  if ((w & 0x0FFFFFD0) == 0x012FFF10) return harmless(4);  // BX, BLX register
  if ((w & 0x0FFF0FF0) == 0x016F0F10) return harmless(4);  // CLZ
  if ((w & 0x0E000090) == 0x00000090) return load ? harmless(4) : unknown(4);
  return arm_data_processing(w);
}

}  // namespace

Insn decode_arm(uint32_t address, uint32_t w) {
  const unsigned cond = w >> 28;
  // Condition 15 would cast to kNever; rejecting it here keeps that value out of the results.
  if (cond == 0xF) return unknown(4);  // the unconditional space
  Insn i;
  switch ((w >> 25) & 7u) {
    case 0:
      i = arm_miscellaneous(w);
      break;
    case 1:
      i = arm_data_processing(w);
      break;
    case 2:
    case 3: {
      if ((w & (1u << 25)) && (w & 0x10u)) return unknown(4);  // undefined
      const bool load = w & (1u << 20);
      const bool plain = !(w & (1u << 25)) && (w & (1u << 24)) && !(w & (1u << 22)) &&
                         !(w & (1u << 21));  // word, immediate offset, no write-back
      if (plain) {
        // Bit 23 gives the sign of the offset: 0xE5910004 loads r0 from r1 + 4, and 0xE5110004
        // loads it from r1 - 4.
        const auto imm = static_cast<int32_t>(w & 0xFFFu);
        i = transfer(4, load, bits4(w, 12), bits4(w, 16), (w & (1u << 23)) ? imm : -imm);
      } else {
        i = load ? harmless(4) : unknown(4);
      }
      break;
    }
    case 4:  // LDM, STM; with the S bit they reach the user bank or restore CPSR
      i = (w & (1u << 20)) && !(w & (1u << 22)) ? harmless(4) : unknown(4);
      break;
    case 5:
      if (w & (1u << 24)) return harmless(4);  // BL (conditional or not)
      // The PC reads 8 ahead in ARM state and the offset counts words: a field of 0xFFFFFE is -2,
      // so the target is address + 8 - 8, the branch itself.
      return branch(4, static_cast<Cond>(cond),
                    address + 8 + static_cast<uint32_t>(sign_extend(w & 0xFFFFFFu, 24) * 4));
    default:  // coprocessor instructions and SWI
      return unknown(4);
  }
  // The early returns above skip this, so a BL reports kAlways even when it is conditional.
  i.cond = static_cast<Cond>(cond);
  return i;
}

}  // namespace emu
