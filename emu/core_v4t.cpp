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
//
// Neither model rotates an unaligned word load, nor aligns an unaligned word store:
// both read and write the four bytes from the address itself. A memory hook on flash
// and RAM sees every access; for a word at an address that is not a multiple of 4 it
// stops the run in the access (nothing after it runs), and the core finishes the
// instruction as the chip does: the aligned word rotated right by 8 times the address's
// low bits into the register, or the register stored to the aligned word (the four
// bytes unicorn wrote put back), and the base's writeback. The hook sends every load
// and store through unicorn's slow path, so this model is switched on by
// set_unaligned_model(). Block transfers (LDM, STM, PUSH, POP) from an unaligned base
// and unaligned halfwords are not modelled.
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
  const bool thumb = (self->cpsr() & kThumbBit) != 0;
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

void Core::set_unaligned_model(bool on) {
  if (on == static_cast<bool>(alignment_hook_)) return;
  if (on)
    alignment_hook_ = Hook(uc_, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                           reinterpret_cast<void*>(&Core::hook_alignment), this, kFlashCode.begin,
                           kRamCode.end - 1);
  else
    alignment_hook_.reset();
  // Unicorn decides when it translates code whether loads and stores call memory hooks.
  uc_.retranslate(kFlashCode);
  uc_.retranslate(kRamCode);
}

void Core::hook_alignment(uc_struct*, int type, uint64_t address, int size, int64_t value,
                          void* self_ptr) {
  if (size != 4 || (address & 3) == 0) return;
  Core* self = static_cast<Core*>(self_ptr);
  if (!self->in_slice_ || self->slice_.finished.valid) return;
  const uint32_t at = static_cast<uint32_t>(address);
  const bool write = type == UC_MEM_WRITE;
  self->accessing_instruction(at, 4, write);
  const MemoryRange& r = self->slice_.access;
  if (!self->slice_.access_found || r.several || r.loaded == 15 || r.written_back == 15 ||
      (r.loaded >= 0 && r.loaded == r.written_back))
    return;  // not modelled: runs as unicorn does it
  Slice::Finish& f = self->slice_.finished;
  f = Slice::Finish{};
  f.valid = true;
  f.next_pc = self->slice_.access_pc + r.size;
  f.written_back = r.written_back;
  f.writeback_value = r.writeback_value;
  const uint32_t aligned = at & ~3u;
  if (write) {
    f.unaligned_store = true;
    f.store_at = at;
    self->uc_.try_mem_read(at, f.overwritten, sizeof f.overwritten);
    f.value = static_cast<uint32_t>(value);
  } else {
    uint32_t word = 0;
    self->uc_.try_mem_read(aligned, &word, 4);
    const unsigned rotate = 8 * (at & 3);
    f.loaded = r.loaded;
    f.value = (word >> rotate) | (word << (32 - rotate));
  }
  self->uc_.emu_stop();
}

void Core::finish_unaligned_store() {
  const Slice::Finish& f = slice_.finished;
  // Unicorn wrote the four bytes from the unaligned address: they are put back, and the
  // register goes to the aligned word.
  uc_.try_mem_write(f.store_at, f.overwritten, sizeof f.overwritten);
  uc_.try_mem_write(f.store_at & ~3u, &f.value, 4);
}

}  // namespace emu
