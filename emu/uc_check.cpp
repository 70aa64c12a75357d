/*
 * Wraps unicorn's C API in objects that own what they open. Most calls hand their result to
 * uc_check, which prints and aborts, while the try_ pair and emu_start pass the outcome to the
 * caller. A Hook keeps a pointer to its Unicorn and the handle it got; a CodeHook adds the ranges
 * whose translations it drops on adding and on removal. So the Unicorn must outlive its hooks.
 */
#include "emu/uc_check.h"

#include <unicorn/unicorn.h>

#include <cstdio>
#include <cstdlib>

namespace emu {

const char* uc_reason(int result) { return uc_strerror(static_cast<uc_err>(result)); }

void uc_check(int result, const char* call) {
  if (result == UC_ERR_OK) return;
  std::fprintf(stderr, "emu: %s failed: %s\n", call, uc_reason(result));
  std::abort();
}

// ---- Unicorn -------------------------------------------------------------------------

Unicorn::Unicorn(int cpu_model) {
  uc_check(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_), "uc_open");
  // Unicorn accepts the model only before the engine is initialised, so this directly follows the
  // open.
  uc_check(uc_ctl_set_cpu_model(uc_, cpu_model), "uc_ctl_set_cpu_model");
}

Unicorn::~Unicorn() { uc_check(uc_close(uc_), "uc_close"); }

// The guest works directly on `memory`, so the caller must keep it alive while it is mapped.
void Unicorn::map_ptr(uint64_t address, size_t size, uint32_t perms, void* memory) {
  uc_check(uc_mem_map_ptr(uc_, address, size, perms, memory), "uc_mem_map_ptr");
}

void Unicorn::mmio_map(uint64_t address, uint64_t size, MmioReadCallback read,
                       MmioWriteCallback write, void* user) {
  uc_check(uc_mmio_map(uc_, address, size, read, user, write, user), "uc_mmio_map");
}

uint32_t Unicorn::reg_read(int reg) const {
  uint32_t v = 0;
  uc_check(uc_reg_read(uc_, reg, &v), "uc_reg_read");
  return v;
}

void Unicorn::reg_write(int reg, uint32_t value) {
  uc_check(uc_reg_write(uc_, reg, &value), "uc_reg_write");
}

void Unicorn::reg_read_batch(const int* regs, uint32_t* values, int count) const {
  constexpr int kMost = 32;  // the core reads at most the 17 registers of a mode
  void* out[kMost];
  const int n = count < kMost ? count : kMost;
  // Unicorn takes one pointer per register, so values[i] receives regs[i].
  for (int i = 0; i < n; ++i) out[i] = &values[i];
  uc_check(uc_reg_read_batch(uc_, const_cast<int*>(regs), out, n), "uc_reg_read_batch");
}

void Unicorn::mem_read(uint64_t address, void* out, size_t length) const {
  uc_check(uc_mem_read(uc_, address, out, length), "uc_mem_read");
}

void Unicorn::mem_write(uint64_t address, const void* data, size_t length) {
  uc_check(uc_mem_write(uc_, address, data, length), "uc_mem_write");
}

bool Unicorn::try_mem_read(uint64_t address, void* out, size_t length) const {
  return uc_mem_read(uc_, address, out, length) == UC_ERR_OK;
}

bool Unicorn::try_mem_write(uint64_t address, const void* data, size_t length) {
  return uc_mem_write(uc_, address, data, length) == UC_ERR_OK;
}

size_t Unicorn::hook_add(int type, void* callback, void* user, uint64_t begin, uint64_t end) {
  uc_hook h = 0;
  uc_check(uc_hook_add(uc_, &h, type, callback, user, begin, end), "uc_hook_add");
  return h;
}

void Unicorn::hook_del(size_t handle) { uc_check(uc_hook_del(uc_, handle), "uc_hook_del"); }

void Unicorn::retranslate(GuestRange range) {
  // An empty range drops nothing, and everywhere(), being {1, 1}, counts as empty here.
  if (range.begin >= range.end) return;
  uc_check(uc_ctl_remove_cache(uc_, range.begin, range.end), "uc_ctl_remove_cache");
}

int Unicorn::emu_start(uint64_t begin, uint64_t until, uint64_t count) {
  // The 0 is the timeout: no time limit.
  return uc_emu_start(uc_, begin, until, 0, count);
}

void Unicorn::emu_stop() { uc_check(uc_emu_stop(uc_), "uc_emu_stop"); }

// ---- Hooks ---------------------------------------------------------------------------

Hook& Hook::operator=(Hook&& other) noexcept {
  if (this != &other) {
    // The hook held so far is removed first, or its handle would be lost; emptying `other` then
    // keeps its destructor from deleting the moved hook.
    reset();
    uc_ = std::exchange(other.uc_, nullptr);
    handle_ = std::exchange(other.handle_, 0);
  }
  return *this;
}

void Hook::reset() {
  if (!uc_) return;
  uc_->hook_del(handle_);
  uc_ = nullptr;
  handle_ = 0;
}

// Unicorn's end address is inclusive: [0x100, 0x200) is passed as 0x100 to 0x1FF, and everywhere()
// as 1 to 0, which covers every address.
CodeHook::CodeHook(Unicorn& uc, CodeCallback callback, void* user, GuestRange hooked,
                   std::initializer_list<GuestRange> translated)
    : hook_(uc, UC_HOOK_CODE, reinterpret_cast<void*>(callback), user, hooked.begin,
            hooked.end - 1),
      uc_(&uc),
      translated_(translated) {
  retranslate();
}

CodeHook& CodeHook::operator=(CodeHook&& other) noexcept {
  if (this != &other) {
    // Must precede the moves: it needs the old uc_ and translated_ to drop code compiled with the
    // old hook.
    reset();
    hook_ = std::move(other.hook_);
    uc_ = std::exchange(other.uc_, nullptr);
    translated_ = std::move(other.translated_);
  }
  return *this;
}

void CodeHook::reset() {
  // A moved-from object has an empty hook_ and stops here, before uc_ is used.
  if (!hook_) return;
  hook_.reset();
  // Reads uc_ and translated_, so both are cleared only afterwards.
  retranslate();
  uc_ = nullptr;
  translated_.clear();
}

void CodeHook::retranslate() {
  for (const GuestRange& r : translated_) uc_->retranslate(r);
}

}  // namespace emu
