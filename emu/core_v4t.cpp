// What the ARM7TDMI-S (ARMv4T) does where unicorn's model of it does otherwise.
//
// The core runs unicorn's TI925T model, an ARMv4T core: CLZ, BLX, the DSP multiplies,
// saturating arithmetic, LDRD/STRD and PLD are undefined instructions there as on the
// chip, and loads into the PC do not change the state. But that model has a system
// coprocessor (it is an OMAP part), and the ARM7TDMI-S has none: every coprocessor
// instruction is undefined on the board. New code is therefore looked through once,
// before it first runs, and each coprocessor instruction gets a code hook that stops
// the run before it; the core then takes the undefined-instruction exception there.
// BKPT (also undefined in ARMv4T) is caught the same way and stops the run as a
// debugger's breakpoint, as it did before: a front end reports it.
#include <unicorn/unicorn.h>

#include "emu/core.h"

namespace emu {

namespace {

bool coprocessor(uint32_t word) {
  if ((word >> 28) == 0xF) return false;  // the unconditional space: unicorn's own answer
  const uint32_t op = (word >> 24) & 0xF;
  return op == 0xE || (op >> 1) == 0x6;  // CDP, MRC, MCR; LDC, STC, MCRR, MRRC
}

bool arm_bkpt(uint32_t word) { return (word & 0xFFF000F0) == 0xE1200070; }
bool thumb_bkpt(uint16_t half) { return (half >> 8) == 0xBE; }

}  // namespace

bool Core::needs_trap(uint32_t address, bool thumb) {
  if (thumb) {
    uint16_t half = 0;
    return uc_.try_mem_read(address, &half, 2) && thumb_bkpt(half);
  }
  uint32_t word = 0;
  return uc_.try_mem_read(address, &word, 4) && (coprocessor(word) || arm_bkpt(word));
}

bool Core::trap_free(uint32_t address, uint32_t size, uint8_t* mark, uint8_t checked) {
  if (mark) *mark |= checked;
  const bool thumb = slice_.block_thumb;
  const uint32_t step = slice_.block_insn_size;
  bool free = true;
  for (uint32_t at = address; at < address + size; at += step) {
    const uint32_t key = at | (thumb ? 1u : 0u);
    if (!needs_trap(at, thumb) || traps_.count(key)) continue;
    traps_to_set_.push_back(key);
    free = false;
  }
  return free;
}

void Core::set_traps() {
  for (const uint32_t key : traps_to_set_) {
    const uint32_t at = key & ~1u;
    if (!traps_.count(key)) traps_[key] = CodeHook(uc_, &Core::hook_code_trap, this, {at, at + 1u});
  }
  traps_to_set_.clear();
}

void Core::hook_code_trap(uc_struct*, uint64_t address, uint32_t, void* self_ptr) {
  Core* self = static_cast<Core*>(self_ptr);
  const uint32_t at = static_cast<uint32_t>(address);
  const bool thumb = self->slice_.block_thumb;
  // A step stops before an instruction it does not start with, as before any other.
  if (self->slice_.stopped_at_insn || (self->stepping_ && at != self->step_from_)) return;
  if (!self->traps_.count(at | (thumb ? 1u : 0u)) || !self->needs_trap(at, thumb)) return;
  self->slice_.trapped = true;
  self->slice_.trap = at | (thumb ? 1u : 0u);
  self->slice_.stop_at_next_block = false;
  self->slice_.stopped_at_insn = true;
  self->uc_.emu_stop();
}

void Core::take_trap() {
  const uint32_t at = slice_.trap & ~1u;
  const bool thumb = (slice_.trap & 1u) != 0;
  uint32_t word = 0;
  uc_.try_mem_read(at, &word, thumb ? 2 : 4);
  if (thumb ? thumb_bkpt(static_cast<uint16_t>(word)) : arm_bkpt(word)) {
    stop_address_ = at;
    slice_.pending_bkpt = true;
    return;
  }
  enter_exception(Exception::kUndefined, at + (thumb ? 2 : 4));
}

}  // namespace emu
