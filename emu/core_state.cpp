// The core's part of a board snapshot (see Core::visit_state).
//
// Registers are saved by name, mode by mode, through unicorn's register interface rather
// than as unicorn's opaque context: the bytes then mean the same in every build, a file
// can be checked field by field, and nothing of the translation cache or the hooks is
// touched, so translated code and breakpoints carry on across a load. Loading decodes
// and checks the whole section before it changes anything.
#include <unicorn/unicorn.h>

#include <cstring>
#include <string>

#include "emu/core.h"

namespace emu {

namespace {

constexpr uint32_t kCoreVersion = 3;
constexpr uint32_t kFlashPage = 4096;
constexpr size_t kPageCount = kFlashSize / kFlashPage;

// The register banks: user and system mode share one; FIQ mode has r8 to r14 of its
// own; the other privileged modes r13, r14 and an SPSR.
struct Bank {
  const char* name;
  Mode mode;  // a mode that sees the bank
};
constexpr Bank kBanks[] = {
    {"usr", Mode::kSystem},     {"fiq", Mode::kFiq},   {"irq", Mode::kIrq},
    {"svc", Mode::kSupervisor}, {"abt", Mode::kAbort}, {"und", Mode::kUndefined},
};
constexpr size_t kBankCount = sizeof kBanks / sizeof kBanks[0];
constexpr size_t kUserBank = 0, kFiqBank = 1;
constexpr int kSharedRegs[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
                               UC_ARM_REG_R4, UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7};
constexpr int kHighRegs[] = {UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                             UC_ARM_REG_R12};

bool has_high_regs(size_t bank) { return bank == kUserBank || bank == kFiqBank; }

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t get_u32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

struct Core::SavedState {
  // CPU
  uint32_t cpsr = 0;
  uint32_t pc = 0;  // without the state bit: CPSR.T says which
  uint32_t shared[8] = {};
  uint32_t high[2][5] = {};  // r8 to r12 of the user and of the FIQ bank
  uint32_t sp[kBankCount] = {};
  uint32_t lr[kBankCount] = {};
  uint32_t spsr[kBankCount] = {};  // none for the user bank
  // Memory
  std::vector<uint8_t> ram;
  std::vector<uint8_t> flash_pages;  // u32 page index and the page, for each changed page
  // Run state
  CoreStats stats;
  std::vector<uint8_t> learned;                      // u32 start of each block with exact PCs
  uint32_t learned_lo = 0xFFFFFFFF, learned_hi = 0;  // the code the one hook covers
  bool ended_inside_block = false;
};

void Core::capture(SavedState& s) const {
  Core* self = const_cast<Core*>(this);
  s.cpsr = cpsr();
  s.pc = reg(15) & ~1u;
  for (size_t r = 0; r < 8; ++r) s.shared[r] = read_raw(kSharedRegs[r]);
  for (size_t b = 0; b < kBankCount; ++b) {
    self->write_raw(UC_ARM_REG_CPSR, static_cast<uint32_t>(kBanks[b].mode) | kIrqMask | kFiqMask);
    if (has_high_regs(b))
      for (size_t r = 0; r < 5; ++r) s.high[b == kFiqBank][r] = read_raw(kHighRegs[r]);
    s.sp[b] = read_raw(UC_ARM_REG_SP);
    s.lr[b] = read_raw(UC_ARM_REG_LR);
    if (b != kUserBank) s.spsr[b] = read_raw(UC_ARM_REG_SPSR);
  }
  self->write_raw(UC_ARM_REG_CPSR, s.cpsr);
  self->write_raw(UC_ARM_REG_PC, s.pc | ((s.cpsr & kThumbBit) ? 1u : 0u));

  s.ram.assign(ram_.get(), ram_.get() + kRamSize);
  for (uint32_t page = 0; page < kPageCount; ++page) {
    const uint8_t* now = flash_.get() + page * kFlashPage;
    if (std::memcmp(now, loaded_flash_.data() + page * kFlashPage, kFlashPage) == 0) continue;
    put_u32(s.flash_pages, page);
    s.flash_pages.insert(s.flash_pages.end(), now, now + kFlashPage);
  }

  s.stats = stats_;
  for (uint32_t start : learned_blocks_) put_u32(s.learned, start);
  s.learned_lo = learned_lo_;
  s.learned_hi = learned_hi_;
  s.ended_inside_block = ended_inside_block_;
}

void Core::visit_cpu(sim::StateVisitor& v, SavedState& s) {
  sim::StateSection section(v, "cpu", 1);
  v.field("cpsr", s.cpsr);
  v.field("pc", s.pc);
  for (size_t r = 0; r < 8; ++r) v.field("r" + std::to_string(r), s.shared[r]);
  for (size_t b = 0; b < kBankCount; ++b) {
    const std::string bank = kBanks[b].name;
    if (has_high_regs(b))
      for (size_t r = 0; r < 5; ++r)
        v.field("r" + std::to_string(r + 8) + "_" + bank, s.high[b == kFiqBank][r]);
    v.field("sp_" + bank, s.sp[b]);
    v.field("lr_" + bank, s.lr[b]);
    if (b != kUserBank) v.field("spsr_" + bank, s.spsr[b]);
  }
}

void Core::visit_memory(sim::StateVisitor& v, SavedState& s) {
  sim::StateSection section(v, "memory", 1);
  v.blob("ram", s.ram);
  v.blob("flash_pages", s.flash_pages);
  if (!v.loading() || !v.ok()) return;
  if (s.ram.size() != kRamSize)
    v.fail("RAM of " + std::to_string(s.ram.size()) + " bytes, " + std::to_string(kRamSize) +
           " expected");
  for (size_t at = 0; at < s.flash_pages.size() && v.ok(); at += 4 + kFlashPage)
    if (s.flash_pages.size() - at < 4 + kFlashPage || get_u32(&s.flash_pages[at]) >= kPageCount)
      v.fail("flash pages damaged");
}

void Core::visit_run(sim::StateVisitor& v, SavedState& s) {
  sim::StateSection section(v, "run", 3);
  v.field("instructions", s.stats.instructions);
  v.field("exceptions", s.stats.exceptions);
  v.field("interrupts", s.stats.interrupts);
  v.field("loop_skips", s.stats.loop_skips);
  v.field("poll_skips", s.stats.poll_skips);
  v.field("skipped_instructions", s.stats.skipped_instructions);
  // A block's first run is timed differently from its later ones (see core.h), and the
  // one code hook over the learned code reports exact PCs wherever it reaches: both are
  // part of the state. The fast paths' knowledge is not: a skip runs as the passes it
  // stands for would, so the detector and the loop cache start afresh on a load and the
  // run goes on the same (see apply()).
  v.blob("learned_blocks", s.learned);
  v.field("learned_lo", s.learned_lo);
  v.field("learned_hi", s.learned_hi);
  // A run that stopped inside a block finishes it before it ends at a time limit.
  v.field("ended_inside_block", s.ended_inside_block);
  if (!v.loading() || !v.ok()) return;
  if (s.learned.size() % 4 != 0) v.fail("learned_blocks damaged");
  if (s.learned_lo < s.learned_hi && s.learned.empty()) v.fail("learned range damaged");
}

void Core::apply(const SavedState& s) {
  for (size_t b = 0; b < kBankCount; ++b) {
    // Writing the mode switches the banks: each bank is written from its own mode.
    write_raw(UC_ARM_REG_CPSR, static_cast<uint32_t>(kBanks[b].mode) | kIrqMask | kFiqMask);
    if (has_high_regs(b))
      for (size_t r = 0; r < 5; ++r) write_raw(kHighRegs[r], s.high[b == kFiqBank][r]);
    write_raw(UC_ARM_REG_SP, s.sp[b]);
    write_raw(UC_ARM_REG_LR, s.lr[b]);
    if (b != kUserBank) write_raw(UC_ARM_REG_SPSR, s.spsr[b]);
  }
  write_raw(UC_ARM_REG_CPSR, s.cpsr);
  for (size_t r = 0; r < 8; ++r) write_raw(kSharedRegs[r], s.shared[r]);
  write_raw(UC_ARM_REG_PC, s.pc | ((s.cpsr & kThumbBit) ? 1u : 0u));

  // Memory written behind unicorn's back: translations of it are dropped. Code in RAM
  // is rare, and dropping a range without translations costs next to nothing.
  std::memcpy(ram_.get(), s.ram.data(), kRamSize);
  uc_.retranslate(kRamCode);
  std::vector<uint8_t> flash = loaded_flash_;
  for (size_t at = 0; at < s.flash_pages.size(); at += 4 + kFlashPage)
    std::memcpy(flash.data() + get_u32(&s.flash_pages[at]) * kFlashPage, &s.flash_pages[at + 4],
                kFlashPage);
  bool flash_changed = false;
  for (uint32_t at = 0; at < kFlashSize; at += kFlashPage) {
    if (std::memcmp(flash_.get() + at, flash.data() + at, kFlashPage) == 0) continue;
    flash_changed = true;
    std::memcpy(flash_.get() + at, flash.data() + at, kFlashPage);
    uc_.retranslate({kFlashBase + at, uint64_t(kFlashBase) + at + kFlashPage});
  }

  stats_ = s.stats;
  learned_blocks_.clear();
  for (size_t at = 0; at < s.learned.size(); at += 4)
    learned_blocks_.insert(get_u32(&s.learned[at]));
  cover_learned(s.learned_lo, s.learned_hi);
  ended_inside_block_ = s.ended_inside_block;
  // What the fast paths know is derived from the code and the run so far: start afresh.
  if (flash_changed) forget_code();
  idle_detector_.disturb();
  slice_.deadline_known = false;
  memory_untouched_ = false;

  interrupt_line_ = board_.vic.irq_asserted() || board_.vic.fiq_asserted();
}

void Core::visit_state(sim::StateVisitor& v) {
  SavedState s;
  if (!v.loading()) capture(s);
  {
    sim::StateSection section(v, "core", kCoreVersion);
    visit_cpu(v, s);
    visit_memory(v, s);
    visit_run(v, s);
  }
  if (v.loading() && v.ok()) apply(s);
}

}  // namespace emu
