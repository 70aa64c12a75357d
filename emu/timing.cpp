/*
 * Works out how many processor cycles stretches of ARM and Thumb code take, including waits for
 * flash. arm_timing() and thumb_timing() derive a cost from the encoding, and time_block() adds
 * these up into running sums for a block. What depends on run-time values is kept apart: a Probe
 * corrects for a failed condition or the size of a multiplier, and a conditional jump at the end
 * of a block is held as an extra cost for the taken case. time_pass() cuts a loop's instructions
 * into such blocks, and TimingState::run_pass() charges them in order.
 */
#include "emu/timing.h"

#include "emu/decode.h"

namespace emu {

namespace {

constexpr uint32_t kNoLine = TimingState::kNone;

// What the timing of one instruction depends on, from its encoding alone.
struct InsnTiming {
  uint8_t size = 2;        // bytes
  uint8_t slots = 1;       // instruction slots it fills (the BL pair: 2)
  uint8_t cond = 14;       // ARM condition code (14: always)
  uint32_t executed = 1;   // cycles when it runs (multiplies: with m = 1)
  uint32_t fetches = 1;    // instruction fetches (the BL pair: 2)
  bool writes_pc = false;  // ends the block with a jump
  bool multiply = false;
  bool signed_steps = false;
  uint8_t rs = 0;
  std::optional<uint32_t> literal;  // address of a PC-relative load
};

unsigned register_count(uint32_t list) { return static_cast<unsigned>(__builtin_popcount(list)); }

InsnTiming arm_timing(uint32_t address, uint32_t w) {
  InsnTiming t;
  t.size = 4;
  t.cond = static_cast<uint8_t>(w >> 28);
  const auto rd = (w >> 12) & 15u;
  const auto rn = (w >> 16) & 15u;
  const bool load = w & (1u << 20);
  if (t.cond == 15) return t;  // undefined on this core
  switch ((w >> 25) & 7u) {
    case 0:
    case 1: {
      const bool immediate = w & (1u << 25);
      // The multiplies, the swap and the halfword transfers all have bits 7 and 4 set, so the
      // narrower patterns must be tested before the general one further down.
      if (!immediate && (w & 0x0FC000F0) == 0x00000090) {  // MUL, MLA
        t.multiply = true;
        t.rs = static_cast<uint8_t>((w >> 8) & 15u);
        t.signed_steps = true;
        t.executed = kCycles.multiply(1, w & (1u << 21), false);
        return t;
      }
      if (!immediate && (w & 0x0F8000F0) == 0x00800090) {  // UMULL, UMLAL, SMULL, SMLAL
        t.multiply = true;
        t.rs = static_cast<uint8_t>((w >> 8) & 15u);
        // Among the long forms, only the signed ones let a run of leading ones end the
        // multiplication early; UMULL and UMLAL stop on zeros alone.
        t.signed_steps = w & (1u << 22);
        t.executed = kCycles.multiply(1, w & (1u << 21), true);
        return t;
      }
      if (!immediate && (w & 0x0FB00FF0) == 0x01000090) {  // SWP, SWPB
        t.executed = kCycles.swap;
        return t;
      }
      // BX has the bit pattern of a TEQ without the S bit, so the status transfer test below would
      // claim it if it came first.
      if ((w & 0x0FFFFFF0) == 0x012FFF10) {  // BX
        t.executed = kCycles.branch;
        t.writes_pc = true;
        return t;
      }
      if (!immediate && (w & 0x90) == 0x90) {  // halfword and signed byte transfers
        if (!load) {
          t.executed = kCycles.store;
          return t;
        }
        t.executed = rd == 15 ? kCycles.load_pc : kCycles.load;
        t.writes_pc = rd == 15;
        return t;
      }
      const unsigned opcode = (w >> 21) & 15u;
      // Opcodes 8 to 11 only set flags. Without the S bit they encode the status transfers, and
      // with it their rd field names no destination, so rd 15 is no jump.
      const bool test = opcode >= 8 && opcode <= 11;
      if (test && !(w & (1u << 20))) {  // MRS, MSR
        t.executed = kCycles.status_transfer;
        return t;
      }
      t.executed = kCycles.data_processing;
      // Register forms with bits 7 and 4 both set have returned by now, so bit 4 here means a
      // shift amount taken from a register, which costs extra.
      if (!immediate && (w & 0x10)) t.executed += kCycles.register_shift;
      if (rd == 15 && !test) {
        t.executed += kCycles.pc_written;
        t.writes_pc = true;
      }
      return t;
    }
    case 2:
    case 3: {
      if ((w & (1u << 25)) && (w & 0x10)) return t;  // undefined
      if (!load) {
        t.executed = kCycles.store;
        return t;
      }
      t.executed = rd == 15 ? kCycles.load_pc : kCycles.load;
      t.writes_pc = rd == 15;
      const bool pre_immediate = !(w & (1u << 25)) && (w & (1u << 24));
      if (rn == 15 && pre_immediate) {
        const uint32_t offset = w & 0xFFFu;
        // The PC reads as the instruction's address plus 8 in ARM state: at 0x100 with offset 0x10
        // added, the literal is at 0x118.
        t.literal = (w & (1u << 23)) ? address + 8 + offset : address + 8 - offset;
      }
      return t;
    }
    case 4: {
      const unsigned n = register_count(w & 0xFFFFu);
      const bool pc = w & (1u << 15);
      if (load) {
        t.executed = kCycles.load_multiple(n ? n : 1, pc);
        t.writes_pc = pc;
      } else {
        t.executed = kCycles.store_multiple(n ? n : 1);
      }
      return t;
    }
    case 5:
      t.executed = kCycles.branch;
      t.writes_pc = true;
      return t;
    case 7:
      if (w & (1u << 24)) {  // SWI
        t.executed = kCycles.exception_entry;
        t.writes_pc = true;
      }
      return t;
    default:  // coprocessors: none on this core, undefined
      return t;
  }
}

InsnTiming thumb_timing(uint32_t address, uint16_t h, uint16_t next) {
  InsnTiming t;
  const auto low3 = [&](unsigned at) { return static_cast<uint8_t>((unsigned{h} >> at) & 7u); };
  switch (h >> 12) {
    case 0x4:
      if ((h & 0xF800) == 0x4800) {  // LDR Rd, [PC, #imm]
        t.executed = kCycles.load;
        // In Thumb state the PC reads 4 ahead and is rounded down to a word: at 0x102 with an
        // immediate of 2, 0x106 becomes 0x104 and the literal is at 0x10C.
        t.literal = ((address + 4) & ~3u) + (h & 0xFFu) * 4;
      } else if ((h & 0xFC00) == 0x4000) {  // ALU operations
        const unsigned op = (h >> 6) & 15u;
        if (op == 2 || op == 3 || op == 4 || op == 7) {  // shifts and rotate by register
          t.executed = kCycles.data_processing + kCycles.register_shift;
        } else if (op == 0xD) {  // MUL Rd, Rm: the ARM MULS Rd, Rm, Rd, m from Rd
          t.multiply = true;
          t.rs = low3(0);
          t.signed_steps = true;
          t.executed = kCycles.multiply(1, false, false);
        }
      } else {  // high register operations and BX
        const unsigned op = (h >> 8) & 3u;
        const unsigned rd = ((h >> 4) & 8u) | (h & 7u);
        if (op == 3) {
          t.executed = kCycles.branch;
          t.writes_pc = true;
        } else if (op != 1 && rd == 15) {
          t.executed = kCycles.data_processing + kCycles.pc_written;
          t.writes_pc = true;
        }
      }
      return t;
    case 0x5:  // register offset: STR, STRH, STRB store, the rest load
    {
      const bool store = (h & 0x0200) ? ((h >> 10) & 3) == 0 : !(h & 0x0800);
      t.executed = store ? kCycles.store : kCycles.load;
      return t;
    }
    case 0x6:
    case 0x7:
    case 0x8:
    case 0x9:  // immediate offset and SP-relative
      t.executed = (h & 0x0800) ? kCycles.load : kCycles.store;
      return t;
    case 0xB:
      if ((h & 0xF600) == 0xB400) {  // PUSH, POP
        const bool pop = h & 0x0800;
        const bool extra = h & 0x0100;  // LR for PUSH, PC for POP
        const unsigned n = register_count(h & 0xFFu) + (extra ? 1u : 0u);
        t.executed =
            pop ? kCycles.load_multiple(n ? n : 1, extra) : kCycles.store_multiple(n ? n : 1);
        t.writes_pc = pop && extra;
      }
      return t;
    case 0xC: {  // LDMIA, STMIA
      const unsigned n = register_count(h & 0xFFu);
      t.executed = (h & 0x0800) ? kCycles.load_multiple(n ? n : 1, false)
                                : kCycles.store_multiple(n ? n : 1);
      return t;
    }
    case 0xD: {
      const unsigned cond = (h >> 8) & 15u;
      if (cond == 0xE) return t;  // undefined
      t.writes_pc = true;
      if (cond == 0xF) {
        t.executed = kCycles.exception_entry;  // SWI
      } else {
        t.cond = static_cast<uint8_t>(cond);
        t.executed = kCycles.branch;
      }
      return t;
    }
    case 0xE:
      if (!(h & 0x0800)) {
        t.executed = kCycles.branch;
        t.writes_pc = true;
      }
      return t;
    case 0xF:
      if (!(h & 0x0800) && (next & 0xF800) == 0xF800) {  // the BL pair
        t.size = 4;
        t.slots = 2;
        t.fetches = 2;
        t.executed = kCycles.thumb_branch_link;
        t.writes_pc = true;
      } else if (h & 0x0800) {  // the second half alone (its first ended a block)
        // A first half on its own passes for a plain instruction, so only the rest of the pair's
        // cost is left for this one.
        t.executed = kCycles.thumb_branch_link - kCycles.data_processing;
        t.writes_pc = true;
      }
      return t;
    default:
      return t;
  }
}

bool timed_flash(uint32_t address) { return address < kTimedFlashEnd; }

}  // namespace

// Each step takes in one byte, and the multiplier stops when the remaining upper bits are all zero
// or, where allowed, all ones. 0x1234 takes 2 steps; 0xFFFFFF80 takes 1 when ones count and 4 when
// they do not.
unsigned multiplier_steps(uint32_t rs, bool sign_ones_end_early) {
  for (unsigned m = 1; m < 4; ++m) {
    const uint32_t high = rs >> (8 * m);
    const uint32_t all_ones = 0xFFFFFFFFu >> (8 * m);
    if (high == 0 || (sign_ones_end_early && high == all_ones)) return m;
  }
  return 4;
}

unsigned vpb_bridge_waits(unsigned divider) {
  // One peripheral clock period, in processor clocks.
  switch (divider) {
    case 1:
      return 1;
    case 2:
      return 2;
    default:
      return 4;
  }
}

// Gives the correction to the block's sum, which assumes that the condition passes and that a
// multiply needs one step. `failed` is itself a difference: with 1 cycle for a failed condition
// and 3 when the instruction runs, it is -2.
int Probe::extra(uint32_t cpsr, uint32_t rs_value) const {
  if (cond != 14 && !condition_holds(static_cast<Cond>(cond), cpsr)) return failed;
  if (kind == Kind::kMultiply)
    return static_cast<int>(multiplier_steps(rs_value, signed_steps)) - 1;
  return 0;
}

BlockTiming time_block(uint32_t address, uint32_t bytes, bool thumb, const MamConfig& mam,
                       const TimingCodeReader& read) {
  BlockTiming b;
  b.address = address;
  b.bytes = bytes;
  b.thumb = thumb;
  b.mam = mam;
  b.in_flash = timed_flash(address);
  const unsigned slot_bytes = thumb ? 2 : 4;
  const uint32_t slots = bytes / slot_bytes;
  // Entry n holds the cycles of the first n slots, so there is one entry more than slots and the
  // last one equals the total.
  b.cycles_before.assign(slots + 1, 0);
  const uint32_t fetch_waits = b.in_flash && mam.mode == 0 ? mam.read_waits() : 0;
  uint32_t last_data_line = kNoLine;
  uint32_t cycles = 0;
  for (uint32_t slot = 0; slot < slots;) {
    const uint32_t at = address + slot * slot_bytes;
    InsnTiming t;
    if (thumb) {
      const auto h = read(at, 2).value_or(0);
      // The following halfword is read only within the block, so a BL pair cut by the block's end
      // is timed as its first half alone.
      const auto next = slot + 1 < slots ? read(at + 2, 2).value_or(0) : 0;
      t = thumb_timing(at, static_cast<uint16_t>(h), static_cast<uint16_t>(next));
    } else {
      t = arm_timing(at, read(at, 4).value_or(0));
    }
    const bool last = slot + t.slots >= slots;
    uint32_t cost = t.executed + t.fetches * fetch_waits;
    if (t.literal && timed_flash(*t.literal)) {
      const uint32_t line = *t.literal / kFlashLineBytes;
      // The first literal of a block finds no known line and is charged as a miss. In modes 2 and
      // up its line and slot are recorded, because the real outcome depends on the line buffered
      // before the block was entered.
      const bool buffered = mam.mode >= 2 && line == last_data_line;
      if (!buffered) cost += mam.read_waits();
      if (mam.mode >= 2 && b.first_literal_line == kNoLine) {
        b.first_literal_line = line;
        b.first_literal_slot = slot;
      }
      last_data_line = line;
    }
    if (t.cond != 14) {
      const uint32_t failed = kCycles.failed_condition + t.fetches * fetch_waits;
      // The sum gets the cost of falling through, and exit_taken the difference for jumping: were
      // the jump to cost 3 cycles and the failed condition 1, the sum would grow by 1 and
      // exit_taken would be 2.
      if (last && t.writes_pc) {
        b.conditional_exit = true;
        b.exit_taken = cost - failed;
        cost = failed;
      } else if (cost != failed || t.multiply) {
        // An instruction that costs the same whether it runs or not needs no probe, unless it is a
        // multiply, whose cost also depends on the value in rs.
        Probe p;
        p.address = at;
        p.kind = t.multiply ? Probe::Kind::kMultiply : Probe::Kind::kCondition;
        p.cond = t.cond;
        p.rs = t.rs;
        p.signed_steps = t.signed_steps;
        p.failed = static_cast<int8_t>(static_cast<int>(failed) - static_cast<int>(cost));
        b.probes.push_back(p);
      }
    } else if (t.multiply) {
      Probe p;
      p.address = at;
      p.kind = Probe::Kind::kMultiply;
      p.rs = t.rs;
      p.signed_steps = t.signed_steps;
      b.probes.push_back(p);
    }
    cycles += cost;
    // Both slots of a BL pair get the sum after the whole pair, so a pair of cost c in slot 0 sets
    // entries 1 and 2 to c.
    for (unsigned s = 0; s < t.slots && slot + s < slots; ++s)
      b.cycles_before[slot + s + 1] = cycles;
    slot += t.slots;
  }
  if (b.first_literal_line != kNoLine) b.last_literal_line = last_data_line;
  b.slot_count = slots;
  b.total = cycles;
  return b;
}

void TimingState::resume_inside(uint32_t pc) {
  pending_exit = 0;
  next_sequential = pc;
}

uint64_t TimingState::run_pass(const std::vector<BlockTiming>& blocks) {
  uint64_t cycles = 0;
  for (const BlockTiming& b : blocks) {
    cycles += exit_cost(b.address) + enter(b);
    cycles += cycles_in_block(b, b.slots());
  }
  // The pass ends where the next one begins: its exit is settled there.
  if (!blocks.empty()) cycles += exit_cost(blocks.front().address);
  return cycles;
}

std::vector<BlockTiming> time_pass(const std::vector<uint32_t>& addresses, bool thumb,
                                   const MamConfig& mam, const TimingCodeReader& read) {
  const uint32_t size = thumb ? 2 : 4;
  std::vector<BlockTiming> blocks;
  size_t start = 0;
  for (size_t i = 0; i < addresses.size(); ++i) {
    const uint32_t at = addresses[i];
    const uint32_t word = read(at, size).value_or(0);
    const Insn insn =
        thumb ? decode_thumb(at, static_cast<uint16_t>(word), 0) : decode_arm(at, word);
    const bool last = i + 1 == addresses.size();
    // A branch ends its block even if the next address follows on, because time_block() treats a
    // conditional jump as an exit only in the last slot. A Thumb pass at 0x100, 0x102 (a branch)
    // and 0x110 gives blocks of 4 and 2 bytes. Testing `last` first keeps addresses[i + 1] in
    // range.
    if (insn.op == Insn::Op::kBranch || last || addresses[i + 1] != at + size) {
      const uint32_t from = addresses[start];
      blocks.push_back(time_block(from, at + size - from, thumb, mam, read));
      start = i + 1;
    }
  }
  return blocks;
}

void TimingState::configure(const MamConfig& config) {
  // The remembered lines are forgotten only when the mode changes; a new configuration with the
  // same mode keeps them.
  if (config.mode != mam.mode) {
    branch_trail_line = kNoLine;
    current_line = kNoLine;
    data_line = kNoLine;
  }
  mam = config;
}

}  // namespace emu
