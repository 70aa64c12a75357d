/*
 * Follows machine code from an address until it comes back there, runs one pass of it on symbolic
 * values, and turns the outcome into a closed form that can skip many passes at once.
 * recognise_loop() chains the steps: find_cycle() collects the instructions, SymbolicPass::run()
 * tracks locations as a starting value plus an offset, and describe(), which needs what run()
 * recorded, sorts them into a counter and results or refuses the loop. The Loop is then applied to
 * concrete states: passes_before_exit() bounds how many passes may be skipped, and after_passes()
 * computes the state they leave.
 */
#include "emu/loop_recogniser.h"

#include <algorithm>

#include "emu/decode.h"

namespace emu {

namespace {

using Base = LoopValue::Base;
using Op = Insn::Op;

constexpr uint32_t kSignBit = 0x80000000u;

// The cycle through the head, in execution order.
struct Cycle {
  std::vector<Insn> insns;
  std::vector<uint32_t> addresses;
  int exit_index = -1;  // the conditional branch that leaves, or -1
  bool exit_when_taken = false;
};

// The halfword after a Thumb instruction is handed over too, since a BL is encoded in two. Where
// it cannot be read it counts as 0, so the last instruction of the code can still be decoded.
std::optional<Insn> fetch(uint32_t address, bool thumb, const CodeReader& read) {
  if (thumb) {
    const auto h = read(address, 2);
    if (!h) return std::nullopt;
    const auto next = read(address + 2, 2);
    return decode_thumb(address, static_cast<uint16_t>(*h),
                        static_cast<uint16_t>(next.value_or(0)));
  }
  const auto w = read(address, 4);
  if (!w) return std::nullopt;
  return decode_arm(address, *w);
}

bool conditional_branch(const Insn& i) { return i.op == Op::kBranch && i.cond != Cond::kAlways; }

uint32_t next_address(const Insn& i, uint32_t at) {
  return i.op == Op::kBranch ? i.target : at + i.size;
}

// Follows code without conditional branches from `from` to `head`, adding to `cycle`.
bool reaches_head(uint32_t from, uint32_t head, bool thumb, const CodeReader& read, Cycle& cycle) {
  for (uint32_t at = from; at != head;) {
    // Besides limiting the length, this ends the walk when the code circles without meeting the
    // head.
    if (cycle.insns.size() >= kMaxLoopInstructions) return false;
    const auto i = fetch(at, thumb, read);
    if (!i || i->op == Op::kOther || conditional_branch(*i)) return false;
    cycle.insns.push_back(*i);
    cycle.addresses.push_back(at);
    at = next_address(*i, at);
  }
  return true;
}

std::optional<Cycle> find_cycle(uint32_t head, bool thumb, const CodeReader& read) {
  Cycle cycle;
  for (uint32_t at = head;;) {
    if (cycle.insns.size() >= kMaxLoopInstructions) return std::nullopt;
    const auto i = fetch(at, thumb, read);
    if (!i || i->op == Op::kOther) return std::nullopt;
    cycle.insns.push_back(*i);
    cycle.addresses.push_back(at);
    if (conditional_branch(*i)) {
      // One side of the branch comes back to the head, the other leaves.
      Cycle taken = cycle, fall = cycle;
      const bool by_taken = reaches_head(i->target, head, thumb, read, taken);
      const bool by_fall = reaches_head(at + i->size, head, thumb, read, fall);
      // Exactly one side may return. If both do, the pass has no single path; if neither does,
      // this is no loop within the limits.
      if (by_taken == by_fall) return std::nullopt;
      Cycle& result = by_taken ? taken : fall;
      result.exit_index = static_cast<int>(cycle.insns.size()) - 1;
      result.exit_when_taken = !by_taken;
      return result;
    }
    at = next_address(*i, at);
    if (at == head) return cycle;  // no way out
  }
}

// A pass executed on values: what each location holds, in terms of the pass's start.
class SymbolicPass {
 public:
  SymbolicPass() {
    for (uint8_t r = 0; r < 16; ++r) regs_[r] = LoopValue{Base::kRegister, r, 0};
  }

  bool run(const Cycle& cycle) {
    for (size_t n = 0; n < cycle.insns.size(); ++n) {
      const Insn& i = cycle.insns[n];
      if (static_cast<int>(n) == cycle.exit_index) {
        if (!flags_) return false;  // the exit must test flags set in the same pass
        // Copied here because an instruction after the branch may still change flags_, and the
        // exit depends on the flags as they stand at this point.
        exit_flags_ = flags_;
        continue;
      }
      if (i.op == Op::kBranch) continue;  // unconditional, inside the cycle
      if (i.cond != Cond::kAlways || !step(i)) return false;
    }
    return true;
  }

  // Builds the loop from the pass; false when it is neither counted nor endless.
  bool describe(Loop& loop) const;

 private:
  bool step(const Insn& i) {
    switch (i.op) {
      case Op::kLoadWord:
        if (i.rd == 15 || !use_memory(i)) return false;
        // Only a load ahead of the first store sees the word as the previous pass left it; a later
        // load gets the value stored in this pass.
        if (!memory_written_) memory_live_in_ = true;
        write(i.rd, memory_);
        return true;
      case Op::kStoreWord: {
        if (i.rd == 15 || !use_memory(i)) return false;
        const auto v = read(i.rd);
        if (!v) return false;
        memory_ = *v;
        memory_written_ = true;
        return true;
      }
      case Op::kAddImm:
      case Op::kSubImm: {
        const auto v = read(i.rn);
        if (!v || i.rd == 15) return false;
        const bool add = i.op == Op::kAddImm;
        if (i.sets_flags) flags_ = LoopFlags{add, *v, LoopValue{Base::kConstant, 0, i.imm}};
        LoopValue result = *v;
        // Offsets wrap modulo 2^32: subtracting 1 from a fresh register gives offset 0xFFFFFFFF,
        // and subtracting 1 again gives 0xFFFFFFFE.
        result.offset = add ? result.offset + i.imm : result.offset - i.imm;
        write(i.rd, result);
        return true;
      }
      case Op::kCmpImm:
      case Op::kCmnImm: {
        const auto v = read(i.rn);
        if (!v) return false;
        flags_ = LoopFlags{i.op == Op::kCmnImm, *v, LoopValue{Base::kConstant, 0, i.imm}};
        return true;
      }
      case Op::kCmpReg:
      case Op::kCmnReg: {
        const auto left = read(i.rn), right = read(i.rm);
        if (!left || !right) return false;
        flags_ = LoopFlags{i.op == Op::kCmnReg, *left, *right};
        return true;
      }
      case Op::kNop:
        return true;
      default:
        return false;
    }
  }

  std::optional<LoopValue> read(uint8_t r) {
    if (r == 15) return std::nullopt;
    // Live-in marks a register whose old value the pass consumes. With a load into r3, a subtract
    // on r3 and a store of r3, r3 is written first, so it is a mere carrier and the memory word
    // becomes the counter.
    if (!written_[r]) live_in_[r] = true;
    return regs_[r];
  }

  void write(uint8_t r, const LoopValue& v) {
    regs_[r] = v;
    written_[r] = true;
  }

  // One memory word only, at the same base register and offset every time.
  bool use_memory(const Insn& i) {
    if (i.rn == 15) return false;
    const auto offset = static_cast<uint32_t>(i.offset);
    // Comparing register number and offset is enough to prove the same address, because describe()
    // refuses a loop that writes the base register.
    if (memory_used_) return i.rn == memory_base_ && offset == memory_offset_;
    if (!read(i.rn)) return false;
    memory_used_ = true;
    memory_base_ = i.rn;
    memory_offset_ = offset;
    return true;
  }

  LoopValue regs_[16];
  bool written_[16] = {};
  bool live_in_[16] = {};
  LoopValue memory_{Base::kMemory, 0, 0};
  bool memory_used_ = false, memory_written_ = false, memory_live_in_ = false;
  uint8_t memory_base_ = 0;
  uint32_t memory_offset_ = 0;
  std::optional<LoopFlags> flags_, exit_flags_;
};

bool SymbolicPass::describe(Loop& loop) const {
  // Registers the loop reads as inputs must keep their values: the memory base, the
  // compare's operand.
  if (memory_used_ && written_[memory_base_]) return false;
  // The counter is the one location read before it is written that the pass writes.
  int counters = 0;
  for (uint8_t r = 0; r < 16; ++r) {
    if (!written_[r] || !live_in_[r]) continue;
    ++counters;
    loop.counter_reg = r;
  }
  if (memory_written_ && memory_live_in_) {
    ++counters;
    loop.counter_in_memory = true;
  }
  if (counters > 1) return false;
  loop.counted = counters == 1;
  const LoopValue start = loop.counter_in_memory ? LoopValue{Base::kMemory, 0, 0}
                                                 : LoopValue{Base::kRegister, loop.counter_reg, 0};
  const auto is_counter = [&](const LoopValue& v) {
    return loop.counted && v.base == start.base && (v.base == Base::kMemory || v.reg == start.reg);
  };
  // Values in terms of the counter; a value of a location the pass writes is not allowed.
  const auto input = [&](LoopValue v) -> std::optional<LoopValue> {
    if (is_counter(v)) {
      v.base = Base::kCounter;
      v.reg = 0;
      return v;
    }
    if (v.base == Base::kRegister && written_[v.reg]) return std::nullopt;
    if (v.base == Base::kMemory && memory_written_) return std::nullopt;
    return v;
  };
  if (loop.counted) {
    const LoopValue end = loop.counter_in_memory ? memory_ : regs_[loop.counter_reg];
    // The counter must end as itself plus a constant. A zero step is refused because nothing would
    // be counted and passes_on_same_arc() would divide by zero.
    if (!is_counter(end) || end.offset == 0) return false;
    loop.step = end.offset;
  }
  // At most one more location is written, and a counted loop writes it only with the
  // counter's value (plus a constant).
  unsigned others = 0;
  for (uint8_t r = 0; r < 16; ++r) {
    if (!written_[r] || (loop.counted && !loop.counter_in_memory && r == loop.counter_reg))
      continue;
    const auto v = input(regs_[r]);
    if (!v || (loop.counted && v->base != Base::kCounter)) return false;
    loop.register_results.emplace_back(r, *v);
    ++others;
  }
  if (memory_written_ && !loop.counter_in_memory) {
    const auto v = input(memory_);
    if (!v || (loop.counted && v->base != Base::kCounter)) return false;
    loop.memory_result = *v;
    ++others;
  }
  if (others > 1) return false;
  const auto flags_input = [&](const LoopFlags& f) -> std::optional<LoopFlags> {
    const auto left = input(f.left), right = input(f.right);
    if (!left || !right) return std::nullopt;
    return LoopFlags{f.add, *left, *right};
  };
  if (flags_) {
    loop.flags_result = flags_input(*flags_);
    if (!loop.flags_result) return false;
  }
  if (exit_flags_) {
    loop.exit_flags = flags_input(*exit_flags_);
    // The arc computation moves only the left operand, so the right one has to stand still and, in
    // a counted loop, the left one has to follow the counter.
    if (!loop.exit_flags || loop.exit_flags->right.base == Base::kCounter) return false;
    if (loop.counted && loop.exit_flags->left.base != Base::kCounter) return false;
  } else if (loop.counted) {
    return false;  // counting for ever
  }
  loop.uses_memory = memory_used_;
  loop.writes_memory = memory_written_;
  loop.memory_base = memory_base_;
  loop.memory_offset = memory_offset_;
  return true;
}

// `s` is the state from before the skipped passes. Its registers and memory word still hold for
// kRegister and kMemory, because input() lets those bases through only for locations the loop
// leaves unwritten.
uint32_t value_of(const LoopValue& v, uint32_t counter, const LoopState& s) {
  switch (v.base) {
    case Base::kConstant:
      return v.offset;
    case Base::kCounter:
      return counter + v.offset;
    case Base::kRegister:
      return s.r[v.reg] + v.offset;
    case Base::kMemory:
      return s.memory + v.offset;
  }
  return 0;
}

uint32_t nzcv_of(const LoopFlags& f, uint32_t counter, const LoopState& s) {
  const uint32_t a = value_of(f.left, counter, s), b = value_of(f.right, counter, s);
  const uint32_t r = f.add ? a + b : a - b;
  // On ARM the carry of a subtraction means no borrow. For 5 - 5 the result is 0 and a >= b,
  // giving Z and C, 0x60000000; for 0 - 1 only N is set, 0x80000000.
  const bool carry = f.add ? r < a : a >= b;
  const uint32_t overflow = f.add ? (~(a ^ b) & (a ^ r)) : ((a ^ b) & (a ^ r));
  return (r & kSignBit) | (r == 0 ? 1u << 30 : 0) | (carry ? 1u << 29 : 0) |
         ((overflow & kSignBit) ? 1u << 28 : 0);
}

uint32_t counter_of(const Loop& loop, const LoopState& s) {
  return loop.counter_in_memory ? s.memory : s.r[loop.counter_reg];
}

bool leaves(const Loop& loop, uint32_t counter, const LoopState& s) {
  if (!loop.exit_flags) return false;
  const uint32_t nzcv = nzcv_of(*loop.exit_flags, counter, s);
  return condition_holds(static_cast<Cond>(loop.exit_cond), nzcv) == loop.exit_when;
}

// Passes from the first on in which the compared value `y` stays on the same arc
// between two points where a flag of `y + v` (add) or `y - v` can change.
uint64_t passes_on_same_arc(const LoopFlags& f, uint32_t y, uint32_t v, uint32_t step) {
  // `w` is the y at which the result is zero. Z differs between w and its neighbours, N flips at w
  // and at w + 2^31, and carry and overflow also change where y itself wraps, at 0 and at 2^31.
  const uint32_t w = f.add ? 0u - v : v;
  const uint32_t points[] = {w, w + 1, w + kSignBit, 0, kSignBit};
  // A step with the top bit set counts down: 0xFFFFFFFF is a step of 1 downwards.
  const bool up = step < kSignBit;
  const uint64_t magnitude = up ? step : (1ull << 32) - step;
  uint64_t nearest = 1ull << 32;
  for (const uint32_t p : points) {
    uint64_t d = up ? static_cast<uint32_t>(p - y) : static_cast<uint32_t>(y - p);
    // Each point is the first value of an arc. Going up from a point, that boundary is already
    // behind, a full circle away; going down from it, the very next pass is on another arc, so
    // distance 0 is right there.
    if (up && d == 0) d = 1ull << 32;
    nearest = std::min(nearest, d);
  }
  // Counting down from 10 by 1 against 0, the nearest point is 1, at distance 9, so 9 / 1 + 1 = 10
  // passes (10 to 1) look alike. Counting up from 0 by 4 against 10 gives (10 - 1) / 4 + 1 = 3
  // passes, at 0, 4 and 8.
  return up ? (nearest - 1) / magnitude + 1 : nearest / magnitude + 1;
}

}  // namespace

std::optional<Loop> recognise_loop(uint32_t head, bool thumb, const CodeReader& read) {
  const auto cycle = find_cycle(head, thumb, read);
  if (!cycle) return std::nullopt;
  SymbolicPass pass;
  if (!pass.run(*cycle)) return std::nullopt;
  Loop loop;
  if (!pass.describe(loop)) return std::nullopt;
  loop.head = head;
  loop.thumb = thumb;
  loop.instructions = static_cast<unsigned>(cycle->insns.size());
  loop.addresses = cycle->addresses;
  if (cycle->exit_index >= 0) {
    const Insn& exit = cycle->insns[static_cast<size_t>(cycle->exit_index)];
    loop.exit_cond = static_cast<uint8_t>(exit.cond);
    // The branch's condition holds when it is taken.
    loop.exit_when = cycle->exit_when_taken;
  }
  return loop;
}

uint32_t memory_address(const Loop& loop, const LoopState& state) {
  return state.r[loop.memory_base] + loop.memory_offset;
}

uint64_t passes_before_exit(const Loop& loop, const LoopState& state, uint64_t limit) {
  const uint32_t counter = loop.counted ? counter_of(loop, state) : 0;
  if (leaves(loop, counter, state)) return 0;
  if (!loop.counted) return limit;
  const LoopFlags& f = *loop.exit_flags;
  const uint32_t y = value_of(f.left, counter, state), v = value_of(f.right, counter, state);
  // This is a lower bound: an arc can end without changing the exit decision, and then another
  // call from the later state finds further passes.
  return std::min(limit, passes_on_same_arc(f, y, v, loop.step));
}

LoopState after_passes(const Loop& loop, const LoopState& state, uint64_t passes) {
  LoopState s = state;
  uint32_t last = 0;  // the counter at the start of the last pass
  if (loop.counted) {
    const uint32_t first = counter_of(loop, state);
    // The product is cut to 32 bits, which keeps it right modulo 2^32. From 10 with step
    // 0xFFFFFFFF and 10 passes, 9 steps lead to 1, and the counter ends at 0. With `passes` at 0
    // the subtraction would wrap.
    last = first + static_cast<uint32_t>((passes - 1) * loop.step);
    const uint32_t end = last + loop.step;
    if (loop.counter_in_memory)
      s.memory = end;
    else
      s.r[loop.counter_reg] = end;
  }
  // Results refer to the counter at the start of the last pass, not at its end, and are computed
  // from the untouched `state` because `s` may already hold the new counter.
  for (const auto& [reg, value] : loop.register_results) s.r[reg] = value_of(value, last, state);
  if (loop.memory_result) s.memory = value_of(*loop.memory_result, last, state);
  if (loop.flags_result) s.nzcv = nzcv_of(*loop.flags_result, last, state);
  return s;
}

}  // namespace emu
