// Cycle model of the ARM7TDMI-S and the LPC214x memory it runs from.
//
// The run loop does not use it yet: emulated time still advances one processor cycle an
// instruction (docs/core.md). What is here is the model and its own tests
// (tests/emu/test_timing_model.cpp), ready to be costed per block and per access.
//
// Modelled:
//   - The core's instruction timings (S, N and I cycles, each one processor clock with
//     memory of no wait states): the figures are in kCycles below, one place for them.
//     MUL and the long multiplies take m internal cycles from their Rs operand; an
//     instruction whose condition fails takes 1S; the Thumb BL pair 3S+1N in all.
//   - On-chip RAM: no wait states.
//   - Flash through the memory accelerator (MAM) as MAMCR and MAMTIM set it. A flash read
//     takes MAMTIM clocks, so an access that is not served by a buffer adds MAMTIM - 1
//     waits. MAMCR 0: every instruction fetch and every data read from flash is a flash
//     read. MAMCR 1: sequential fetches come from the prefetch buffer, branch targets and
//     data reads from flash. MAMCR 2: a branch target found in the branch trail buffer
//     or in the line the core executes from, and a data read found in the data buffer,
//     are served from there. Buffers hold one 128-bit line each. Changing the MAM mode
//     empties them, as on the chip; MAMTIM takes effect at the next flash read.
//   - The AHB-to-VPB bridge: an access to a peripheral on the VPB adds kVpbBridgeWaits
//     for the divider in VPBDIV (a model figure: the manuals give none).
//   - Exception entry (IRQ, FIQ, undefined instruction, aborts): 2S+1N.
// Not modelled: the shorter stall when the prefetch of the next line has not finished
// (the prefetch counts as done when the core reaches the line: exact for MAMTIM up to
// the cycles of one line's instructions, 4 for ARM code), the flash waits of loads and
// stores through a base register (they count as RAM; PC-relative literal loads are
// modelled), and the cycles of the ARMv5 instructions this core lacks (they take the
// undefined-instruction exception).
//
// Costs are static per decoded block (BlockTiming, built once when the block is first
// seen) and dynamic per access: the MAM's buffers and the outcome of a block's last
// instruction when it is a conditional branch or PC write (TimingState::enter), and the
// two kinds of instruction the block cannot know, conditional instructions whose cost
// depends on the outcome and multiplies (Probe::extra, evaluated just before the
// instruction runs).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace emu {

// The instruction timing tables of the ARM7TDMI-S (technical reference manual,
// "Instruction cycle timings"), in processor clocks with zero-wait memory.
struct CycleTable {
  unsigned data_processing = 1;    // 1S
  unsigned register_shift = 1;     // +1I
  unsigned pc_written = 2;         // +1S+1N when the instruction writes the PC
  unsigned status_transfer = 1;    // MRS, MSR: 1S
  unsigned load = 3;               // 1S+1N+1I
  unsigned load_pc = 5;            // 2S+2N+1I
  unsigned store = 2;              // 2N
  unsigned swap = 4;               // 1S+2N+1I
  unsigned branch = 3;             // B, BL, BX: 2S+1N
  unsigned exception_entry = 3;    // SWI, undefined instruction, IRQ, FIQ, abort: 2S+1N
  unsigned thumb_branch_link = 4;  // the Thumb BL pair: 3S+1N
  unsigned failed_condition = 1;   // 1S
  // LDM of n: nS+1N+1I, with PC (n+1)S+2N+1I; STM of n: (n-1)S+2N.
  unsigned load_multiple(unsigned n, bool pc) const { return pc ? n + 4 : n + 2; }
  unsigned store_multiple(unsigned n) const { return n + 1; }
  // MUL 1S+mI, MLA +1I; SMULL and UMULL 1S+(m+1)I, SMLAL and UMLAL +1I.
  unsigned multiply(unsigned m, bool accumulate, bool long_result) const {
    return 1 + m + (accumulate ? 1 : 0) + (long_result ? 1 : 0);
  }
};
inline constexpr CycleTable kCycles{};

// Multiplier steps for the value in Rs: 8 bits a step, ending early when the remaining
// high bits are all 0 (or all 1, for signed multiplies).
unsigned multiplier_steps(uint32_t rs, bool sign_ones_end_early);

// Waits of one access through the AHB-to-VPB bridge, per VPBDIV divider (1, 2 or 4): the
// access waits one peripheral clock period. A model figure.
unsigned vpb_bridge_waits(unsigned divider);

// Memory accelerator settings as the system control block holds them.
struct MamConfig {
  uint8_t mode = 0;    // MAMCR: 0 off, 1 partly on, 2 fully on (3 counts as 2)
  uint8_t timing = 7;  // MAMTIM: clocks of one flash read (0 counts as 1)
  unsigned read_waits() const { return timing > 1 ? timing - 1u : 0u; }
  bool operator==(const MamConfig&) const = default;
};

inline constexpr uint32_t kFlashLineBytes = 16;
inline constexpr uint32_t kTimedFlashEnd = 0x00080000;  // flash: 0 up to here

// An instruction the block cannot cost alone: evaluated just before it runs.
struct Probe {
  enum class Kind : uint8_t { kCondition, kMultiply };
  uint32_t address = 0;
  Kind kind = Kind::kCondition;
  uint8_t cond = 14;  // ARM condition code
  uint8_t rs = 0;     // kMultiply: the register m comes from
  bool signed_steps = false;
  int8_t failed = 0;  // cycles to add when the condition fails (negative)
  // Extra cycles for the flags in `cpsr` and the value of Rs.
  int extra(uint32_t cpsr, uint32_t rs_value) const;
};

// Static costs of one block as unicorn translates it: from `address`, `bytes` long.
// The fields every run of the block reads come first, in one cache line.
struct BlockTiming {
  uint32_t address = 0;
  uint32_t bytes = 0;
  bool thumb = false;
  MamConfig mam;  // the settings the waits below were counted with
  bool conditional_exit = false;
  bool in_flash = false;
  uint32_t exit_taken = 0;
  uint32_t slot_count = 0;
  uint32_t total = 0;  // cycles_before.back()
  // PC-relative loads from flash (with the MAM fully on): the line the first reads and its
  // slot, and the line the last reads (kNone when none). The first counts as missing the
  // data buffer; later ones hit when they read the line of the one before.
  uint32_t first_literal_line = 0xFFFFFFFF;
  uint32_t first_literal_slot = 0xFFFFFFFF;
  uint32_t last_literal_line = 0xFFFFFFFF;
  // cycles_before[i]: cycles of the block's first i instruction slots (ARM words, Thumb
  // halfwords; the BL pair's cost sits in its first slot), waits included; the last entry
  // is the whole block. Conditional instructions count as executed, except the last one
  // when it ends the block: it counts as failed, and exit_taken is added when it ran.
  std::vector<uint32_t> cycles_before;
  std::vector<Probe> probes;

  uint32_t slots() const { return slot_count; }
  uint32_t cycles() const { return total; }
};

// Reads `size` (2 or 4) bytes of code at `address`; nullopt outside the code.
using TimingCodeReader = std::function<std::optional<uint32_t>(uint32_t address, unsigned size)>;

BlockTiming time_block(uint32_t address, uint32_t bytes, bool thumb, const MamConfig& mam,
                       const TimingCodeReader& read);

// The blocks of one pass of a loop whose instructions run at `addresses` (in order, from
// its head), split as the translator splits them: after every branch.
std::vector<BlockTiming> time_pass(const std::vector<uint32_t>& addresses, bool thumb,
                                   const MamConfig& mam, const TimingCodeReader& read);

// What the cost of the next block depends on: the MAM's buffers and how the last block
// ended. Small and copyable, so that the fast paths can try passes on a copy.
struct TimingState {
  static constexpr uint32_t kNone = 0xFFFFFFFF;
  MamConfig mam;
  uint32_t branch_trail_line = kNone;
  uint32_t current_line = kNone;
  uint32_t data_line = kNone;
  uint32_t next_sequential = kNone;  // where the last block falls through to
  uint32_t pending_exit = 0;         // its conditional exit's cost when taken
  // The entered block's first literal found in the data buffer: from the slot after it
  // on, the block costs `literal_saving` less than its table says.
  uint32_t literal_slot = kNone;
  uint32_t literal_saving = 0;

  // The last block ended and the next instruction is at `next_pc`: the cycles its
  // conditional exit adds when it ran (once; later calls give 0).
  uint32_t exit_cost(uint32_t next_pc);
  // `block` begins: the fetch waits of reaching it.
  uint32_t enter(const BlockTiming& block);
  // Cycles of the first `slots` instruction slots of `block`, the block last entered.
  uint64_t cycles_in_block(const BlockTiming& block, uint32_t slots) const {
    const uint64_t c = slots == block.slot_count ? block.total : block.cycles_before[slots];
    return slots > literal_slot ? c - literal_saving : c;
  }
  // The run stopped inside the block at `pc` and goes on from there: sequentially.
  void resume_inside(uint32_t pc);
  // An exception entry or a PC set from outside: the next fetch is not sequential.
  void jump() {
    next_sequential = kNone;
    pending_exit = 0;
  }
  // New MAM settings; a change of mode empties the buffers.
  void configure(const MamConfig& mam);
  // Runs one pass of `blocks` (time_pass) from here, back to its first block: its
  // cycles, as the blocks would take them one after the other, the branch back included;
  // the state ends as the pass leaves it.
  uint64_t run_pass(const std::vector<BlockTiming>& blocks);
};

// Both below are inline: the core calls them for every block it runs.
inline uint32_t TimingState::exit_cost(uint32_t next_pc) {
  const uint32_t cycles = next_pc == next_sequential ? 0 : pending_exit;
  pending_exit = 0;
  return cycles;
}

inline uint32_t TimingState::enter(const BlockTiming& block) {
  const bool sequential = block.address == next_sequential;
  uint32_t cycles = 0;
  pending_exit = block.conditional_exit ? block.exit_taken : 0;
  next_sequential = block.address + block.bytes;
  literal_slot = kNone;
  literal_saving = 0;
  if (!block.in_flash) {
    current_line = kNone;
    return cycles;
  }
  const uint32_t first = block.address / kFlashLineBytes;
  if (mam.mode >= 1 && !sequential) {
    const bool buffered = mam.mode >= 2 && (first == branch_trail_line || first == current_line ||
                                            (current_line != kNone && first == current_line + 1));
    if (!buffered) {
      cycles += mam.read_waits();
      branch_trail_line = first;
    }
  }
  current_line = (block.address + block.bytes - 1) / kFlashLineBytes;
  if (block.first_literal_line != kNone) {
    if (block.first_literal_line == data_line) {
      literal_slot = block.first_literal_slot;
      literal_saving = mam.read_waits();
    }
    data_line = block.last_literal_line;
  }
  return cycles;
}

}  // namespace emu
