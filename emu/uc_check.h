// The one place the core calls libunicorn. Calls that cannot fail while the core is used
// as intended (a hook on a valid range, a register the ARM model has, memory the core
// mapped itself) are checked here: a failure is a fault of the core, not of the image,
// and the program stops with the call's name and unicorn's reason. Calls whose failure
// is an answer (a debugger's read of unmapped memory, a run that ends in a fault) return
// it to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

struct uc_struct;  // unicorn's engine (uc_engine)

namespace emu {

// Aborts with "emu: CALL failed: REASON" unless `result` (a uc_err) is UC_ERR_OK.
void uc_check(int result, const char* call);
// Unicorn's text for a uc_err.
const char* uc_reason(int result);

// Unicorn's callback types, so that users of this header need not include unicorn.
using CodeCallback = void (*)(uc_struct*, uint64_t address, uint32_t size, void* user);
using MmioReadCallback = uint64_t (*)(uc_struct*, uint64_t offset, unsigned size, void* user);
using MmioWriteCallback = void (*)(uc_struct*, uint64_t offset, unsigned size, uint64_t value,
                                   void* user);

// Guest addresses [begin, end).
struct GuestRange {
  uint64_t begin = 0, end = 0;
  // Every address, as a hook's range (unicorn reads begin > end so).
  static constexpr GuestRange everywhere() { return {1, 1}; }
};

// An ARM engine of unicorn, opened with the given CPU model and closed with the object.
class Unicorn {
 public:
  explicit Unicorn(int cpu_model);
  ~Unicorn();
  Unicorn(const Unicorn&) = delete;
  Unicorn& operator=(const Unicorn&) = delete;

  void map_ptr(uint64_t address, size_t size, uint32_t perms, void* memory);
  void mmio_map(uint64_t address, uint64_t size, MmioReadCallback read, MmioWriteCallback write,
                void* user);

  uint32_t reg_read(int reg) const;
  void reg_write(int reg, uint32_t value);
  void reg_read_batch(const int* regs, uint32_t* values, int count) const;

  // Memory the core mapped itself.
  void mem_read(uint64_t address, void* out, size_t length) const;
  void mem_write(uint64_t address, const void* data, size_t length);
  // Memory a debugger names: false when part of the range is not mapped.
  bool try_mem_read(uint64_t address, void* out, size_t length) const;
  bool try_mem_write(uint64_t address, const void* data, size_t length);

  // Hooks of any type; `begin` > `end` covers every address. Returns the handle.
  size_t hook_add(int type, void* callback, void* user, uint64_t begin, uint64_t end);
  void hook_del(size_t handle);
  // Drops the translations of [range.begin, range.end).
  void retranslate(GuestRange range);

  // Runs from `begin`; the result (a uc_err) says how the run ended: the caller handles
  // faults.
  int emu_start(uint64_t begin, uint64_t until, uint64_t count);
  void emu_stop();

 private:
  uc_struct* uc_ = nullptr;
};

// A hook that is removed with the object (move only; empty when default-constructed).
class Hook {
 public:
  Hook() = default;
  Hook(Unicorn& uc, int type, void* callback, void* user, uint64_t begin, uint64_t end)
      : uc_(&uc), handle_(uc.hook_add(type, callback, user, begin, end)) {}
  Hook(Hook&& other) noexcept { *this = std::move(other); }
  Hook& operator=(Hook&& other) noexcept;
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;
  ~Hook() { reset(); }
  explicit operator bool() const { return uc_ != nullptr; }
  void reset();

 private:
  Unicorn* uc_ = nullptr;
  size_t handle_ = 0;
};

// A code hook that takes effect at once. Unicorn compiles code hooks into translated
// code, so code that already ran would not call a hook added later, nor stop calling one
// removed: adding and removing the hook drop the translations of `translated` (the code
// the hook covers), and the code is translated again when it next runs.
class CodeHook {
 public:
  CodeHook() = default;
  // A hook on the instructions that start in `hooked`.
  CodeHook(Unicorn& uc, CodeCallback callback, void* user, GuestRange hooked,
           std::initializer_list<GuestRange> translated);
  CodeHook(Unicorn& uc, CodeCallback callback, void* user, GuestRange hooked)
      : CodeHook(uc, callback, user, hooked, {hooked}) {}
  CodeHook(CodeHook&& other) noexcept { *this = std::move(other); }
  CodeHook& operator=(CodeHook&& other) noexcept;
  CodeHook(const CodeHook&) = delete;
  CodeHook& operator=(const CodeHook&) = delete;
  ~CodeHook() { reset(); }
  explicit operator bool() const { return static_cast<bool>(hook_); }
  void reset();

 private:
  void retranslate();
  Hook hook_;
  Unicorn* uc_ = nullptr;
  std::vector<GuestRange> translated_;
};

}  // namespace emu
