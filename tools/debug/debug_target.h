// What a debugger needs from a processor: registers, memory, execution control,
// breakpoints and watchpoints. The GDB server speaks to this interface only, so it runs
// against the emulated ARM core in boardsim and against a scripted fake in tests.
//
// Execution model: one thread. The front end runs the processor in slices and calls the
// server between them; the server changes the target's state (resume, halt, step) and
// learns that the target stopped by itself (breakpoint, watchpoint) from is_running().
#pragma once

#include <cstddef>
#include <cstdint>

namespace debug {

// The register numbers the server uses on the wire (and in its target description):
// the ARM core registers first, then the banked stack pointer, link register and saved
// status register of each privileged mode.
enum ArmRegister : unsigned {
  kR0 = 0,
  kSp = 13,
  kLr = 14,
  kPc = 15,
  kCpsr = 16,
  kFirstBanked = 17,  // sp, lr, spsr of svc, irq, fiq, abt, und: 17 .. 31
  kRegisterCount = 32,
};

inline constexpr unsigned kBankedModeCount = 5;
// CPSR mode fields of the banked modes, in the order of the banked registers.
inline constexpr uint32_t kBankedModes[kBankedModeCount] = {0x13, 0x12, 0x11, 0x17, 0x1B};
inline constexpr const char* kBankedModeNames[kBankedModeCount] = {"svc", "irq", "fiq", "abt",
                                                                   "und"};

enum class BreakKind { kSoftware, kHardware, kWriteWatch, kReadWatch, kAccessWatch };

enum class StopKind {
  kNone,        // never ran, or halted on attach
  kBreakpoint,  // reached a breakpoint
  kWatchpoint,  // a watched address was accessed
  kStep,        // a single step completed
  kInterrupt,   // halted on request (Ctrl-C)
  kExited,      // the processor can run no more (for example, emulated time ran out)
};

// Where a stop lies in the recorded history of a target that can run backwards.
enum class HistoryEdge {
  kNone,   // inside it, or no history at all
  kBegin,  // at its start: running backwards can go no further
  kEnd,    // at its end, replaying forward
};

struct StopEvent {
  StopKind kind = StopKind::kNone;
  BreakKind watch = BreakKind::kWriteWatch;  // for kWatchpoint: which kind fired
  uint32_t data_address = 0;                 // for kWatchpoint: the address accessed
  HistoryEdge edge = HistoryEdge::kNone;
};

class DebugTarget {
 public:
  virtual ~DebugTarget() = default;

  virtual bool read_register(unsigned number, uint32_t& value) = 0;
  virtual bool write_register(unsigned number, uint32_t value) = 0;

  // All or nothing: false when any byte of the range cannot be accessed.
  virtual bool read_memory(uint32_t address, uint8_t* data, size_t length) = 0;
  virtual bool write_memory(uint32_t address, const uint8_t* data, size_t length) = 0;

  // Let the processor run; the front end carries on executing it until it stops.
  virtual void resume() = 0;
  // Stop now; afterwards is_running() is false and last_stop() is `reason` (kInterrupt
  // for Ctrl-C, kNone when a debugger attaches). A halted target stays as it is.
  virtual void halt(StopKind reason) = 0;
  // Execute one instruction (in the current ARM or Thumb state) and stop.
  virtual StopEvent step() = 0;
  virtual bool is_running() const = 0;
  virtual StopEvent last_stop() const = 0;

  virtual bool insert_breakpoint(BreakKind kind, uint32_t address, uint32_t length) = 0;
  virtual bool remove_breakpoint(BreakKind kind, uint32_t address, uint32_t length) = 0;
  virtual void remove_all_breakpoints() = 0;

  // The debugger asked to end the session and the board with it.
  virtual void kill() = 0;

  // ---- Running backwards, for a target that records its history ----------------------
  virtual bool can_reverse() const { return false; }
  // One instruction back, with every register and memory as they were before it ran. At
  // the start of the history the target stays where it is and says so (kBegin).
  virtual StopEvent reverse_step() { return last_stop(); }
  // Run backwards until the last breakpoint or watchpoint stop before now, or to the
  // start of the history; like resume(), the front end carries it out.
  virtual void reverse_resume() {}
};

}  // namespace debug
