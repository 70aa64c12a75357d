// The ARM7TDMI-S core of the board, on libunicorn: its TI925T model (ARMv4T), with the
// coprocessor instructions made undefined as on the chip and, optionally, unaligned word
// accesses as the chip makes them (emu/core_v4t.cpp).
//
// Memory map, as on the LPC214x:
//   0x00000000  512 KiB flash (read and execute; a store is a data abort)
//   0x40000000  32 KiB on-chip RAM
//   0xE0000000  the peripherals and, at 0xFFFFF000, the VIC: every access goes to the
//               board's bus with its size (1, 2 or 4 bytes)
// Anything else is unmapped: an access there is an abort taken by the image.
//
// The image's reset vector is at 0x00010000 (kVectorBase). Unicorn takes no exceptions
// itself; the core does the ARM7TDMI entry by hand (banked LR and SPSR, mode, I bit, F bit
// for FIQ and reset, ARM state, PC = kVectorBase + vector offset) for the software
// interrupt (ARM and Thumb), IRQ and FIQ from the VIC when the CPSR lets them in, the
// undefined instruction, and prefetch and data aborts.
//
// Timing model: one processor cycle per instruction (a Thumb BL counts as two). The core
// counts instructions per translated block, not per instruction, and brings the board's
// clock up to date before every peripheral access, so a device sees the time of the
// instruction that touches it. The run loop executes in slices that end at the next
// scheduled clock event or at the time limit, and delivers interrupts between slices.
// Same image and inputs, same bytes and timestamps.
//
// Unicorn keeps the PC exact only at the start of a translated block. A block that
// touches a peripheral is therefore given a code hook after its first run ("learned"),
// so from then on the clock sync, the PC in MmioEvent and the stops asked for by a
// peripheral access (an interrupt raised by a VIC write, say) are exact to the
// instruction. On the very first run of such a block the accessing instruction is found
// from the registers (emu/core_access.h), and an interrupt the access raises is taken
// right after a single load or store (after an LDM or STM: at the block's end). See
// docs/core.md.
//
// Fast paths (all on by default; set_fast_paths(false) turns every one off, and a run
// is then the same, instruction for instruction and picosecond for picosecond, only
// slower): a counted wait loop or an endless loop is run in one step in closed form
// (emu/loop_recogniser.h), and a polling loop at a fixed point is left out pass by pass
// up to the next device event (emu/idle_detector.h). Either is a proof about the next
// instructions from the decoded code and the processor state, never a guess: the
// instruction count, the clock, the registers, the flags and memory end as running the
// passes would have left them, and the passes left out are whole passes that end before
// the slice would have ended (the next event or the time limit), so the next event is
// seen by the same instruction as without them. They are off while single-stepping, in a
// loop with a breakpoint in it, and in a loop that touches a watched range. With
// wait_for_input on and nothing scheduled, a fixed point ends run() with Idle. See
// docs/core.md.
//
// Debugger seam: registers (current and banked), memory of every region (peripherals
// through the bus), single step, breakpoints, watchpoints, stop requests from another
// thread, symbols of the loaded ELF, and an observer of peripheral accesses with the PC
// of the accessing instruction and the emulated time.
//
// State: the core's part of a board snapshot (emu/core_state.cpp). Flash and RAM are
// buffers of the core's own that unicorn maps, so saving RAM is a copy of 32 KiB and
// flash is saved only where it differs from the loaded image.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "emu/core_access.h"
#include "emu/elf_image.h"
#include "emu/idle_detector.h"
#include "emu/loop_recogniser.h"
#include "emu/uc_check.h"
#include "sim/board.h"
#include "sim/state.h"

namespace emu {

inline constexpr uint32_t kFlashBase = 0x00000000;
inline constexpr uint32_t kFlashSize = 512 * 1024;
inline constexpr uint32_t kRamBase = 0x40000000;
inline constexpr uint32_t kRamSize = 32 * 1024;
inline constexpr uint32_t kPeripheralBase = 0xE0000000;  // up to the end of the address space
inline constexpr uint32_t kVectorBase = 0x00010000;      // the image's vector table
inline constexpr uint8_t kErasedFlashByte = 0xFF;  // what flash holds where nothing is programmed

// CPSR fields.
inline constexpr uint32_t kModeMask = 0x1F;
inline constexpr uint32_t kThumbBit = 0x20;
inline constexpr uint32_t kFiqMask = 0x40;
inline constexpr uint32_t kIrqMask = 0x80;

enum class Mode : uint32_t {
  kUser = 0x10,
  kFiq = 0x11,
  kIrq = 0x12,
  kSupervisor = 0x13,
  kAbort = 0x17,
  kUndefined = 0x1B,
  kSystem = 0x1F,
};

enum class Exception {
  kReset,
  kUndefined,
  kSoftwareInterrupt,
  kPrefetchAbort,
  kDataAbort,
  kIrq,
  kFiq,
};
// Offset of the exception's vector in the vector table.
uint32_t vector_offset(Exception e);
const char* to_string(Exception e);

enum class StopReason {
  kTimeLimit,      // the emulated-time limit of run() was reached
  kStopRequested,  // request_stop() (from any thread)
  kBreakpoint,     // PC reached a breakpoint, or a BKPT instruction ran (stop_address())
  kWatchpoint,     // an access to a watched range (stop_address() is the data address)
  kStepped,        // step() executed one instruction
  kIdle,           // the image polls for input and no device event is scheduled
  kFault,          // the emulator itself failed (fault_message())
  kPosition,       // run_to() reached its position
};
const char* to_string(StopReason r);

enum class WatchKind { kWrite, kRead, kAccess };

// One peripheral access as the image made it.
struct MmioEvent {
  sim::Picos time;
  uint32_t pc;  // address of the accessing instruction
  uint32_t address;
  uint32_t value;
  unsigned size;
  bool is_write;
};

struct CoreStats {
  uint64_t instructions = 0;          // executed, including those the fast paths stood for
  uint64_t loop_skips = 0;            // counted and endless loops run in closed form
  uint64_t poll_skips = 0;            // polling loops at a fixed point left out up to an event
  uint64_t skipped_instructions = 0;  // instructions the fast paths stood for
  uint64_t exceptions = 0;            // exception entries (any kind)
  uint64_t interrupts = 0;            // of which IRQ and FIQ entries, taken between instructions
};

class Core {
 public:
  explicit Core(sim::Board& board);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Loads the image's segments into flash and RAM and resets the core. On failure the
  // reason is in `error`.
  bool load(ElfImage image, std::string& error);
  bool load_file(const std::string& path, std::string& error);
  const ElfImage* image() const { return image_ ? &*image_ : nullptr; }

  // A boot loader below the image, as a board has it in flash: its segments are written
  // under the image's (they must end below kVectorBase), and from then on the processor
  // starts at 0x0 and takes its exceptions at the chip's own vectors (0x00 to 0x1C),
  // which the boot loader hands on. Call after load().
  bool load_boot_loader(const ElfImage& boot, std::string& error);
  // Where reset and exceptions enter: kVectorBase, or 0 with a boot loader.
  uint32_t vector_base() const { return vector_base_; }
  // Reset and exceptions at the chip's own vectors from 0x0, whatever flash holds.
  void start_at_chip_vectors() {
    vector_base_ = kFlashBase;
    reset();
  }

  // Processor reset: supervisor mode, IRQ and FIQ masked, ARM state, PC at the reset
  // vector (the image's own, or the boot loader's at 0x0); all other registers 0.
  void reset();

  // The chip's IAP entry (Thumb code in the boot block): a call of kIapEntry | 1 runs
  // `handler` with the caller's registers and memory, then returns to the caller as the
  // chip's routine does (bx lr). The handler may read and write memory, flash included.
  // No handler: the call just returns.
  static constexpr uint32_t kIapEntry = 0x7FFFFFF0;
  // Called after every change of flash (by write_memory: the chip's programming routines,
  // a debugger) with the range changed, for a copy of flash kept elsewhere.
  using FlashObserver = std::function<void(uint32_t address, size_t length)>;
  void set_flash_observer(FlashObserver observer) { flash_observer_ = std::move(observer); }
  // All of flash, as the processor reads it.
  const uint8_t* flash() const { return flash_.get(); }
  // An endless loop (ARM `b .`) in the same page, where the processor waits while the
  // chip's boot block talks on UART0.
  static constexpr uint32_t kBootBlockIdle = 0x7FFFFF00;
  // Sets the PC (and the Thumb bit) before the next slice, safe to call from a device
  // event while a slice runs; the running slice ends at its next block boundary.
  void jump_at_next_boundary(uint32_t address, bool thumb);
  using RomService = std::function<void(Core&)>;
  void set_iap_handler(RomService handler);

  // ---- Running ----------------------------------------------------------------------
  // Runs until the emulated time reaches `until` (absolute), or another stop.
  StopReason run(sim::Picos until);
  // Runs for `duration` (picoseconds) of emulated time from now.
  StopReason run_for(sim::Picos duration) { return run(board_.clock.now() + duration); }
  // Executes one instruction and stops before the next one the core starts (inside the
  // callee of a call, at the vector of an exception the instruction raises). An
  // interrupt entry pending before it is taken first, as the step.
  StopReason step();
  // As run(), stopping at the latest when position() reaches `position` (exactly there,
  // also in the middle of a translated block): the way back of reverse execution runs
  // forward to a place in the history. The run is the one run() would make: the stop is
  // made with a code hook on the one block that holds the position.
  StopReason run_to(uint64_t position, sim::Picos until);
  // The place in the run: instructions executed plus interrupt entries (an interrupt is
  // taken between two instructions and a debugger steps onto its vector, so it counts as
  // a step of its own).
  uint64_t position() const { return stats_.instructions + stats_.interrupts; }
  // Thread-safe; the running (or next) run() returns StopRequested.
  void request_stop();
  // Called by run() before every slice, while no instruction is executing: the one point
  // at which a front end may change the board or the core from outside (apply inputs,
  // reset the board). Empty: nothing is called.
  void on_slice_boundary(std::function<void()> hook) { slice_boundary_ = std::move(hook); }
  // A watchdog time-out with WDRESET ends the slice; before the next one (or the next
  // step) `reset` resets the board and the core (empty: Board::reset and reset()), and
  // WDTOF is set again, so the image starts from its reset vector knowing why.
  void on_watchdog_reset(std::function<void()> reset) { watchdog_reset_ = std::move(reset); }
  // Ends the running slice at the next block boundary; run() calls the slice-boundary
  // hook and goes on. Events that come due inside a slice (at a peripheral access or a
  // skipped polling loop) do not end it, so a front end that needs the hook at a steady
  // pace calls this from an event of its own. Outside a slice there is nothing to end.
  void end_slice();
  // With wait_for_input on, run() returns Idle as soon as the image polls with nothing
  // scheduled and leaves the clock there (interactive front ends then wait for input).
  // Off (the default), the clock moves to the time limit first, as if the image had
  // polled all that time.
  void set_wait_for_input(bool on) { wait_for_input_ = on; }
  // The fast paths (on by default); off, every instruction is emulated.
  void set_fast_paths(bool on) { fast_paths_ = on; }
  bool fast_paths() const { return fast_paths_; }

  // Unaligned word accesses as the ARM7TDMI-S makes them: a load reads the aligned word
  // rotated right by 8 times the address's two low bits, a store writes the aligned
  // word (LDR and STR, ARM and Thumb; not LDM, STM or halfwords). Off by default: it
  // puts a hook on every load and store, which costs speed everywhere (docs/core.md).
  void set_unaligned_model(bool on);
  bool unaligned_model() const { return static_cast<bool>(alignment_hook_); }

  // ---- Breakpoints and watchpoints -----------------------------------------------------
  void add_breakpoint(uint32_t address);
  void remove_breakpoint(uint32_t address);
  // An access stops the run when any of its bytes lies in [address, address + length)
  // (a byte, halfword or word, each word of an LDM or STM, either half of a SWP); the
  // run stops right after the accessing instruction. While any watchpoint is set, a
  // hook on every instruction costs time.
  void add_watchpoint(uint32_t address, uint32_t length, WatchKind kind);
  void remove_watchpoint(uint32_t address, uint32_t length, WatchKind kind);
  bool has_breakpoint(uint32_t address) const { return breakpoints_.count(address & ~1u) != 0; }
  // A run from a breakpoint passes it only when the run before stopped there (or after
  // this call, as a debugger resuming from wherever it is asks); a step always does.
  // Other stops (a position, the time limit) leave a breakpoint just ahead to be hit.
  void pass_breakpoint_here() { resume_past_breakpoint_ = position(); }
  // Position of the instruction that made the access of the last watchpoint stop.
  uint64_t watch_position() const { return watch_position_; }
  // A code hook on every instruction that keeps the position of the one running
  // (reverse execution looks for watchpoint hits this way). Costs time, changes nothing
  // of the run.
  void set_position_tracking(bool on);
  // Breakpoint address, BKPT address or watched data address of the last stop.
  uint32_t stop_address() const { return stop_address_; }
  const std::string& fault_message() const { return fault_message_; }

  // ---- Registers ------------------------------------------------------------------------
  // r0 to r15 of the current mode; r15 reads as the address of the next instruction.
  uint32_t reg(unsigned n) const;
  void set_reg(unsigned n, uint32_t value);
  uint32_t pc() const { return reg(15); }
  // Sets the PC; bit 0 is ignored (the state follows CPSR.T).
  void set_pc(uint32_t address) { set_reg(15, address); }
  uint32_t cpsr() const;
  // Writing the mode field switches the banked registers.
  void set_cpsr(uint32_t value);
  // SPSR of the current mode (none in user and system mode: reads 0).
  uint32_t spsr() const;
  void set_spsr(uint32_t value);
  Mode mode() const { return static_cast<Mode>(cpsr() & kModeMask); }
  bool thumb() const { return (cpsr() & kThumbBit) != 0; }
  // Banked registers of any mode (User and System share theirs).
  uint32_t banked_sp(Mode m) const;
  uint32_t banked_lr(Mode m) const;
  uint32_t banked_spsr(Mode m) const;
  void set_banked_sp(Mode m, uint32_t value);
  void set_banked_lr(Mode m, uint32_t value);
  void set_banked_spsr(Mode m, uint32_t value);

  // ---- Memory -------------------------------------------------------------------------
  // Flash, RAM and peripherals (through the bus's debugger accesses, in aligned 4-, 2- or
  // 1-byte accesses: no bus fault is reported and the MMIO observers do not see them).
  // False when part of the range is unmapped. Writes to flash change the code (the
  // translation cache is dropped for them).
  bool read_memory(uint32_t address, void* out, size_t length);
  bool write_memory(uint32_t address, const void* data, size_t length);
  std::optional<uint32_t> read_u32(uint32_t address);
  std::optional<uint8_t> read_u8(uint32_t address);

  // ---- Symbols ---------------------------------------------------------------------
  // Address of a symbol of the loaded image (ELF or readable C++ name).
  std::optional<uint32_t> symbol(const std::string& name) const;
  // "name+0x12" for an address.
  std::string describe(uint32_t address) const;

  // ---- Observation ------------------------------------------------------------------
  using MmioObserver = std::function<void(const MmioEvent&)>;
  void add_mmio_observer(MmioObserver observer) { mmio_observers_.push_back(std::move(observer)); }
  using ExceptionObserver = std::function<void(Exception, uint32_t return_address)>;
  void add_exception_observer(ExceptionObserver observer) {
    exception_observers_.push_back(std::move(observer));
  }
  // Called whenever run() or step() returns, with its stop reason (front ends flush
  // buffered output there).
  using StopObserver = std::function<void(StopReason)>;
  void add_stop_observer(StopObserver observer) { stop_observers_.push_back(std::move(observer)); }
  // PC of the instruction making the current (or last) peripheral access.
  uint32_t mmio_pc() const { return mmio_pc_; }
  // Exact PCs (and access times) from the very first run of every block, not only
  // from the second, at the price of a code hook on every instruction. For traces of
  // code that runs once, like the start-up (emu/debug.cpp).
  void set_exact_pcs(bool on);

  const CoreStats& stats() const { return stats_; }
  uint64_t instructions() const { return stats_.instructions; }
  sim::Board& board() { return board_; }

  // Carries out an exception entry now (the debugger and tests may use it too).
  // `return_address` is what the exception's LR receives.
  void enter_exception(Exception e, uint32_t return_address);

  // ---- State ------------------------------------------------------------------------
  // Saves or loads the section "core": r0 to r15 and CPSR, the banked registers and SPSR
  // of every mode, RAM, the flash pages that differ from the loaded image, the
  // instruction count and statistics, the idle detector's state and the blocks that
  // report exact PCs. Between runs only. A load changes the core only when the whole
  // section was read; breakpoints and watchpoints stay as they are. After loading the
  // board, load the core (it takes its interrupt line from the VIC).
  void visit_state(sim::StateVisitor& v);

 private:
  enum class SliceStop {
    kNone,
    kBreakpoint,
    kWatchpoint,
    kIdle,
    kInterrupt,
    kBudget,
    kLearn,
    kBoundary,
    kRequested,
    kPosition,
    kTrap,   // code the ARM7TDMI-S traps on needs its hook first
    kEvent,  // a device event comes due inside the block: stop there (event_stop_)
  };

  // The memory code can run from, for hooks that cover all of it.
  static constexpr GuestRange kFlashCode{kFlashBase, uint64_t{kFlashBase} + kFlashSize};
  static constexpr GuestRange kRamCode{kRamBase, uint64_t{kRamBase} + kRamSize};

  static void hook_block(uc_struct* uc, uint64_t address, uint32_t size, void* self);
  static void hook_intr(uc_struct* uc, uint32_t intno, void* self);
  static void hook_code_break(uc_struct* uc, uint64_t address, uint32_t size, void* self);
  static void hook_watch(uc_struct* uc, int type, uint64_t address, int size, int64_t value,
                         void* self);
  static void hook_code_trace(uc_struct* uc, uint64_t address, uint32_t size, void* self);
  static void hook_code_position(uc_struct* uc, uint64_t address, uint32_t size, void* self);
  static void hook_code_insn(uc_struct* uc, uint64_t address, uint32_t size, void* self);
  static void hook_code_step(uc_struct* uc, uint64_t address, uint32_t size, void* self);
  // The widest single access of a load or store (LDM and STM access word by word).
  static constexpr uint32_t kMaxAccess = 4;
  uint64_t block_position(uint32_t address) const;
  bool position_reached_in_block();
  void learn_peripheral_blocks();
  void build_code_marks();
  void forget_code();
  // Per flash halfword: the instruction set the mapping symbols give, and what the loop
  // recogniser found at that address for each instruction set.
  static constexpr uint8_t kStateMask = 0x03, kStateUnknown = 0, kStateArm = 1, kStateThumb = 2;
  static constexpr uint8_t kLoopSeenArm = 0x04, kLoopSeenThumb = 0x08;
  // The block from here was looked through for what the ARM7TDMI-S traps on.
  static constexpr uint8_t kCheckedArm = 0x40, kCheckedThumb = 0x80;
  static constexpr uint8_t kLoopArm = 0x10, kLoopThumb = 0x20;
  std::vector<uint8_t> code_marks_;
  std::unordered_map<uint32_t, Loop> loops_;  // by address | 1 for Thumb
  static bool hook_unmapped(uc_struct* uc, int type, uint64_t address, int size, int64_t value,
                            void* self);
  static uint64_t mmio_read(uc_struct* uc, uint64_t offset, unsigned size, void* self);
  static void mmio_write(uc_struct* uc, uint64_t offset, unsigned size, uint64_t value, void* self);

  void on_block(uint32_t address, uint32_t size);
  // Ends the slice before the block starts.
  void stop_block(SliceStop why);

  // ---- What the ARM7TDMI-S (ARMv4T) does where unicorn's model does otherwise
  // (emu/core_v4t.cpp) ----
  // True when the block holds no instruction that needs a trap, or each one has its
  // trap; else the traps to set are noted for the run loop. Marks the block checked.
  bool trap_free(uint32_t address, uint32_t size, uint8_t* mark, uint8_t checked);
  // A coprocessor instruction (the chip has none) or BKPT at this address and state.
  bool needs_trap(uint32_t address, bool thumb);
  // Between slices: a code hook on every noted instruction.
  void set_traps();
  static void hook_code_trap(uc_struct* uc, uint64_t address, uint32_t size, void* self);
  // The slice stopped at a trapped instruction: its exception, or the debugger's stop.
  void take_trap();
  // Word accesses at an address that is not a multiple of 4, finished as the chip does.
  static void hook_alignment(uc_struct* uc, int type, uint64_t address, int size, int64_t value,
                             void* self);
  void finish_unaligned_store();  // of slice_.finished
  SliceStop stop_before_block();
  // At a block boundary with the budget used up: moves the clock to the instructions run
  // so far (the devices' events run) and renews the budget. False at the time limit.
  bool devices_act_at_block();
  uint32_t on_mmio_read(uint32_t address, unsigned size);
  void on_mmio_write(uint32_t address, uint32_t value, unsigned size);
  void sync_clock_to_access(uint32_t address, unsigned size, bool write);
  // On the first run of a block: the address of the instruction that makes this access,
  // the first one from where the last access of the block was found whose load or store
  // (with the registers as they are now) covers it; the block's start when none does.
  uint32_t accessing_instruction(uint32_t address, unsigned size, bool write);
  // The instruction found for the running access is a single load or store whose rest
  // (the loaded register, the writeback) the core can do itself.
  bool access_finishable() const;
  void finish_access(uint32_t value);
  // Moves the clock to `executed` instructions of this slice (from synced_).
  void sync_clock_to(uint64_t executed);
  void update_budget();
  void stop_slice(SliceStop why);

  // ---- Fast paths (at a block boundary, before the block runs) ----
  bool fast_paths_active() const { return fast_paths_ && in_slice_ && !stepping_; }
  // Returns true when the slice must stop here (the image waits for input).
  bool fast_path(uint32_t address);
  bool skip_polling(unsigned period);
  bool skip_loop(const Loop& loop);
  const Loop* loop_at(uint32_t address, bool thumb);
  // Whole passes of `period` instructions from here that end before the slice would.
  uint64_t passes_within_slice(uint64_t period) const;
  bool waits_for_input() const;
  bool breakpoint_among(const std::vector<uint32_t>& addresses) const;
  bool watched(uint32_t address, uint32_t length) const;
  bool harmless_block(uint32_t address, uint32_t bytes, bool thumb);
  IdleDetector::Registers registers() const;

  // One call of uc_emu_start from the current PC; returns false on an emulator failure.
  bool run_slice(uint64_t count);
  StopReason run_slices(sim::Picos until);
  StopReason step_one();
  StopReason stopped(StopReason why);
  void finish_slice(int uc_error);
  bool deliver_interrupts();
  bool interrupt_deliverable(uint32_t cpsr) const;
  bool interrupt_deliverable() const { return interrupt_deliverable(cpsr()); }

  uint32_t read_raw(int uc_reg) const;
  void write_raw(int uc_reg, uint32_t value);
  template <typename F>
  auto with_mode(Mode m, F f) const;

  sim::Board& board_;
  Unicorn uc_;  // before every hook, which it outlives
  std::optional<ElfImage> image_;
  bool memory_untouched_ = true;  // flash and RAM as the constructor left them
  // The memory unicorn maps (page-aligned buffers of the core), and flash as the image
  // left it, for the snapshots.
  struct FreeDelete {
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t, FreeDelete> flash_, ram_;
  // The top page of the boot block's address range, holding what the IAP entry executes.
  std::unique_ptr<uint8_t, FreeDelete> rom_page_;
  uint32_t vector_base_ = kVectorBase;
  RomService iap_handler_;  // run by the software interrupt at kIapEntry
  FlashObserver flash_observer_;
  std::optional<std::pair<uint32_t, bool>> pending_jump_;
  void take_pending_jump();
  void mark_code(const ElfImage& image);
  std::vector<uint8_t> loaded_flash_;
  struct SavedState;  // emu/core_state.cpp
  void capture(SavedState& s) const;
  void apply(const SavedState& s);
  static void visit_cpu(sim::StateVisitor& v, SavedState& s);
  static void visit_memory(sim::StateVisitor& v, SavedState& s);
  static void visit_run(sim::StateVisitor& v, SavedState& s);

  // What one slice knows; run_slice() starts every slice from a fresh one.
  struct Slice {
    // Instruction accounting: the blocks entered before the current one, and the
    // current block.
    uint64_t base = 0;       // stats_.instructions at slice start
    uint64_t committed = 0;  // in this slice, before the current block
    uint32_t block_address = 0xFFFFFFFF;
    uint32_t block_count = 0;
    uint8_t block_insn_size = 4;
    bool block_thumb = false;
    uint64_t synced = 0;  // in this slice, already applied to the clock
    uint64_t budget = 0;  // instructions after synced until the slice should end
    // The deadline of the budget and its processor cycle, while known to hold.
    sim::Picos deadline = 0;
    uint64_t deadline_cycle = 0;
    bool deadline_known = false;
    SliceStop stop = SliceStop::kNone;
    bool pending_bkpt = false;
    bool in_mmio = false;
    bool devices_acting = false;  // device events run from the block hook
    bool stop_at_next_block = false;
    bool stopped_at_block = false;
    bool stop_at_next_insn = false;
    bool stopped_at_insn = false;
    // The instruction the code hook over learned code last reported, in this block.
    uint32_t exact_pc = 0;
    bool exact_pc_valid = false;
    // The breakpoint the slice resumes from: its first instruction runs.
    uint32_t resume_skip_breakpoint = 0xFFFFFFFF;
    // The running instruction made a watched access: stop before the next one.
    bool watch_hit = false;
    bool step_started = false;  // a step's instruction has started
    // accessing_instruction(): the block entry (by `committed`) of the last access found,
    // and the first instruction that can make the next one.
    uint64_t access_block = ~uint64_t{0};
    uint32_t access_from = 0;
    // The instruction it found for the running access.
    bool access_found = false;
    MemoryRange access;
    uint32_t access_pc = 0;
    // Stop right after the running access, finishing its instruction (finish_access),
    // and what is left of the instruction to do when the slice ends.
    bool finish_access = false;
    struct Finish {
      bool valid = false;
      uint32_t next_pc = 0;
      int8_t loaded = -1, written_back = -1;
      uint32_t value = 0, writeback_value = 0;  // loaded (or stored) and written back
      // An unaligned word store: where unicorn wrote it, and the bytes it overwrote.
      bool unaligned_store = false;
      uint32_t store_at = 0;
      uint8_t overwritten[4] = {};
    };
    Finish finished;
    // Stopped at a trapped instruction (address | 1 in Thumb).
    bool trapped = false;
    uint32_t trap = 0;
  };
  Slice slice_;
  sim::Picos limit_ = 0;  // time limit of the current run
  bool in_slice_ = false;
  bool ended_inside_block_ = false;  // the last slice stopped between two instructions of a block
  bool stepping_ = false;
  CodeHook step_hook_;      // on every instruction, from a step to the next run
  uint32_t step_from_ = 0;  // where the running step started
  // Where the last run stopped at a breakpoint, while the run is still there: the next
  // slice starts past it.
  std::optional<uint64_t> resume_past_breakpoint_;

  // run_to(): the position to stop at, and the block that holds it (with a code hook on
  // it while the run is there).
  struct PositionStop {
    std::optional<uint64_t> at;
    uint32_t block = 0, block_size = 0;
    bool block_found = false;
    CodeHook hook;
  };
  PositionStop position_stop_;
  // A device event that may raise an interrupt comes due inside a block: the instruction
  // count to stop at, the block, and the code hook on it for the slice that runs it.
  PositionStop event_stop_;
  bool event_due_in_block();
  static void hook_code_event(uc_struct* uc, uint64_t address, uint32_t size, void* self);
  // A hook on every instruction that keeps the position of the one running, while
  // position tracking is on or a watchpoint is set (which stops right after the
  // accessing instruction).
  CodeHook insn_hook_;
  bool tracking_ = false;
  void update_insn_hook();
  uint64_t insn_position_ = 0;
  uint64_t watch_position_ = 0;

  std::atomic<bool> stop_requested_{false};
  bool wait_for_input_ = false;
  bool fast_paths_ = true;
  bool idle_ = false;
  bool interrupt_line_ = false;

  IdleDetector idle_detector_;

  std::map<uint32_t, CodeHook> breakpoints_;  // by address
  // Code hooks on the instructions the ARM7TDMI-S traps on (by address | 1 in Thumb),
  // and those found in a block that is about to run.
  std::map<uint32_t, CodeHook> traps_;
  std::vector<uint32_t> traps_to_set_;
  Hook alignment_hook_;  // set_unaligned_model()
  struct Watch {
    uint32_t address, length;
    WatchKind kind;
    Hook hook;
  };
  std::vector<Watch> watchpoints_;
  uint32_t stop_address_ = 0;
  std::string fault_message_;

  uint32_t mmio_pc_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> blocks_to_learn_;  // start, size in bytes
  std::set<uint32_t> learned_blocks_;
  // The one code hook over the learned code, [learned_lo_, learned_hi_).
  CodeHook learned_hook_;
  uint32_t learned_lo_ = 0xFFFFFFFF, learned_hi_ = 0;
  // Puts the one hook over [lo, hi) (none when lo >= hi).
  void cover_learned(uint32_t lo, uint32_t hi);
  CodeHook exact_pcs_hook_;  // set_exact_pcs()
  std::vector<MmioObserver> mmio_observers_;
  std::vector<ExceptionObserver> exception_observers_;
  std::function<void()> slice_boundary_;
  std::function<void()> watchdog_reset_;
  bool watchdog_reset_due_ = false;
  void take_watchdog_reset();
  std::vector<StopObserver> stop_observers_;
  CoreStats stats_;
};

}  // namespace emu
