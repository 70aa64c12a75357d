#include "emu/core.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace emu {

namespace {

// PC passed as the "until" address of uc_emu_start: inside the VIC page, never code.
constexpr uint64_t kNeverReached = 0xFFFFFFF0;
// Longest loop (in instructions) between two reads that can count as one polling loop.
constexpr uint64_t kMaxPollLoop = 64;

constexpr int kBankRegs[] = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_R13, UC_ARM_REG_R14, UC_ARM_REG_R15, UC_ARM_REG_CPSR};

bool has_spsr(uint32_t mode) {
  return mode != static_cast<uint32_t>(Mode::kUser) && mode != static_cast<uint32_t>(Mode::kSystem);
}

}  // namespace

uint32_t vector_offset(Exception e) {
  switch (e) {
    case Exception::kReset:
      return 0x00;
    case Exception::kUndefined:
      return 0x04;
    case Exception::kSoftwareInterrupt:
      return 0x08;
    case Exception::kPrefetchAbort:
      return 0x0C;
    case Exception::kDataAbort:
      return 0x10;
    case Exception::kIrq:
      return 0x18;
    case Exception::kFiq:
      return 0x1C;
  }
  return 0;
}

const char* to_string(Exception e) {
  switch (e) {
    case Exception::kReset:
      return "reset";
    case Exception::kUndefined:
      return "undefined instruction";
    case Exception::kSoftwareInterrupt:
      return "software interrupt";
    case Exception::kPrefetchAbort:
      return "prefetch abort";
    case Exception::kDataAbort:
      return "data abort";
    case Exception::kIrq:
      return "IRQ";
    case Exception::kFiq:
      return "FIQ";
  }
  return "?";
}

const char* to_string(StopReason r) {
  switch (r) {
    case StopReason::kTimeLimit:
      return "time limit";
    case StopReason::kStopRequested:
      return "stop requested";
    case StopReason::kBreakpoint:
      return "breakpoint";
    case StopReason::kWatchpoint:
      return "watchpoint";
    case StopReason::kStepped:
      return "stepped";
    case StopReason::kIdle:
      return "idle";
    case StopReason::kFault:
      return "fault";
  }
  return "?";
}

// ---- Set-up ---------------------------------------------------------------------------

Core::Core(sim::Board& board) : board_(board) {
  uc_engine* uc = nullptr;
  if (uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc) != UC_ERR_OK) {
    std::fprintf(stderr, "emu: cannot create the ARM emulator\n");
    std::abort();
  }
  uc_ = uc;
  uc_ctl_set_cpu_model(uc, UC_CPU_ARM_926);
  uc_mem_map(uc, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC);
  uc_mem_map(uc, kRamBase, kRamSize, UC_PROT_ALL);
  // 0xE0000000 up to the end of the address space, the VIC page included.
  if (uc_mmio_map(uc, kPeripheralBase, 0x20000000ull, &Core::mmio_read, this, &Core::mmio_write,
                  this) != UC_ERR_OK) {
    std::fprintf(stderr, "emu: cannot map the peripherals\n");
    std::abort();
  }
  uc_hook h;
  uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Core::hook_block), this, 1, 0);
  uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Core::hook_intr), this, 1, 0);
  uc_hook_add(uc, &h, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT,
              reinterpret_cast<void*>(&Core::hook_unmapped), this, 1, 0);
  board_.vic.add_listener([this] {
    interrupt_line_ = board_.vic.irq_asserted() || board_.vic.fiq_asserted();
    if (in_slice_ && interrupt_line_ && interrupt_deliverable()) stop_slice(SliceStop::kInterrupt);
  });
  ram_snapshot_.resize(kRamSize);
  reset();
}

Core::~Core() {
  if (uc_) uc_close(uc_);
}

bool Core::load_file(const std::string& path, std::string& error) {
  auto image = ElfImage::load(path, error);
  return image && load(std::move(*image), error);
}

bool Core::load(ElfImage image, std::string& error) {
  for (const Segment& seg : image.segments()) {
    const uint64_t end = uint64_t(seg.address) + seg.bytes.size();
    const bool in_flash = end <= uint64_t(kFlashBase) + kFlashSize;
    const bool in_ram = seg.address >= kRamBase && end <= uint64_t(kRamBase) + kRamSize;
    if (!in_flash && !in_ram) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "segment at 0x%08X (%zu bytes) lies outside flash and RAM",
                    static_cast<unsigned>(seg.address), seg.bytes.size());
      error = buf;
      return false;
    }
  }
  // A fresh board memory: erased flash reads as zeros below the image, RAM as zeros.
  std::vector<uint8_t> zeros(kFlashSize, 0);
  uc_mem_write(uc_, kFlashBase, zeros.data(), kFlashSize);
  uc_mem_write(uc_, kRamBase, zeros.data(), kRamSize);
  for (const Segment& seg : image.segments())
    uc_mem_write(uc_, seg.address, seg.bytes.data(), seg.bytes.size());
  uc_ctl_remove_cache(uc_, kFlashBase, kFlashBase + kFlashSize);
  image_ = std::move(image);
  build_state_map();
  reset();
  return true;
}

void Core::build_state_map() {
  // Instruction set of every flash halfword from the mapping symbols, so the block hook
  // need not read the CPSR. Code the symbols do not cover is looked up in the CPSR.
  state_map_.assign(kFlashSize / 2, kStateUnknown);
  const auto& m = image_->mapping();
  for (size_t i = 0; i < m.size(); ++i) {
    if (m[i].second == ElfImage::Content::kData) continue;
    const uint32_t from = m[i].first;
    const uint32_t to = i + 1 < m.size() ? m[i + 1].first : from;
    const uint8_t state = m[i].second == ElfImage::Content::kThumb ? kStateThumb : kStateArm;
    for (uint32_t a = from; a < to && a < kFlashBase + kFlashSize; a += 2)
      state_map_[(a - kFlashBase) / 2] = state;
  }
}

void Core::reset() {
  // Clear every bank: visit each mode and zero its registers.
  for (Mode m :
       {Mode::kFiq, Mode::kIrq, Mode::kAbort, Mode::kUndefined, Mode::kSystem, Mode::kSupervisor}) {
    write_raw(UC_ARM_REG_CPSR, static_cast<uint32_t>(m) | kIrqMask | kFiqMask);
    for (int r = 0; r < 15; ++r) write_raw(kBankRegs[r], 0);
    if (has_spsr(static_cast<uint32_t>(m))) write_raw(UC_ARM_REG_SPSR, 0);
  }
  write_raw(UC_ARM_REG_CPSR, static_cast<uint32_t>(Mode::kSupervisor) | kIrqMask | kFiqMask);
  write_raw(UC_ARM_REG_PC, kVectorBase);
  poll_ = PollState{};
  interrupt_line_ = board_.vic.irq_asserted() || board_.vic.fiq_asserted();
}

// ---- Registers ----------------------------------------------------------------------

uint32_t Core::read_raw(int uc_reg) const {
  uint32_t v = 0;
  uc_reg_read(uc_, uc_reg, &v);
  return v;
}

void Core::write_raw(int uc_reg, uint32_t value) { uc_reg_write(uc_, uc_reg, &value); }

uint32_t Core::reg(unsigned n) const { return n < 16 ? read_raw(kBankRegs[n]) : 0; }

void Core::set_reg(unsigned n, uint32_t value) {
  if (n > 15) return;
  if (n == 15) {
    // Unicorn takes the state from bit 0 of a PC write; keep the CPSR's.
    value = (value & ~1u) | (thumb() ? 1u : 0u);
  }
  write_raw(kBankRegs[n], value);
}

uint32_t Core::cpsr() const { return read_raw(UC_ARM_REG_CPSR); }

void Core::set_cpsr(uint32_t value) {
  const uint32_t pc = reg(15);
  write_raw(UC_ARM_REG_CPSR, value);
  // Keep the PC where it was in the (possibly changed) state.
  write_raw(UC_ARM_REG_PC, (pc & ~1u) | ((value & kThumbBit) ? 1u : 0u));
}

uint32_t Core::spsr() const { return has_spsr(cpsr() & kModeMask) ? read_raw(UC_ARM_REG_SPSR) : 0; }

void Core::set_spsr(uint32_t value) {
  if (has_spsr(cpsr() & kModeMask)) write_raw(UC_ARM_REG_SPSR, value);
}

template <typename F>
auto Core::with_mode(Mode m, F f) const {
  Core* self = const_cast<Core*>(this);
  const uint32_t saved = cpsr();
  const uint32_t pc = reg(15);
  const Mode target = m == Mode::kUser ? Mode::kSystem : m;
  self->write_raw(UC_ARM_REG_CPSR, (saved & ~kModeMask) | static_cast<uint32_t>(target));
  auto result = f();
  self->write_raw(UC_ARM_REG_CPSR, saved);
  self->write_raw(UC_ARM_REG_PC, (pc & ~1u) | ((saved & kThumbBit) ? 1u : 0u));
  return result;
}

uint32_t Core::banked_sp(Mode m) const {
  return with_mode(m, [&] { return read_raw(UC_ARM_REG_SP); });
}
uint32_t Core::banked_lr(Mode m) const {
  return with_mode(m, [&] { return read_raw(UC_ARM_REG_LR); });
}
uint32_t Core::banked_spsr(Mode m) const {
  if (!has_spsr(static_cast<uint32_t>(m))) return 0;
  return with_mode(m, [&] { return read_raw(UC_ARM_REG_SPSR); });
}
void Core::set_banked_sp(Mode m, uint32_t value) {
  with_mode(m, [&] {
    const_cast<Core*>(this)->write_raw(UC_ARM_REG_SP, value);
    return 0;
  });
}
void Core::set_banked_lr(Mode m, uint32_t value) {
  with_mode(m, [&] {
    const_cast<Core*>(this)->write_raw(UC_ARM_REG_LR, value);
    return 0;
  });
}
void Core::set_banked_spsr(Mode m, uint32_t value) {
  if (!has_spsr(static_cast<uint32_t>(m))) return;
  with_mode(m, [&] {
    const_cast<Core*>(this)->write_raw(UC_ARM_REG_SPSR, value);
    return 0;
  });
}

// ---- Memory ------------------------------------------------------------------------

namespace {
bool in_region(uint32_t address, size_t length, uint32_t base, uint32_t size) {
  return address >= base && uint64_t(address) + length <= uint64_t(base) + size;
}
}  // namespace

bool Core::read_memory(uint32_t address, void* out, size_t length) {
  auto* bytes = static_cast<uint8_t*>(out);
  if (in_region(address, length, kFlashBase, kFlashSize) ||
      in_region(address, length, kRamBase, kRamSize))
    return uc_mem_read(uc_, address, bytes, length) == UC_ERR_OK;
  if (address < kPeripheralBase || uint64_t(address) + length > 0x100000000ull) return false;
  size_t done = 0;
  while (done < length) {
    const uint32_t a = address + static_cast<uint32_t>(done);
    const unsigned size = (a % 4 == 0 && length - done >= 4)   ? 4
                          : (a % 2 == 0 && length - done >= 2) ? 2
                                                               : 1;
    const std::optional<uint32_t> v = board_.bus.debug_read(a, size);
    if (!v) return false;
    std::memcpy(bytes + done, &*v, size);
    done += size;
  }
  return true;
}

bool Core::write_memory(uint32_t address, const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (in_region(address, length, kFlashBase, kFlashSize)) {
    if (uc_mem_write(uc_, address, bytes, length) != UC_ERR_OK) return false;
    uc_ctl_remove_cache(uc_, address, uint64_t(address) + length);
    return true;
  }
  if (in_region(address, length, kRamBase, kRamSize))
    return uc_mem_write(uc_, address, bytes, length) == UC_ERR_OK;
  if (address < kPeripheralBase || uint64_t(address) + length > 0x100000000ull) return false;
  size_t done = 0;
  while (done < length) {
    const uint32_t a = address + static_cast<uint32_t>(done);
    const unsigned size = (a % 4 == 0 && length - done >= 4)   ? 4
                          : (a % 2 == 0 && length - done >= 2) ? 2
                                                               : 1;
    uint32_t v = 0;
    std::memcpy(&v, bytes + done, size);
    if (!board_.bus.debug_write(a, v, size)) return false;
    done += size;
  }
  return true;
}

std::optional<uint32_t> Core::read_u32(uint32_t address) {
  uint32_t v;
  if (!read_memory(address, &v, 4)) return std::nullopt;
  return v;
}

std::optional<uint8_t> Core::read_u8(uint32_t address) {
  uint8_t v;
  if (!read_memory(address, &v, 1)) return std::nullopt;
  return v;
}

std::optional<uint32_t> Core::symbol(const std::string& name) const {
  if (!image_) return std::nullopt;
  const Symbol* s = image_->find(name);
  if (!s) return std::nullopt;
  return s->address;
}

std::string Core::describe(uint32_t address) const {
  if (image_) return image_->describe(address);
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(address));
  return buf;
}

// ---- Exceptions ---------------------------------------------------------------------

void Core::enter_exception(Exception e, uint32_t return_address) {
  const uint32_t old_cpsr = cpsr();
  Mode mode = Mode::kSupervisor;
  uint32_t masks = kIrqMask;
  switch (e) {
    case Exception::kReset:
      mode = Mode::kSupervisor;
      masks |= kFiqMask;
      break;
    case Exception::kUndefined:
      mode = Mode::kUndefined;
      break;
    case Exception::kSoftwareInterrupt:
      mode = Mode::kSupervisor;
      break;
    case Exception::kPrefetchAbort:
    case Exception::kDataAbort:
      mode = Mode::kAbort;
      break;
    case Exception::kIrq:
      mode = Mode::kIrq;
      break;
    case Exception::kFiq:
      mode = Mode::kFiq;
      masks |= kFiqMask;
      break;
  }
  const uint32_t new_cpsr =
      (old_cpsr & ~(kModeMask | kThumbBit)) | static_cast<uint32_t>(mode) | masks;
  write_raw(UC_ARM_REG_CPSR, new_cpsr);  // switches to the new mode's bank
  write_raw(UC_ARM_REG_SPSR, old_cpsr);
  write_raw(UC_ARM_REG_LR, return_address);
  write_raw(UC_ARM_REG_PC, kVectorBase + vector_offset(e));  // bit 0 clear: ARM state
  ++stats_.exceptions;
  poll_ = PollState{};
  for (auto& o : exception_observers_) o(e, return_address);
}

bool Core::interrupt_deliverable(uint32_t cpsr_value) const {
  return (board_.vic.fiq_asserted() && !(cpsr_value & kFiqMask)) ||
         (board_.vic.irq_asserted() && !(cpsr_value & kIrqMask));
}

bool Core::deliver_interrupts() {
  const uint32_t c = cpsr();
  // The next instruction to run, plus 4: the handler returns with SUBS PC, LR, #4.
  const uint32_t resume = reg(15) & ~1u;
  if (board_.vic.fiq_asserted() && !(c & kFiqMask)) {
    enter_exception(Exception::kFiq, resume + 4);
    return true;
  }
  if (board_.vic.irq_asserted() && !(c & kIrqMask)) {
    enter_exception(Exception::kIrq, resume + 4);
    return true;
  }
  return false;
}

// ---- Hooks ---------------------------------------------------------------------------

void Core::hook_block(uc_struct*, uint64_t address, uint32_t size, void* self) {
  static_cast<Core*>(self)->on_block(static_cast<uint32_t>(address), size);
}

void Core::on_block(uint32_t address, uint32_t size) {
  committed_ += block_count_;
  exact_pc_valid_ = false;
  stop_at_next_insn_ = false;
  uint8_t state = kStateUnknown;
  if (address < kFlashBase + kFlashSize && !state_map_.empty())
    state = state_map_[(address - kFlashBase) / 2];
  if (state == kStateUnknown) state = (cpsr() & kThumbBit) ? kStateThumb : kStateArm;
  block_address_ = address;
  block_thumb_ = state == kStateThumb;
  block_insn_size_ = block_thumb_ ? 2 : 4;
  block_count_ = size / block_insn_size_;
  bool stop = false;
  if (stop_at_next_block_ || stop_requested_.load(std::memory_order_relaxed)) {
    stop_at_next_block_ = false;
    stop = true;
  } else if (committed_ - synced_ >= budget_) {
    slice_stop_ = slice_stop_ == SliceStop::kNone ? SliceStop::kBudget : slice_stop_;
    stop = true;
  } else if (interrupt_line_ && interrupt_deliverable(cpsr())) {
    slice_stop_ = slice_stop_ == SliceStop::kNone ? SliceStop::kInterrupt : slice_stop_;
    stop = true;
  }
  if (stop) {
    // A stop from the block hook ends the slice before this block runs, but unicorn
    // then reports a stale PC: remember where to resume.
    stopped_at_block_ = true;
    block_count_ = 0;
    uc_emu_stop(uc_);
  }
}

void Core::stop_slice(SliceStop why) {
  if (slice_stop_ == SliceStop::kNone || why == SliceStop::kBreakpoint ||
      why == SliceStop::kWatchpoint)
    slice_stop_ = why;
  if (in_mmio_) {
    // Stopping inside a peripheral access would make unicorn run the block again from
    // its start, repeating the access: stop at the next block boundary instead.
    stop_at_next_block_ = true;
    stop_at_next_insn_ = exact_pc_valid_;  // code hooks run in this block
    return;
  }
  uc_emu_stop(uc_);
}

void Core::end_slice() {
  if (in_slice_) stop_slice(SliceStop::kBoundary);
}

void Core::hook_intr(uc_struct*, uint32_t intno, void* self_ptr) {
  Core* self = static_cast<Core*>(self_ptr);
  const uint32_t pc = self->reg(15) & ~1u;
  switch (intno) {
    case 2:  // EXCP_SWI: PC holds the address after the SWI, as LR_svc must.
      self->enter_exception(Exception::kSoftwareInterrupt, pc);
      break;
    case 7:  // EXCP_BKPT: a debugger's breakpoint instruction.
      self->stop_address_ = pc;
      self->pending_bkpt_ = true;
      self->stop_slice(SliceStop::kBreakpoint);
      break;
    default: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "unexpected CPU exception %u at 0x%08X", intno, pc);
      self->fault_message_ = buf;
      self->stop_slice(SliceStop::kBreakpoint);
      break;
    }
  }
}

void Core::hook_code_break(uc_struct*, uint64_t address, uint32_t, void* self_ptr) {
  Core* self = static_cast<Core*>(self_ptr);
  const uint32_t a = static_cast<uint32_t>(address);
  if (a == self->resume_skip_breakpoint_) {
    self->resume_skip_breakpoint_ = 0xFFFFFFFF;
    return;
  }
  if (!self->breakpoints_.count(a)) return;
  self->stop_address_ = a;
  self->stop_slice(SliceStop::kBreakpoint);
}

void Core::hook_watch(uc_struct*, int, uint64_t address, int, int64_t, void* self_ptr) {
  Core* self = static_cast<Core*>(self_ptr);
  self->stop_address_ = static_cast<uint32_t>(address);
  // Stopping inside the access would leave the PC at the start of the block, and
  // resuming would run the block (and the access) again: finish the block and stop
  // at the next one, as for a stop inside a peripheral access.
  self->slice_stop_ = SliceStop::kWatchpoint;
  self->stop_at_next_block_ = true;
}

void Core::hook_code_trace(uc_struct*, uint64_t address, uint32_t, void* self_ptr) {
  Core* self = static_cast<Core*>(self_ptr);
  self->exact_pc_ = static_cast<uint32_t>(address);
  self->exact_pc_valid_ = true;
  if (self->stop_at_next_insn_) {
    // A stop asked for by the previous instruction's peripheral access (an interrupt
    // raised, say) takes effect before this one.
    self->stop_at_next_insn_ = false;
    self->stop_at_next_block_ = false;
    self->stopped_at_insn_ = true;
    uc_emu_stop(self->uc_);
  }
}

void Core::learn_peripheral_blocks() {
  // Unicorn keeps the PC exact only at block starts. A block that touches a peripheral
  // gets a code hook, so that later runs of it report the accessing instruction itself.
  for (const auto& [start, size] : blocks_to_learn_) {
    if (!learned_blocks_.insert(start).second) continue;
    uc_hook h;
    uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Core::hook_code_trace), this, start,
                uint64_t(start) + size - 1);
    uc_ctl_remove_cache(uc_, start, uint64_t(start) + size);
  }
  blocks_to_learn_.clear();
}

bool Core::hook_unmapped(uc_struct*, int, uint64_t, int, int64_t, void*) {
  return false;  // an abort: handled when uc_emu_start returns
}

uint64_t Core::mmio_read(uc_struct*, uint64_t offset, unsigned size, void* self) {
  return static_cast<Core*>(self)->on_mmio_read(kPeripheralBase + static_cast<uint32_t>(offset),
                                                size);
}

void Core::mmio_write(uc_struct*, uint64_t offset, unsigned size, uint64_t value, void* self) {
  static_cast<Core*>(self)->on_mmio_write(kPeripheralBase + static_cast<uint32_t>(offset),
                                          static_cast<uint32_t>(value), size);
}

void Core::sync_clock_to_access() {
  if (exact_pc_valid_) {
    mmio_pc_ = exact_pc_;
  } else {
    // First run of this block: its start stands in for the accessing instruction.
    mmio_pc_ = block_address_;
    if (in_slice_ && block_count_ > 0 && !learned_blocks_.count(block_address_)) {
      blocks_to_learn_.emplace_back(block_address_, block_count_ * block_insn_size_);
      stop_slice(SliceStop::kLearn);  // the hook takes effect in the next slice
    }
  }
  if (!in_slice_) return;
  // Instructions of this block up to and including the accessing one.
  uint64_t in_block = block_count_;
  if (mmio_pc_ >= block_address_ && mmio_pc_ < block_address_ + block_count_ * block_insn_size_)
    in_block = (mmio_pc_ - block_address_) / block_insn_size_ + 1;
  const uint64_t executed = committed_ + in_block;
  if (executed > synced_) {
    board_.clock.advance_cycles(executed - synced_);
    synced_ = executed;
  }
  update_budget();
}

void Core::update_budget() {
  sim::Picos deadline = limit_;
  if (auto next = board_.clock.next_event_time(); next && *next < deadline) deadline = *next;
  budget_ = std::max<uint64_t>(1, board_.clock.cycles_until(deadline));
  // budget_ counts from synced_; on_block compares committed_ - synced_ against it.
}

uint32_t Core::on_mmio_read(uint32_t address, unsigned size) {
  in_mmio_ = true;
  sync_clock_to_access();
  const uint32_t value = board_.bus.read(address, size);
  if (!mmio_observers_.empty()) {
    const MmioEvent ev{board_.clock.now(), mmio_pc_, address, value, size, false};
    for (auto& o : mmio_observers_) o(ev);
  }
  if (idle_skipping_ && in_slice_) check_poll(address, value);
  in_mmio_ = false;
  return value;
}

void Core::on_mmio_write(uint32_t address, uint32_t value, unsigned size) {
  in_mmio_ = true;
  sync_clock_to_access();
  board_.bus.write(address, value, size);
  poll_.pc = 0xFFFFFFFF;
  if (!mmio_observers_.empty()) {
    const MmioEvent ev{board_.clock.now(), mmio_pc_, address, value, size, true};
    for (auto& o : mmio_observers_) o(ev);
  }
  if (in_slice_) update_budget();
  in_mmio_ = false;
}

void Core::check_poll(uint32_t address, uint32_t value) {
  uint32_t regs[17];
  void* ptrs[17];
  for (int i = 0; i < 17; ++i) ptrs[i] = &regs[i];
  uc_reg_read_batch(uc_, const_cast<int*>(kBankRegs), ptrs, 17);
  const uint64_t at = slice_base_ + synced_;
  const bool same = poll_.pc == mmio_pc_ && poll_.address == address && poll_.value == value &&
                    at - poll_.at_instruction <= kMaxPollLoop &&
                    std::memcmp(poll_.regs, regs, sizeof regs) == 0;
  poll_.at_instruction = at;
  if (!same) {
    poll_.pc = mmio_pc_;
    poll_.address = address;
    poll_.value = value;
    poll_.repeats = 0;
    std::memcpy(poll_.regs, regs, sizeof regs);
    return;
  }
  // Second identical poll: remember RAM. Third: if RAM is unchanged too, the loop is at
  // a fixed point that only a device event can leave.
  std::vector<uint8_t> ram(kRamSize);
  uc_mem_read(uc_, kRamBase, ram.data(), kRamSize);
  if (poll_.repeats == 0 || ram != ram_snapshot_) {
    ram_snapshot_.swap(ram);
    poll_.repeats = 1;
    return;
  }
  poll_.repeats = 0;
  idle_wait();
}

void Core::idle_wait() {
  const auto next = board_.clock.next_event_time();
  if (next && *next < limit_) {
    const sim::Picos from = board_.clock.now();
    board_.clock.advance_to(*next);
    ++stats_.idle_skips;
    stats_.idle_skipped += *next - from;
    update_budget();
    return;
  }
  if (!next && wait_for_input_) {
    idle_ = true;
    stop_slice(SliceStop::kIdle);
    return;
  }
  // Nothing happens before the limit: the image would poll until then.
  const sim::Picos from = board_.clock.now();
  if (limit_ > from) {
    board_.clock.advance_to(limit_);
    ++stats_.idle_skips;
    stats_.idle_skipped += limit_ - from;
  }
  idle_ = !next;
  stop_slice(SliceStop::kIdle);
}

// ---- Run loop ------------------------------------------------------------------------

bool Core::run_slice(uint64_t count) {
  slice_base_ = stats_.instructions;
  committed_ = 0;
  block_count_ = 0;
  block_address_ = 0xFFFFFFFF;
  synced_ = 0;
  slice_stop_ = SliceStop::kNone;
  stop_at_next_block_ = false;
  stop_at_next_insn_ = false;
  stopped_at_block_ = false;
  stopped_at_insn_ = false;
  pending_bkpt_ = false;
  update_budget();
  const uint32_t start = (reg(15) & ~1u) | (thumb() ? 1u : 0u);
  if (breakpoints_.count(start & ~1u)) resume_skip_breakpoint_ = start & ~1u;
  in_slice_ = true;
  const uc_err err = uc_emu_start(uc_, start, kNeverReached, 0, count);
  in_slice_ = false;
  exact_pc_valid_ = false;
  resume_skip_breakpoint_ = 0xFFFFFFFF;
  finish_slice(err);
  if (!blocks_to_learn_.empty()) learn_peripheral_blocks();
  return err == UC_ERR_OK || slice_stop_ != SliceStop::kNone || fault_message_.empty();
}

void Core::finish_slice(int uc_error) {
  if (stopped_at_block_ && uc_error == UC_ERR_OK)
    write_raw(UC_ARM_REG_PC, block_address_ | (block_thumb_ ? 1u : 0u));
  stopped_at_block_ = false;
  const uint32_t pc = reg(15) & ~1u;
  const bool pc_in_block = block_count_ > 0 && pc >= block_address_ &&
                           pc < block_address_ + block_count_ * block_insn_size_;
  uint64_t executed = committed_ + block_count_;
  // A stop before an instruction (breakpoint, fault, budget at a block's start) leaves
  // the PC inside the current block: only the instructions before it ran.
  const bool stopped_before =
      uc_error != UC_ERR_OK || stopped_at_insn_ || slice_stop_ == SliceStop::kBreakpoint ||
      slice_stop_ == SliceStop::kBudget || slice_stop_ == SliceStop::kInterrupt;
  if (stopped_before && pc_in_block)
    executed = committed_ + (pc - block_address_) / block_insn_size_;
  if (stepping_) executed = 1;  // one instruction, whatever the block around it
  if (executed > synced_) board_.clock.advance_cycles(executed - synced_);
  stats_.instructions = slice_base_ + std::max(executed, synced_);

  switch (uc_error) {
    case UC_ERR_OK:
      break;
    case UC_ERR_READ_UNMAPPED:
    case UC_ERR_WRITE_UNMAPPED:
    case UC_ERR_READ_PROT:
    case UC_ERR_WRITE_PROT:
      enter_exception(Exception::kDataAbort, pc + 8);
      break;
    case UC_ERR_FETCH_UNMAPPED:
    case UC_ERR_FETCH_PROT:
      enter_exception(Exception::kPrefetchAbort, pc + 4);
      break;
    case UC_ERR_INSN_INVALID:
      enter_exception(Exception::kUndefined, pc + (thumb() ? 2 : 4));
      break;
    default: {
      char buf[96];
      std::snprintf(buf, sizeof buf, "emulator error at 0x%08X: %s", pc,
                    uc_strerror(static_cast<uc_err>(uc_error)));
      fault_message_ = buf;
      break;
    }
  }
}

StopReason Core::run(sim::Picos until) {
  limit_ = until;
  fault_message_.clear();
  for (;;) {
    if (stop_requested_.exchange(false)) return StopReason::kStopRequested;
    if (slice_boundary_) slice_boundary_();
    deliver_interrupts();
    if (board_.clock.now() >= until) return StopReason::kTimeLimit;
    idle_ = false;
    run_slice(0);
    if (!fault_message_.empty()) return StopReason::kFault;
    if (pending_bkpt_) return StopReason::kBreakpoint;
    switch (slice_stop_) {
      case SliceStop::kBreakpoint:
        return StopReason::kBreakpoint;
      case SliceStop::kWatchpoint:
        return StopReason::kWatchpoint;
      case SliceStop::kIdle:
        if (idle_) return StopReason::kIdle;
        break;
      default:
        break;
    }
  }
}

StopReason Core::step() {
  fault_message_.clear();
  if (deliver_interrupts()) return StopReason::kStepped;
  limit_ = ~sim::Picos{0};
  const bool saved_skipping = idle_skipping_;
  idle_skipping_ = false;
  stepping_ = true;
  run_slice(1);
  stepping_ = false;
  idle_skipping_ = saved_skipping;
  if (!fault_message_.empty()) return StopReason::kFault;
  if (pending_bkpt_) return StopReason::kBreakpoint;
  return StopReason::kStepped;
}

void Core::request_stop() {
  // Seen at the next block boundary. Calling uc_emu_stop here could land inside a
  // peripheral access, which unicorn would then repeat.
  stop_requested_ = true;
}

// ---- Breakpoints and watchpoints -----------------------------------------------------------

void Core::add_breakpoint(uint32_t address) {
  address &= ~1u;
  if (breakpoints_.count(address)) return;
  uc_hook h;
  uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Core::hook_code_break), this, address,
              address);
  breakpoints_[address] = h;
}

void Core::remove_breakpoint(uint32_t address) {
  address &= ~1u;
  auto it = breakpoints_.find(address);
  if (it == breakpoints_.end()) return;
  uc_hook_del(uc_, it->second);
  breakpoints_.erase(it);
}

void Core::add_watchpoint(uint32_t address, uint32_t length, WatchKind kind) {
  int type = 0;
  if (kind == WatchKind::kWrite || kind == WatchKind::kAccess) type |= UC_HOOK_MEM_WRITE;
  if (kind == WatchKind::kRead || kind == WatchKind::kAccess) type |= UC_HOOK_MEM_READ;
  uc_hook h;
  uc_hook_add(uc_, &h, type, reinterpret_cast<void*>(&Core::hook_watch), this, address,
              uint64_t(address) + (length ? length : 1) - 1);
  watchpoints_.push_back(Watch{address, length, kind, h});
}

void Core::remove_watchpoint(uint32_t address, uint32_t length, WatchKind kind) {
  for (auto it = watchpoints_.begin(); it != watchpoints_.end(); ++it) {
    if (it->address == address && it->length == length && it->kind == kind) {
      uc_hook_del(uc_, it->hook);
      watchpoints_.erase(it);
      return;
    }
  }
}

}  // namespace emu

// libunicorn 2.1 leaves one small array of its own behind at uc_close (allocated with
// its bundled g_array_new). Builds with LeakSanitizer would report it at every exit of
// every program that links the core; it is not ours to fix, so it is suppressed here
// (weak: a program may give its own list).
// NOLINTNEXTLINE(bugprone-reserved-identifier): the names the sanitizer runtime looks up
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() {
  return "leak:g_array_new\n";
}
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" __attribute__((weak)) const char* __lsan_default_options() {
  return "print_suppressions=0";
}
