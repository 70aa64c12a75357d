// The debugger's view of the emulated ARM core: DebugTarget over emu::Core.
//
// Registers 0 to 15 and CPSR are those of the current mode; 17 to 31 are the banked SP,
// LR and SPSR of the supervisor, IRQ, FIQ, abort and undefined modes. Software and
// hardware breakpoints are both the core's PC breakpoints (any number of them);
// watchpoints are accepted on on-chip RAM only. The core runs only while the target is
// running, so emulated time stands still while the debugger holds it.
//
// With a history (emu/history.h) the target runs backwards: a reverse step goes to the
// position before the present one, a reverse continue to the latest breakpoint or
// watchpoint stop before it (a watchpoint stop lands before the instruction that made
// the access), or to the start of the history, which the stop then says.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "debug_target.h"
#include "emu/core.h"
#include "emu/history.h"

namespace debug {

class CoreTarget : public DebugTarget {
 public:
  explicit CoreTarget(emu::Core& core) : core_(core) {}

  bool read_register(unsigned number, uint32_t& value) override;
  bool write_register(unsigned number, uint32_t value) override;
  bool read_memory(uint32_t address, uint8_t* data, size_t length) override;
  bool write_memory(uint32_t address, const uint8_t* data, size_t length) override;

  void resume() override;
  void halt(StopKind reason) override;
  StopEvent step() override;
  bool is_running() const override { return running_; }
  StopEvent last_stop() const override { return stop_; }

  bool insert_breakpoint(BreakKind kind, uint32_t address, uint32_t length) override;
  bool remove_breakpoint(BreakKind kind, uint32_t address, uint32_t length) override;
  void remove_all_breakpoints() override;
  void kill() override;

  bool can_reverse() const override { return history_ != nullptr; }
  StopEvent reverse_step() override;
  void reverse_resume() override;
  // The history to run backwards in (nullptr: none); it must outlive the target.
  void set_history(emu::History* history) { history_ = history; }
  // Called when the run starts again from the present: the debugger changed the board,
  // or it was reset or loaded, and the history before now is gone.
  void on_new_timeline(std::function<void()> listener) { timeline_listener_ = std::move(listener); }

  // The front end ran the core and it returned `reason`: a breakpoint or watchpoint
  // halts the target; the end of emulated time ends it.
  void core_stopped(emu::StopReason reason);
  // No more running: emulated time is up or the emulator failed.
  void set_exited();
  // The board was reset or loaded from a snapshot behind the debugger's back: the last
  // stop no longer describes it.
  void state_changed() {
    stop_ = {};
    new_timeline();
  }

  bool killed() const { return killed_; }
  bool exited() const { return exited_; }

 private:
  static bool in_ram(uint32_t address, uint32_t length);
  static emu::WatchKind watch_kind(BreakKind kind);

  void report_history_error(const std::string& error) const;
  bool write_register_now(unsigned number, uint32_t value);
  // The debugger changed the board: the history before now would replay without the
  // change, so it starts again here.
  void new_timeline() {
    if (timeline_listener_) timeline_listener_();
    if (!history_) return;
    history_->clear();
    history_->note();
  }
  BreakKind watch_kind_at(uint32_t address) const;

  emu::Core& core_;
  emu::History* history_ = nullptr;
  std::function<void()> timeline_listener_;
  bool running_ = true;
  bool killed_ = false;
  bool exited_ = false;
  StopEvent stop_;
  // Breakpoints by address with the number of Z0/Z1 requests holding them.
  std::map<uint32_t, unsigned> breakpoints_;
  std::set<std::tuple<BreakKind, uint32_t, uint32_t>> watchpoints_;
};

}  // namespace debug
