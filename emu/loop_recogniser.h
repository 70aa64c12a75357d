// Loops the core runs in one step: counted waits and endless loops, recognised by
// decoding their instructions (never by address or symbol).
//
// A counted wait is a cycle of at most kMaxLoopInstructions instructions through its
// head, made only of word loads and stores of one memory word at a base register plus an
// offset, adds and subtracts of immediates, compares with an immediate or a register, a
// no-op, unconditional branches that stay in the cycle and exactly one conditional branch
// that leaves it. Exactly one location (a register, or the memory word) is read before it
// is written and changes by a constant step each pass: the counter. At most one other
// location is written, and only with the counter's value plus a constant (the register
// that carries a stack counter through the compare, say). The exit test compares the
// counter plus a constant with an immediate or with a register the loop does not write.
// Anything else (a call, a second memory location, a peripheral read, a second register
// that changes, a conditional instruction other than the exit) and the loop is not one.
//
// An endless loop is a cycle of the same instructions that changes nothing from one pass
// to the next: the exception stubs' branch to itself, or a wait on a memory word that
// nothing in the loop writes. It runs until an interrupt or the end of the run.
//
// The closed form: as long as the compared value stays between two consecutive
// breakpoints of the flags (the compare's operand, the wrap of the unsigned and of the
// signed range), every flag, and so the exit decision, is the same as in the first
// pass. The state after k passes is that of the last pass, whose counter is known.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace emu {

inline constexpr unsigned kMaxLoopInstructions = 16;

// Reads `size` (2 or 4) bytes of code at `address`; nullopt outside the code.
using CodeReader = std::function<std::optional<uint32_t>(uint32_t address, unsigned size)>;

// A value computed by a pass: the base's value at the start of the pass plus `offset`.
struct LoopValue {
  enum class Base : uint8_t {
    kConstant,  // 0
    kCounter,   // the counter
    kRegister,  // a register the loop does not write (`reg`)
    kMemory,    // the memory word, when the loop does not write it
  };
  Base base = Base::kConstant;
  uint8_t reg = 0;
  uint32_t offset = 0;
};

// The flags an instruction sets: of left + right, or of left - right.
struct LoopFlags {
  bool add = false;
  LoopValue left, right;
};

struct Loop {
  uint32_t head = 0;
  bool thumb = false;
  unsigned instructions = 0;        // per pass
  std::vector<uint32_t> addresses;  // of the pass's instructions, for breakpoints
  bool counted = false;             // false: an endless loop
  // The counter (counted loops): the memory word or register `counter_reg`.
  bool counter_in_memory = false;
  uint8_t counter_reg = 0;
  uint32_t step = 0;  // added each pass (modulo 2^32)
  // The memory word, at [memory_base + memory_offset], if the loop touches one.
  bool uses_memory = false;
  bool writes_memory = false;
  uint8_t memory_base = 0;
  uint32_t memory_offset = 0;
  // What a pass leaves in the locations it writes, besides the counter.
  std::vector<std::pair<uint8_t, LoopValue>> register_results;
  std::optional<LoopValue> memory_result;
  std::optional<LoopFlags> flags_result;  // the last flag-setting instruction of a pass
  // The exit: the branch's condition code on these flags; the loop leaves when the
  // condition's outcome equals `exit_when`. None for a loop without exit.
  std::optional<LoopFlags> exit_flags;
  uint8_t exit_cond = 0;
  bool exit_when = false;
};

// The processor state a loop reads and writes.
struct LoopState {
  uint32_t r[16] = {};
  uint32_t nzcv = 0;  // in bits 31..28, as in CPSR
  uint32_t memory = 0;
};

std::optional<Loop> recognise_loop(uint32_t head, bool thumb, const CodeReader& read);

// Address of the memory word for `state`.
uint32_t memory_address(const Loop& loop, const LoopState& state);

// How many passes from `state` surely run to their end without leaving (up to `limit`);
// 0 when this pass leaves. An endless loop gives `limit`.
uint64_t passes_before_exit(const Loop& loop, const LoopState& state, uint64_t limit);

// The state after `passes` (at least 1) whole passes from `state`.
LoopState after_passes(const Loop& loop, const LoopState& state, uint64_t passes);

}  // namespace emu
