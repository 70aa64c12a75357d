#include "emu/core.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emu/core_access.h"
#include "emu/decode.h"
#include "emu/uc_check.h"

namespace emu {

namespace {

// PC passed as the "until" address of uc_emu_start: inside the VIC page, never code.
constexpr uint64_t kNeverReached = 0xFFFFFFF0;
constexpr uint32_t kFlagsMask = 0xF0000000;  // N, Z, C, V in CPSR
// Unicorn maps memory in pages of this size.
constexpr size_t kPageSize = 4096;

constexpr int kBankRegs[] = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_R13, UC_ARM_REG_R14, UC_ARM_REG_R15, UC_ARM_REG_CPSR};

bool has_spsr(uint32_t mode) {
  return mode != static_cast<uint32_t>(Mode::kUser) && mode != static_cast<uint32_t>(Mode::kSystem);
}

bool in_region(uint32_t address, size_t length, uint32_t base, uint32_t size) {
  return address >= base && uint64_t(address) + length <= uint64_t(base) + size;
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
    case StopReason::kPosition:
      return "position";
  }
  return "?";
}

// ---- Set-up ---------------------------------------------------------------------------

Core::Core(sim::Board& board)
    : board_(board),
      uc_(UC_CPU_ARM_TI925T),
      idle_detector_([this](uint32_t address, uint32_t bytes, bool thumb) {
        return harmless_block(address, bytes, thumb);
      }) {
  flash_.reset(static_cast<uint8_t*>(std::aligned_alloc(kPageSize, kFlashSize)));
  ram_.reset(static_cast<uint8_t*>(std::aligned_alloc(kPageSize, kRamSize)));
  std::memset(flash_.get(), kErasedFlashByte, kFlashSize);
  std::memset(ram_.get(), 0, kRamSize);
  uc_.map_ptr(kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.get());
  uc_.map_ptr(kRamBase, kRamSize, UC_PROT_ALL, ram_.get());
  // The IAP entry: Thumb `svc #0xA1; bx lr`. The software interrupt from there is the
  // routine itself (hook_intr runs iap_handler_ and takes no exception), so no code hook
  // is needed: a second one would make unicorn walk its hooks at every hooked instruction.
  rom_page_.reset(static_cast<uint8_t*>(std::aligned_alloc(kPageSize, kPageSize)));
  std::memset(rom_page_.get(), 0, kPageSize);
  constexpr uint8_t kThumbSvcBxLr[] = {0xA1, 0xDF, 0x70, 0x47};
  std::memcpy(rom_page_.get() + (kIapEntry % kPageSize), kThumbSvcBxLr, sizeof kThumbSvcBxLr);
  constexpr uint8_t kArmBranchToSelf[] = {0xFE, 0xFF, 0xFF, 0xEA};
  std::memcpy(rom_page_.get() + (kBootBlockIdle % kPageSize), kArmBranchToSelf,
              sizeof kArmBranchToSelf);
  uc_.map_ptr(kIapEntry / kPageSize * kPageSize, kPageSize, UC_PROT_READ | UC_PROT_EXEC,
              rom_page_.get());
  // 0xE0000000 up to the end of the address space, the VIC page included.
  uc_.mmio_map(kPeripheralBase, 0x20000000ull, &Core::mmio_read, &Core::mmio_write, this);
  // Hooks for the engine's lifetime: unicorn removes them when it closes.
  uc_.hook_add(UC_HOOK_BLOCK, reinterpret_cast<void*>(&Core::hook_block), this, 1, 0);
  uc_.hook_add(UC_HOOK_INTR, reinterpret_cast<void*>(&Core::hook_intr), this, 1, 0);
  uc_.hook_add(UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT,
               reinterpret_cast<void*>(&Core::hook_unmapped), this, 1, 0);
  board_.watchdog.on_reset_request([this] {
    watchdog_reset_due_ = true;
    end_slice();
  });
  board_.bus.set_user_mode_probe(
      [this] { return (cpsr() & kModeMask) == static_cast<uint32_t>(Mode::kUser); });
  board_.vic.add_listener([this] {
    interrupt_line_ = board_.vic.irq_asserted() || board_.vic.fiq_asserted();
    if (in_slice_ && interrupt_line_ && interrupt_deliverable()) stop_slice(SliceStop::kInterrupt);
  });
  code_marks_.assign(kFlashSize / 2, kStateUnknown);
  reset();
}

Core::~Core() = default;

void Core::FreeDelete::operator()(uint8_t* p) const { std::free(p); }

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
  // A fresh board memory: flash erased around the image, RAM as zeros. Memory as the
  // constructor left it is so already (the common case of one load per run).
  if (!memory_untouched_) {
    std::memset(flash_.get(), kErasedFlashByte, kFlashSize);
    std::memset(ram_.get(), 0, kRamSize);
  }
  vector_base_ = kVectorBase;
  memory_untouched_ = false;
  for (const Segment& seg : image.segments())
    uc_.mem_write(seg.address, seg.bytes.data(), seg.bytes.size());
  uc_.retranslate({kFlashBase, kFlashBase + kFlashSize});
  loaded_flash_.assign(flash_.get(), flash_.get() + kFlashSize);
  image_ = std::move(image);
  build_code_marks();
  reset();
  return true;
}

bool Core::load_boot_loader(const ElfImage& boot, std::string& error) {
  for (const Segment& seg : boot.segments()) {
    const bool below_image = uint64_t(seg.address) + seg.bytes.size() <= kVectorBase;
    const bool in_ram = seg.address >= kRamBase;
    if (!below_image && !in_ram) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "boot loader segment at 0x%08X reaches into the image",
                    static_cast<unsigned>(seg.address));
      error = buf;
      return false;
    }
  }
  // Only flash is loaded: the boot loader's RAM is initialised by its own start-up.
  for (const Segment& seg : boot.segments())
    if (seg.address < kVectorBase) uc_.mem_write(seg.address, seg.bytes.data(), seg.bytes.size());
  uc_.retranslate({kFlashBase, kVectorBase});
  std::memcpy(loaded_flash_.data(), flash_.get(), kVectorBase);
  mark_code(boot);
  forget_code();
  vector_base_ = kFlashBase;
  reset();
  return true;
}

void Core::jump_at_next_boundary(uint32_t address, bool thumb) {
  pending_jump_ = std::make_pair(address, thumb);
  end_slice();
}

void Core::take_pending_jump() {
  if (!pending_jump_) return;
  const auto [address, thumb] = *pending_jump_;
  pending_jump_.reset();
  set_cpsr(thumb ? cpsr() | kThumbBit : cpsr() & ~kThumbBit);
  set_pc(address);
}

void Core::set_iap_handler(RomService handler) { iap_handler_ = std::move(handler); }

void Core::build_code_marks() {
  code_marks_.assign(kFlashSize / 2, kStateUnknown);
  mark_code(*image_);
  forget_code();
}

// Instruction set of every flash halfword from the mapping symbols, so the block hook
// need not read the CPSR. Code the symbols do not cover is looked up in the CPSR.
void Core::mark_code(const ElfImage& image) {
  const auto& m = image.mapping();
  for (size_t i = 0; i < m.size(); ++i) {
    if (m[i].second == ElfImage::Content::kData) continue;
    const uint32_t from = m[i].first;
    const uint32_t to = i + 1 < m.size() ? m[i + 1].first : from;
    const uint8_t state = m[i].second == ElfImage::Content::kThumb ? kStateThumb : kStateArm;
    for (uint32_t a = from; a < to && a < kFlashBase + kFlashSize; a += 2)
      code_marks_[(a - kFlashBase) / 2] = state;
  }
}

void Core::forget_code() {
  for (uint8_t& mark : code_marks_) mark &= kStateMask;
  loops_.clear();
  idle_detector_.forget_code();
  idle_detector_.disturb();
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
  write_raw(UC_ARM_REG_PC, vector_base_);
  idle_detector_.disturb();
  interrupt_line_ = board_.vic.irq_asserted() || board_.vic.fiq_asserted();
}

// ---- Registers ----------------------------------------------------------------------

uint32_t Core::read_raw(int uc_reg) const { return uc_.reg_read(uc_reg); }

void Core::write_raw(int uc_reg, uint32_t value) { uc_.reg_write(uc_reg, value); }

uint32_t Core::reg(unsigned n) const { return n < 16 ? read_raw(kBankRegs[n]) : 0; }

void Core::set_reg(unsigned n, uint32_t value) {
  if (n > 15) return;
  idle_detector_.disturb();
  if (n == 15) {
    // Unicorn takes the state from bit 0 of a PC write; keep the CPSR's.
    value = (value & ~1u) | (thumb() ? 1u : 0u);
  }
  write_raw(kBankRegs[n], value);
}

uint32_t Core::cpsr() const { return read_raw(UC_ARM_REG_CPSR); }

void Core::set_cpsr(uint32_t value) {
  idle_detector_.disturb();
  const uint32_t pc = reg(15);
  write_raw(UC_ARM_REG_CPSR, value);
  // Keep the PC where it was in the (possibly changed) state.
  write_raw(UC_ARM_REG_PC, (pc & ~1u) | ((value & kThumbBit) ? 1u : 0u));
}

uint32_t Core::spsr() const { return has_spsr(cpsr() & kModeMask) ? read_raw(UC_ARM_REG_SPSR) : 0; }

void Core::set_spsr(uint32_t value) {
  idle_detector_.disturb();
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
  idle_detector_.disturb();
  with_mode(m, [&] {
    const_cast<Core*>(this)->write_raw(UC_ARM_REG_SP, value);
    return 0;
  });
}
void Core::set_banked_lr(Mode m, uint32_t value) {
  idle_detector_.disturb();
  with_mode(m, [&] {
    const_cast<Core*>(this)->write_raw(UC_ARM_REG_LR, value);
    return 0;
  });
}
void Core::set_banked_spsr(Mode m, uint32_t value) {
  idle_detector_.disturb();
  if (!has_spsr(static_cast<uint32_t>(m))) return;
  with_mode(m, [&] {
    const_cast<Core*>(this)->write_raw(UC_ARM_REG_SPSR, value);
    return 0;
  });
}

// ---- Memory ------------------------------------------------------------------------

bool Core::read_memory(uint32_t address, void* out, size_t length) {
  auto* bytes = static_cast<uint8_t*>(out);
  if (in_region(address, length, kFlashBase, kFlashSize) ||
      in_region(address, length, kRamBase, kRamSize))
    return uc_.try_mem_read(address, bytes, length);
  idle_detector_.disturb();  // a peripheral read may take a byte from a device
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
  memory_untouched_ = false;
  idle_detector_.disturb();
  if (in_region(address, length, kFlashBase, kFlashSize)) {
    if (!uc_.try_mem_write(address, bytes, length)) return false;
    uc_.retranslate({address, uint64_t(address) + length});
    // The image's mapping symbols no longer tell the instruction set of this code (an
    // update written by IAP, say): the CPSR does.
    const size_t first = (address - kFlashBase) / 2, end = (address - kFlashBase + length + 1) / 2;
    std::fill(code_marks_.begin() + static_cast<std::ptrdiff_t>(first),
              code_marks_.begin() + static_cast<std::ptrdiff_t>(end), kStateUnknown);
    forget_code();
    if (flash_observer_) flash_observer_(address, length);
    return true;
  }
  if (in_region(address, length, kRamBase, kRamSize)) {
    // Unicorn does not drop translations of RAM it is told to write: code placed in RAM
    // by the debugger would otherwise run as it was before.
    if (!uc_.try_mem_write(address, bytes, length)) return false;
    uc_.retranslate({address, uint64_t(address) + length});
    return true;
  }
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
  write_raw(UC_ARM_REG_PC, vector_base_ + vector_offset(e));  // bit 0 clear: ARM state
  ++stats_.exceptions;
  idle_detector_.disturb();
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
    ++stats_.interrupts;
    board_.vic.count_entry(true);
    enter_exception(Exception::kFiq, resume + 4);
    return true;
  }
  if (board_.vic.irq_asserted() && !(c & kIrqMask)) {
    ++stats_.interrupts;
    board_.vic.count_entry(false);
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
  slice_.committed += slice_.block_count;
  slice_.exact_pc_valid = false;
  slice_.stop_at_next_insn = false;
  uint8_t* mark =
      address < kFlashBase + kFlashSize ? &code_marks_[(address - kFlashBase) / 2] : nullptr;
  uint8_t state = mark ? *mark & kStateMask : kStateUnknown;
  if (state == kStateUnknown) state = (cpsr() & kThumbBit) ? kStateThumb : kStateArm;
  slice_.block_address = address;
  slice_.block_thumb = state == kStateThumb;
  slice_.block_insn_size = slice_.block_thumb ? 2 : 4;
  slice_.block_count = size / slice_.block_insn_size;
  // New code is looked through once for what the ARM7TDMI-S lacks (code in RAM every
  // time: it may have changed).
  const uint8_t checked = slice_.block_thumb ? kCheckedThumb : kCheckedArm;
  if ((!mark || !(*mark & checked)) && !trap_free(address, size, mark, checked)) {
    stop_block(SliceStop::kTrap);
    return;
  }
  const bool fast = fast_paths_active();
  if (fast)
    idle_detector_.on_block(address, size, slice_.block_thumb, slice_.base + slice_.committed);
  SliceStop why = stop_before_block();
  // The clock reached the next device event: the devices act here, inside the slice, as
  // they would between two slices; the slice ends only for what needs the run loop.
  while (why == SliceStop::kBudget && !stepping_) {
    slice_.devices_acting = true;
    const bool go_on = devices_act_at_block();
    slice_.devices_acting = false;
    if (!go_on) break;
    why = stop_before_block();
  }
  if (why == SliceStop::kNone && fast) {
    if (fast_path(address))
      why = SliceStop::kIdle;
    else if (position_stop_.at && position_reached_in_block())
      why = SliceStop::kPosition;  // the passes left out end at or just before the position
  }
  if (why == SliceStop::kNone && event_due_in_block()) why = SliceStop::kEvent;
  if (why != SliceStop::kNone) stop_block(why);
}

bool Core::event_due_in_block() {
  // The next device event comes due after instruction `due` of this slice. When that
  // lies inside this block and the event may raise an interrupt the CPU takes, the run
  // stops at that very instruction (a code hook on the block, as for run_to), so that
  // the interrupt is taken where a single step would take it.
  const uint64_t due = slice_.synced + slice_.budget;
  if (stepping_ || due <= slice_.committed || due >= slice_.committed + slice_.block_count)
    return false;
  if (slice_.deadline == limit_ || event_stop_.hook) return false;  // no event: the time limit
  if (board_.bus.debug_read(sim::kVicBase + sim::Vic::VICIntEnable, 4).value_or(0) == 0)
    return false;
  if ((cpsr() & (kIrqMask | kFiqMask)) == (kIrqMask | kFiqMask)) return false;
  event_stop_.at = slice_.base + due;
  event_stop_.block = slice_.block_address;
  event_stop_.block_size = slice_.block_count * slice_.block_insn_size;
  event_stop_.block_found = true;
  return true;
}

void Core::hook_code_event(uc_struct*, uint64_t address, uint32_t, void* self_ptr) {
  Core* self = static_cast<Core*>(self_ptr);
  const Slice& s = self->slice_;
  const uint32_t at = static_cast<uint32_t>(address);
  if (!self->event_stop_.at || at < s.block_address) return;
  if (s.base + s.committed + (at - s.block_address) / s.block_insn_size != *self->event_stop_.at)
    return;
  self->slice_.stopped_at_insn = true;
  self->uc_.emu_stop();
}

void Core::stop_block(SliceStop why) {
  if (slice_.stop == SliceStop::kNone) slice_.stop = why;
  // A stop from the block hook ends the slice before this block runs, but unicorn then
  // reports a stale PC: remember where to resume.
  slice_.stopped_at_block = true;
  slice_.block_count = 0;
  uc_.emu_stop();
}

Core::SliceStop Core::stop_before_block() {
  if (slice_.stop_at_next_block || stop_requested_.load(std::memory_order_relaxed)) {
    slice_.stop_at_next_block = false;
    return slice_.stop == SliceStop::kNone ? SliceStop::kRequested : slice_.stop;
  }
  if (position_stop_.at && position_reached_in_block()) return SliceStop::kPosition;
  if (slice_.committed - slice_.synced >= slice_.budget) return SliceStop::kBudget;
  if (interrupt_line_ && interrupt_deliverable(cpsr())) return SliceStop::kInterrupt;
  return SliceStop::kNone;
}

bool Core::devices_act_at_block() {
  if (slice_.committed > slice_.synced) sync_clock_to(slice_.committed);
  if (board_.clock.now() >= limit_) return false;
  update_budget();
  return true;
}

bool Core::position_reached_in_block() {
  // Instructions before this block, and the position they bring the run to.
  const uint64_t at = stats_.interrupts + slice_.base + slice_.committed;
  if (at >= *position_stop_.at) return true;  // stop before the block
  if (*position_stop_.at - at >= slice_.block_count) return false;
  if (position_stop_.hook && position_stop_.block == slice_.block_address)
    return false;  // the hook stops
  // The position lies inside this block: stop before it, and the run loop puts a code
  // hook on it for the next slice.
  position_stop_.block = slice_.block_address;
  position_stop_.block_size = slice_.block_count * slice_.block_insn_size;
  position_stop_.block_found = true;
  return true;
}

uint64_t Core::block_position(uint32_t address) const {
  const uint64_t index = address >= slice_.block_address
                             ? (address - slice_.block_address) / slice_.block_insn_size
                             : 0;
  return stats_.interrupts + slice_.base + slice_.committed + index;
}

void Core::hook_code_insn(uc_struct*, uint64_t address, uint32_t, void* self_ptr) {
  Core* self = static_cast<Core*>(self_ptr);
  if (self->slice_.watch_hit) {
    // The instruction before this one made a watched access: stop before this one.
    self->slice_.watch_hit = false;
    self->slice_.stop_at_next_block = false;
    self->slice_.stopped_at_insn = true;
    self->uc_.emu_stop();
    return;
  }
  self->insn_position_ = self->block_position(static_cast<uint32_t>(address));
}

void Core::set_position_tracking(bool on) {
  tracking_ = on;
  update_insn_hook();
}

void Core::update_insn_hook() {
  const bool wanted = tracking_ || !watchpoints_.empty();
  if (wanted == static_cast<bool>(insn_hook_)) return;
  if (wanted)
    insn_hook_ = CodeHook(uc_, &Core::hook_code_insn, this, GuestRange::everywhere(),
                          {kFlashCode, kRamCode});
  else
    insn_hook_.reset();
}

void Core::hook_code_position(uc_struct*, uint64_t address, uint32_t, void* self_ptr) {
  Core* self = static_cast<Core*>(self_ptr);
  if (!self->position_stop_.at) return;
  if (self->block_position(static_cast<uint32_t>(address)) != *self->position_stop_.at) return;
  self->slice_.stop = SliceStop::kPosition;
  self->slice_.stopped_at_insn = true;
  self->uc_.emu_stop();
}

void Core::stop_slice(SliceStop why) {
  if (slice_.stop == SliceStop::kNone || why == SliceStop::kBreakpoint ||
      why == SliceStop::kWatchpoint)
    slice_.stop = why;
  if (slice_.in_mmio) {
    // On the first run of a block an interrupt is taken right after the accessing
    // instruction too, as on later runs, where the code hook stops before the next one:
    // the core finishes a single load or store itself (see finish_access).
    if (why == SliceStop::kInterrupt && !slice_.exact_pc_valid && access_finishable()) {
      slice_.finish_access = true;
      return;
    }
    // Stopping inside a peripheral access would make unicorn run the block again from
    // its start, repeating the access: stop at the next block boundary instead.
    slice_.stop_at_next_block = true;
    slice_.stop_at_next_insn = slice_.exact_pc_valid;  // code hooks run in this block
    return;
  }
  if (slice_.devices_acting) {
    // An event run from the block hook: the hook itself stops before this block.
    slice_.stop_at_next_block = true;
    return;
  }
  uc_.emu_stop();
}

void Core::take_watchdog_reset() {
  watchdog_reset_due_ = false;
  if (watchdog_reset_) {
    watchdog_reset_();
  } else {
    board_.reset();
    reset();
  }
  board_.watchdog.note_timeout_reset();
}

void Core::end_slice() {
  if (in_slice_) stop_slice(SliceStop::kBoundary);
}

void Core::hook_intr(uc_struct*, uint32_t intno, void* self_ptr) {
  Core* self = static_cast<Core*>(self_ptr);
  const uint32_t pc = self->reg(15) & ~1u;
  switch (intno) {
    case 2:  // EXCP_SWI: PC holds the address after the SWI, as LR_svc must.
      if (pc == kIapEntry + 2 && self->thumb()) {
        if (self->iap_handler_) self->iap_handler_(*self);  // the chip's routine, then bx lr
        break;
      }
      self->enter_exception(Exception::kSoftwareInterrupt, pc);
      break;
    case 7:  // EXCP_BKPT: a debugger's breakpoint instruction.
      self->stop_address_ = pc;
      self->slice_.pending_bkpt = true;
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
  if (a == self->slice_.resume_skip_breakpoint) {
    self->slice_.resume_skip_breakpoint = 0xFFFFFFFF;
    return;
  }
  if (!self->breakpoints_.count(a)) return;
  self->stop_address_ = a;
  self->stop_slice(SliceStop::kBreakpoint);
}

void Core::hook_watch(uc_struct*, int type, uint64_t address, int size, int64_t, void* self_ptr) {
  Core* self = static_cast<Core*>(self_ptr);
  // The hooks cover each watched range and the three bytes before it (see
  // add_watchpoint): here the access counts when any of its bytes is watched.
  const uint32_t first = static_cast<uint32_t>(address);
  const uint64_t end = uint64_t{first} + static_cast<uint32_t>(size);
  const bool write = type == UC_MEM_WRITE;
  for (const Watch& w : self->watchpoints_) {
    const bool kind = w.kind == WatchKind::kAccess || (w.kind == WatchKind::kWrite) == write;
    const uint64_t w_end = uint64_t{w.address} + (w.length ? w.length : 1);
    if (!kind || first >= w_end || w.address >= end) continue;
    if (self->slice_.watch_hit) return;  // the instruction's first watched access counts
    self->stop_address_ = std::max(first, w.address);  // the first watched byte it touches
    self->watch_position_ = self->insn_position_;
    // Stopping inside the access would leave the PC at the start of the block, and
    // resuming would run the block (and the access) again: the instruction finishes and
    // the per-instruction hook stops before the next one (or the block hook, when the
    // next one starts a block).
    self->slice_.stop = SliceStop::kWatchpoint;
    self->slice_.stop_at_next_block = true;
    self->slice_.watch_hit = true;
    return;
  }
}

void Core::hook_code_trace(uc_struct*, uint64_t address, uint32_t, void* self_ptr) {
  Core* self = static_cast<Core*>(self_ptr);
  self->slice_.exact_pc = static_cast<uint32_t>(address);
  self->slice_.exact_pc_valid = true;
  if (self->slice_.stop_at_next_insn) {
    // A stop asked for by the previous instruction's peripheral access (an interrupt
    // raised, say) takes effect before this one.
    self->slice_.stop_at_next_insn = false;
    self->slice_.stop_at_next_block = false;
    self->slice_.stopped_at_insn = true;
    self->uc_.emu_stop();
  }
}

void Core::learn_peripheral_blocks() {
  // Unicorn keeps the PC exact only at block starts. Code that touches a peripheral gets
  // a code hook, so that later runs of it report the accessing instruction itself. One
  // hook spans all such code: unicorn walks every code hook for every hooked
  // instruction, so one wide hook costs less than one per block.
  uint32_t lo = learned_lo_, hi = learned_hi_;
  for (const auto& [start, size] : blocks_to_learn_) {
    if (!learned_blocks_.insert(start).second) continue;
    lo = std::min(lo, start);
    hi = std::max(hi, start + size);
  }
  blocks_to_learn_.clear();
  cover_learned(lo, hi);
}

void Core::cover_learned(uint32_t lo, uint32_t hi) {
  if (lo == learned_lo_ && hi == learned_hi_) return;
  learned_hook_.reset();
  learned_lo_ = lo;
  learned_hi_ = hi;
  if (lo < hi) learned_hook_ = CodeHook(uc_, &Core::hook_code_trace, this, {lo, hi});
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

void Core::sync_clock_to_access(uint32_t address, unsigned size, bool write) {
  if (slice_.exact_pc_valid) {
    mmio_pc_ = slice_.exact_pc;
  } else {
    // First run of this block: the instruction is found from the registers (its start
    // stands in when it cannot be).
    mmio_pc_ = in_slice_ ? accessing_instruction(address, size, write) : slice_.block_address;
    if (in_slice_ && slice_.block_count > 0 && !learned_blocks_.count(slice_.block_address)) {
      blocks_to_learn_.emplace_back(slice_.block_address,
                                    slice_.block_count * slice_.block_insn_size);
      stop_slice(SliceStop::kLearn);  // the hook takes effect in the next slice
    }
  }
  if (!in_slice_) return;
  // Instructions of this block up to and including the accessing one.
  uint64_t in_block = slice_.block_count;
  if (mmio_pc_ >= slice_.block_address &&
      mmio_pc_ < slice_.block_address + slice_.block_count * slice_.block_insn_size)
    in_block = (mmio_pc_ - slice_.block_address) / slice_.block_insn_size + 1;
  const uint64_t executed = slice_.committed + in_block;
  if (executed > slice_.synced) sync_clock_to(executed);
  update_budget();
}

uint32_t Core::accessing_instruction(uint32_t address, unsigned size, bool write) {
  const uint32_t bytes = slice_.block_count * slice_.block_insn_size;
  if (bytes == 0) return slice_.block_address;
  // The registers as the access finds them: unicorn brings them up to date before every
  // load and store, all but the PC (the instruction's own writeback comes after it).
  IdleDetector::Registers regs = registers();
  uint8_t code[256 * 4 + 2] = {};
  const uint32_t read = std::min<uint32_t>(bytes + 2, sizeof code);
  if (!uc_.try_mem_read(slice_.block_address, code, read) &&
      !uc_.try_mem_read(slice_.block_address, code, bytes))
    return slice_.block_address;
  // Instructions of this block before the last one found made their accesses.
  if (slice_.access_block != slice_.committed) {
    slice_.access_block = slice_.committed;
    slice_.access_from = 0;
  }
  slice_.access_found = false;
  const uint32_t step = slice_.block_insn_size;
  for (uint32_t i = slice_.access_from; i < slice_.block_count; ++i) {
    const uint32_t at = i * step;
    uint32_t word = 0;
    std::memcpy(&word, code + at, step);
    MemoryRange r;
    const uint32_t pc = slice_.block_address + at;
    if (!memory_range(pc, word, slice_.block_thumb, regs.data(), regs[16], r)) continue;
    if (!(write ? r.stores : r.loads) || !condition_holds(r.cond, regs[16])) continue;
    if (address < r.first || uint64_t{address} + size > uint64_t{r.first} + r.length) continue;
    slice_.access_from = r.several ? i : i + 1;
    slice_.access = r;
    slice_.access_pc = pc;
    slice_.access_found = true;
    return pc;
  }
  return slice_.block_address;
}

void Core::sync_clock_to(uint64_t executed) {
  const auto next = board_.clock.next_event_time();
  board_.clock.advance_cycles(executed - slice_.synced);
  slice_.synced = executed;
  if (next && *next <= board_.clock.now()) {
    // A device event may have changed what a polling loop reads, at any of its reads,
    // and the clock rate the deadline was computed with.
    idle_detector_.disturb();
    slice_.deadline_known = false;
  }
}

void Core::update_budget() {
  sim::Picos deadline = limit_;
  if (auto next = board_.clock.next_event_time(); next && *next < deadline) deadline = *next;
  // The cycle of the deadline changes only with the deadline or the clock rate: the
  // division that finds it is done again only then, not at every peripheral access.
  const uint64_t now = board_.clock.cycles();
  if (!slice_.deadline_known || deadline != slice_.deadline) {
    const uint64_t until = board_.clock.cycles_until(deadline);
    slice_.deadline = deadline;
    slice_.deadline_cycle = now + until;
    slice_.deadline_known = until > 0;
  }
  slice_.budget =
      std::max<uint64_t>(1, slice_.deadline_cycle > now ? slice_.deadline_cycle - now : 0);
  // slice_.budget counts from slice_.synced; on_block compares slice_.committed - slice_.synced
  // against it.
}

uint32_t Core::on_mmio_read(uint32_t address, unsigned size) {
  slice_.in_mmio = true;
  sync_clock_to_access(address, size, false);
  const uint32_t value = board_.bus.read(address, size);
  if (!mmio_observers_.empty()) {
    const MmioEvent ev{board_.clock.now(), mmio_pc_, address, value, size, false};
    for (auto& o : mmio_observers_) o(ev);
  }
  if (fast_paths_active()) {
    // Only reads whose instruction is known take part in a pass.
    const IdleDetector::Read read{mmio_pc_,
                                  address,
                                  value,
                                  static_cast<uint8_t>(size),
                                  slice_.base + slice_.synced,
                                  board_.bus.fault_count(),
                                  board_.bus.read_changes(address)};
    // A register that moves with time alone (a timer's count) makes no fixed point.
    if (!slice_.exact_pc_valid || board_.bus.changes_with_time(address))
      idle_detector_.disturb();
    else if (idle_detector_.on_read(read) || idle_detector_.wants_state())
      idle_detector_.offer_state(registers());
  }
  if (slice_.finish_access) finish_access(value);
  slice_.in_mmio = false;
  return value;
}

void Core::on_mmio_write(uint32_t address, uint32_t value, unsigned size) {
  slice_.in_mmio = true;
  sync_clock_to_access(address, size, true);
  board_.bus.write(address, value, size);
  idle_detector_.disturb();
  slice_.deadline_known = false;  // the write may change the clock rate
  if (!mmio_observers_.empty()) {
    const MmioEvent ev{board_.clock.now(), mmio_pc_, address, value, size, true};
    for (auto& o : mmio_observers_) o(ev);
  }
  if (in_slice_) update_budget();
  if (slice_.finish_access) finish_access(0);
  slice_.in_mmio = false;
}

bool Core::access_finishable() const {
  const MemoryRange& r = slice_.access;
  return slice_.access_found && !r.several && r.loaded != 15 && r.written_back != 15 &&
         (r.loaded < 0 || r.loaded != r.written_back);
}

void Core::finish_access(uint32_t value) {
  // Unicorn stopped in an access runs nothing of the instruction after it (neither the
  // loaded register nor the writeback) and reports the block's start as the PC: the
  // core does the rest of the instruction when the slice ends.
  slice_.finish_access = false;
  const MemoryRange& r = slice_.access;
  Slice::Finish& f = slice_.finished;
  f = Slice::Finish{};
  f.valid = true;
  f.next_pc = slice_.access_pc + r.size;
  f.loaded = r.loaded;
  if (r.loaded >= 0) {
    const unsigned shift = 32 - 8 * r.length;
    f.value = r.length == 4 ? value
              : r.sign_extends
                  ? static_cast<uint32_t>(static_cast<int32_t>(value << shift) >> shift)
                  : value & ((1u << 8 * r.length) - 1);
  }
  f.written_back = r.written_back;
  f.writeback_value = r.writeback_value;
  uc_.emu_stop();
}

// ---- Fast paths -------------------------------------------------------------------

bool Core::fast_path(uint32_t address) {
  if (const unsigned period = idle_detector_.period_at(slice_.base + slice_.committed))
    return skip_polling(period);
  const Loop* loop = loop_at(address, slice_.block_thumb);
  return loop && skip_loop(*loop);
}

uint64_t Core::passes_within_slice(uint64_t period) const {
  // The slice ends at the first block that starts at or after this count.
  const uint64_t end = slice_.synced + slice_.budget;
  if (slice_.committed + period >= end) return 0;
  uint64_t passes = (end - 1 - slice_.committed) / period;
  if (position_stop_.at) {
    // run_to(): the passes end at the position at the latest, where the next block
    // boundary stops the run.
    const uint64_t at = stats_.interrupts + slice_.base + slice_.committed;
    passes = at >= *position_stop_.at ? 0 : std::min(passes, (*position_stop_.at - at) / period);
  }
  return passes;
}

bool Core::waits_for_input() const { return wait_for_input_ && !board_.clock.next_event_time(); }

bool Core::breakpoint_among(const std::vector<uint32_t>& addresses) const {
  if (breakpoints_.empty()) return false;
  return std::any_of(addresses.begin(), addresses.end(),
                     [this](uint32_t a) { return breakpoints_.count(a) != 0; });
}

bool Core::watched(uint32_t address, uint32_t length) const {
  return std::any_of(watchpoints_.begin(), watchpoints_.end(), [&](const Watch& w) {
    const uint64_t end = uint64_t(w.address) + (w.length ? w.length : 1);
    return address < end && w.address < uint64_t(address) + length;
  });
}

bool Core::harmless_block(uint32_t address, uint32_t bytes, bool thumb) {
  // Code outside flash may change under the loop.
  if (!in_region(address, bytes, kFlashBase, kFlashSize)) return false;
  std::vector<uint8_t> code(bytes + 2, 0);
  const size_t length = in_region(address, bytes + 2, kFlashBase, kFlashSize) ? bytes + 2 : bytes;
  uc_.mem_read(address, code.data(), length);
  for (uint32_t at = 0; at < bytes;) {
    const auto half = [&](uint32_t i) {
      return static_cast<uint16_t>(code[i] | (code[i + 1] << 8));
    };
    const Insn insn =
        thumb ? decode_thumb(address + at, half(at), half(at + 2))
              : decode_arm(address + at, static_cast<uint32_t>(half(at) | (half(at + 2) << 16)));
    if (insn.changes_more_than_registers) return false;
    at += insn.size;
  }
  return true;
}

IdleDetector::Registers Core::registers() const {
  IdleDetector::Registers regs{};
  uc_.reg_read_batch(kBankRegs, regs.data(), static_cast<int>(regs.size()));
  return regs;
}

bool Core::skip_polling(unsigned period) {
  // A breakpoint in the loop must be hit; a read watchpoint may cover what it reads.
  for (const auto& [start, bytes] : idle_detector_.pass_blocks()) {
    const auto it = breakpoints_.lower_bound(start);
    if (it != breakpoints_.end() && it->first < start + bytes) return false;
  }
  if (std::any_of(watchpoints_.begin(), watchpoints_.end(),
                  [](const Watch& w) { return w.kind != WatchKind::kWrite; }))
    return false;
  if (waits_for_input()) {
    idle_ = true;
    return true;
  }
  const uint64_t passes = passes_within_slice(period);
  if (passes == 0) return false;
  if (!mmio_observers_.empty()) {
    // The reads left out, each at its own time, as the observers would have seen them.
    idle_detector_.for_each_skipped_read(
        slice_.base + slice_.committed, passes, [this](const IdleDetector::Read& r) {
          const uint64_t executed = r.at - slice_.base;
          board_.clock.advance_cycles(executed - slice_.synced);
          slice_.synced = executed;
          const MmioEvent ev{board_.clock.now(), r.pc, r.address, r.value, r.size, false};
          for (auto& o : mmio_observers_) o(ev);
        });
    update_budget();
  }
  idle_detector_.skipped(passes);
  slice_.committed += passes * period;
  ++stats_.poll_skips;
  stats_.skipped_instructions += passes * period;
  return false;
}

bool Core::skip_loop(const Loop& loop) {
  if (breakpoint_among(loop.addresses)) return false;
  const IdleDetector::Registers regs = registers();
  LoopState state;
  std::copy(regs.begin(), regs.begin() + 16, state.r);
  state.nzcv = regs[16] & kFlagsMask;
  uint32_t address = 0;
  if (loop.uses_memory) {
    address = memory_address(loop, state);
    const bool in_ram = in_region(address, 4, kRamBase, kRamSize);
    const bool constant = !loop.writes_memory && in_region(address, 4, kFlashBase, kFlashSize);
    if (address % 4 != 0 || !(in_ram || constant) || watched(address, 4)) return false;
    uc_.mem_read(address, &state.memory, 4);
  }
  if (!loop.counted && waits_for_input() && passes_before_exit(loop, state, 1) > 0) {
    idle_ = true;
    return true;
  }
  const uint64_t passes = passes_before_exit(loop, state, passes_within_slice(loop.instructions));
  if (passes == 0) return false;
  const LoopState after = after_passes(loop, state, passes);
  for (unsigned r = 0; r < 15; ++r)
    if (after.r[r] != state.r[r]) write_raw(kBankRegs[r], after.r[r]);
  if (after.nzcv != state.nzcv) write_raw(UC_ARM_REG_CPSR, (regs[16] & ~kFlagsMask) | after.nzcv);
  if (loop.writes_memory && after.memory != state.memory) uc_.mem_write(address, &after.memory, 4);
  slice_.committed += passes * loop.instructions;
  ++stats_.loop_skips;
  stats_.skipped_instructions += passes * loop.instructions;
  idle_detector_.disturb();
  return false;
}

const Loop* Core::loop_at(uint32_t address, bool thumb) {
  // Only code in flash: what runs from RAM may change under the loop.
  if (address >= kFlashBase + kFlashSize) return nullptr;
  uint8_t& mark = code_marks_[(address - kFlashBase) / 2];
  const uint8_t seen = thumb ? kLoopSeenThumb : kLoopSeenArm;
  const uint8_t found = thumb ? kLoopThumb : kLoopArm;
  const uint32_t key = address | (thumb ? 1u : 0u);
  if (!(mark & seen)) {
    mark |= seen;
    const auto loop = recognise_loop(
        address, thumb, [this](uint32_t a, unsigned size) -> std::optional<uint32_t> {
          uint32_t v = 0;
          if (!in_region(a, size, kFlashBase, kFlashSize) || !uc_.try_mem_read(a, &v, size))
            return std::nullopt;
          return v;
        });
    if (loop) {
      mark |= found;
      loops_[key] = *loop;
    }
  }
  if (!(mark & found)) return nullptr;
  return &loops_.at(key);
}

// ---- Run loop ------------------------------------------------------------------------

bool Core::run_slice(uint64_t count) {
  // Between slices, events ran and the front end may have changed the devices.
  idle_detector_.disturb();
  memory_untouched_ = false;
  slice_ = Slice{};
  slice_.base = stats_.instructions;
  update_budget();
  const uint32_t start = (reg(15) & ~1u) | (thumb() ? 1u : 0u);
  // A step runs the instruction at the PC, and a run goes on past the breakpoint it
  // stopped at; a slice that ended before a breakpoint's block for another reason (a
  // position, the budget) has yet to meet it.
  if ((stepping_ || resume_past_breakpoint_ == position()) && breakpoints_.count(start & ~1u))
    slice_.resume_skip_breakpoint = start & ~1u;
  in_slice_ = true;
  const int err = uc_.emu_start(start, kNeverReached, count);
  in_slice_ = false;
  slice_.exact_pc_valid = false;
  slice_.resume_skip_breakpoint = 0xFFFFFFFF;
  finish_slice(err);
  if (resume_past_breakpoint_ != position()) resume_past_breakpoint_.reset();
  if (!blocks_to_learn_.empty()) learn_peripheral_blocks();
  if (!traps_to_set_.empty()) set_traps();
  return err == UC_ERR_OK || slice_.stop != SliceStop::kNone || fault_message_.empty();
}

void Core::finish_slice(int uc_error) {
  if (const Slice::Finish& f = slice_.finished; f.valid && uc_error == UC_ERR_OK) {
    if (f.unaligned_store) finish_unaligned_store();
    if (f.written_back >= 0) write_raw(kBankRegs[f.written_back], f.writeback_value);
    if (f.loaded >= 0) write_raw(kBankRegs[f.loaded], f.value);
    write_raw(UC_ARM_REG_PC, f.next_pc | (slice_.block_thumb ? 1u : 0u));
    slice_.stopped_at_insn = true;
  }
  if (slice_.stopped_at_block && uc_error == UC_ERR_OK)
    write_raw(UC_ARM_REG_PC, slice_.block_address | (slice_.block_thumb ? 1u : 0u));
  slice_.stopped_at_block = false;
  const uint32_t pc = reg(15) & ~1u;
  const bool pc_in_block = slice_.block_count > 0 && pc >= slice_.block_address &&
                           pc < slice_.block_address + slice_.block_count * slice_.block_insn_size;
  uint64_t executed = slice_.committed + slice_.block_count;
  // A stop before an instruction (breakpoint, fault, budget at a block's start) leaves
  // the PC inside the current block: only the instructions before it ran.
  const bool stopped_before =
      uc_error != UC_ERR_OK || slice_.stopped_at_insn || slice_.stop == SliceStop::kBreakpoint ||
      slice_.stop == SliceStop::kBudget || slice_.stop == SliceStop::kInterrupt ||
      slice_.stop == SliceStop::kPosition;
  if (stopped_before && pc_in_block)
    executed = slice_.committed + (pc - slice_.block_address) / slice_.block_insn_size;
  ended_inside_block_ = slice_.stopped_at_insn && pc_in_block && pc != slice_.block_address;
  // One instruction, whatever the block around it; a Thumb BL pair counts as two, as in
  // a block, so that a step and a run come to the same position.
  if (executed > slice_.synced) board_.clock.advance_cycles(executed - slice_.synced);
  stats_.instructions = slice_.base + std::max(executed, slice_.synced);

  switch (uc_error) {
    case UC_ERR_OK:
      if (slice_.trapped) take_trap();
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
      std::snprintf(buf, sizeof buf, "emulator error at 0x%08X: %s", pc, uc_reason(uc_error));
      fault_message_ = buf;
      break;
    }
  }
}

StopReason Core::stopped(StopReason why) {
  for (auto& o : stop_observers_) o(why);
  return why;
}

StopReason Core::run(sim::Picos until) {
  position_stop_ = PositionStop{};
  return stopped(run_slices(until));
}

StopReason Core::run_to(uint64_t position, sim::Picos until) {
  position_stop_ = PositionStop{};
  position_stop_.at = position;
  const StopReason r = run_slices(until);
  position_stop_ = PositionStop{};  // and the code hook goes
  return stopped(r);
}

StopReason Core::step() { return stopped(step_one()); }

StopReason Core::run_slices(sim::Picos until) {
  limit_ = until;
  step_hook_.reset();
  event_stop_ = PositionStop{};  // found again by the block hook where it applies
  fault_message_.clear();
  const auto reached = [this] { return position_stop_.at && position() >= *position_stop_.at; };
  for (;;) {
    if (stop_requested_.exchange(false)) return StopReason::kStopRequested;
    if (slice_boundary_) slice_boundary_();
    take_pending_jump();
    if (watchdog_reset_due_) take_watchdog_reset();
    if (reached()) return StopReason::kPosition;
    // The run ends at the time limit only at a block boundary, as a slice that runs into
    // it does: a slice ended inside a block (end_slice from an event at an access) first
    // finishes that block, so where the front end ends slices does not move the end.
    const bool entered = deliver_interrupts();
    if (reached()) return StopReason::kPosition;
    if (board_.clock.now() >= until && (entered || !ended_inside_block_))
      return StopReason::kTimeLimit;
    if (position_stop_.block_found) {
      // The position is inside the block the run stopped before: a code hook on that
      // block (translated again to call it) stops the run at the very instruction.
      position_stop_.block_found = false;
      position_stop_.hook.reset();
      position_stop_.hook = CodeHook(
          uc_, &Core::hook_code_position, this,
          {position_stop_.block, uint64_t(position_stop_.block) + position_stop_.block_size});
    }
    if (event_stop_.block_found) {
      event_stop_.block_found = false;
      event_stop_.hook =
          CodeHook(uc_, &Core::hook_code_event, this,
                   {event_stop_.block, uint64_t(event_stop_.block) + event_stop_.block_size});
    }
    idle_ = false;
    run_slice(0);
    if (event_stop_.hook) event_stop_ = PositionStop{};  // reached, or the run went elsewhere
    if (!fault_message_.empty()) return StopReason::kFault;
    if (slice_.pending_bkpt) return StopReason::kBreakpoint;
    if (idle_) return StopReason::kIdle;
    switch (slice_.stop) {
      case SliceStop::kBreakpoint:
        resume_past_breakpoint_ = position();
        return StopReason::kBreakpoint;
      case SliceStop::kWatchpoint:
        return StopReason::kWatchpoint;
      case SliceStop::kPosition:
        if (reached()) return StopReason::kPosition;
        break;
      default:
        break;
    }
  }
}

StopReason Core::step_one() {
  fault_message_.clear();
  take_pending_jump();
  if (watchdog_reset_due_) take_watchdog_reset();
  if (deliver_interrupts()) return StopReason::kStepped;
  limit_ = ~sim::Picos{0};
  // A step runs as a run does, up to the next instruction the core starts, wherever
  // that is (a callee, an exception vector): the step hook stops there. It stays for
  // the steps that follow and goes with the next run, so that a series of steps
  // translates the code once.
  if (!step_hook_)
    step_hook_ = CodeHook(uc_, &Core::hook_code_step, this, GuestRange::everywhere(),
                          {kFlashCode, kRamCode});
  stepping_ = true;
  step_from_ = reg(15) & ~1u;
  // A block stopped before it starts, for its traps to be set, runs again.
  do run_slice(0);
  while (slice_.stop == SliceStop::kTrap && fault_message_.empty());
  stepping_ = false;
  if (!fault_message_.empty()) return StopReason::kFault;
  if (slice_.pending_bkpt) return StopReason::kBreakpoint;
  if (slice_.stop == SliceStop::kWatchpoint) return StopReason::kWatchpoint;
  return StopReason::kStepped;
}

void Core::hook_code_step(uc_struct*, uint64_t, uint32_t, void* self_ptr) {
  Core* self = static_cast<Core*>(self_ptr);
  if (!self->stepping_) return;
  if (!self->slice_.step_started) {
    self->slice_.step_started = true;  // the instruction the step executes
    return;
  }
  self->slice_.stop_at_next_block = false;
  self->slice_.stopped_at_insn = true;
  self->uc_.emu_stop();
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
  breakpoints_[address] = CodeHook(uc_, &Core::hook_code_break, this, {address, address + 1u},
                                   {{address, uint64_t(address) + 4}});
}

void Core::remove_breakpoint(uint32_t address) { breakpoints_.erase(address & ~1u); }

void Core::add_watchpoint(uint32_t address, uint32_t length, WatchKind kind) {
  int type = 0;
  if (kind == WatchKind::kWrite || kind == WatchKind::kAccess) type |= UC_HOOK_MEM_WRITE;
  if (kind == WatchKind::kRead || kind == WatchKind::kAccess) type |= UC_HOOK_MEM_READ;
  // Unicorn calls a memory hook for an access that starts in its range. An access of up
  // to 4 bytes (LDM and STM access word by word) that starts up to 3 bytes before the
  // range can reach into it: the hook covers those too, and hook_watch decides.
  const uint64_t begin = address >= kMaxAccess - 1 ? address - (kMaxAccess - 1) : 0;
  watchpoints_.push_back(Watch{address, length, kind,
                               Hook(uc_, type, reinterpret_cast<void*>(&Core::hook_watch), this,
                                    begin, uint64_t(address) + (length ? length : 1) - 1)});
  // Unicorn decides when it translates code whether its loads and stores call memory
  // hooks: the code is translated again.
  uc_.retranslate(kFlashCode);
  uc_.retranslate(kRamCode);
  update_insn_hook();
}

void Core::remove_watchpoint(uint32_t address, uint32_t length, WatchKind kind) {
  const auto it = std::find_if(watchpoints_.begin(), watchpoints_.end(), [&](const Watch& w) {
    return w.address == address && w.length == length && w.kind == kind;
  });
  if (it == watchpoints_.end()) return;
  watchpoints_.erase(it);
  update_insn_hook();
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
