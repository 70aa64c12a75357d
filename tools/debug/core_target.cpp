#include "core_target.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace debug {

namespace {

emu::Mode banked_mode(unsigned number) {
  return static_cast<emu::Mode>(kBankedModes[(number - kFirstBanked) / 3]);
}

// Unicorn decides at translation time whether a block calls the code and memory hooks,
// and a single step's instruction count is such a hook too: code translated before a
// breakpoint, a watchpoint or a step was set up would ignore it. Writing the same
// bytes back through the core drops the translations of that range of flash.
void retranslate(emu::Core& core, uint32_t address, uint32_t length) {
  if (address >= emu::kFlashBase + emu::kFlashSize) return;
  length = std::min(length, emu::kFlashBase + emu::kFlashSize - address);
  std::vector<uint8_t> bytes(length);
  if (core.read_memory(address, bytes.data(), length))
    core.write_memory(address, bytes.data(), length);
}

}  // namespace

bool CoreTarget::read_register(unsigned n, uint32_t& value) {
  if (n < 16) {
    value = core_.reg(n);
  } else if (n == kCpsr) {
    value = core_.cpsr();
  } else if (n < kRegisterCount) {
    const emu::Mode m = banked_mode(n);
    switch ((n - kFirstBanked) % 3) {
      case 0:
        value = core_.banked_sp(m);
        break;
      case 1:
        value = core_.banked_lr(m);
        break;
      default:
        value = core_.banked_spsr(m);
        break;
    }
  } else {
    return false;
  }
  return true;
}

bool CoreTarget::write_register(unsigned n, uint32_t value) {
  const bool ok = write_register_now(n, value);
  new_timeline();
  return ok;
}

bool CoreTarget::write_register_now(unsigned n, uint32_t value) {
  if (n < 16) {
    core_.set_reg(n, value);
  } else if (n == kCpsr) {
    core_.set_cpsr(value);
  } else if (n < kRegisterCount) {
    const emu::Mode m = banked_mode(n);
    switch ((n - kFirstBanked) % 3) {
      case 0:
        core_.set_banked_sp(m, value);
        break;
      case 1:
        core_.set_banked_lr(m, value);
        break;
      default:
        core_.set_banked_spsr(m, value);
        break;
    }
  } else {
    return false;
  }
  return true;
}

bool CoreTarget::read_memory(uint32_t address, uint8_t* data, size_t length) {
  return core_.read_memory(address, data, length);
}

bool CoreTarget::write_memory(uint32_t address, const uint8_t* data, size_t length) {
  const bool ok = core_.write_memory(address, data, length);
  new_timeline();
  return ok;
}

void CoreTarget::resume() {
  running_ = !killed_ && !exited_;
  // A debugger continuing from a breakpoint's address means to run its instruction, not
  // to stop there again.
  core_.pass_breakpoint_here();
}

void CoreTarget::halt(StopKind reason) {
  if (!running_) return;
  running_ = false;
  stop_ = {reason};
}

StopEvent CoreTarget::step() {
  running_ = false;
  if (killed_ || exited_) return stop_;
  // Going over the past again: what came from outside comes again at its time.
  core_.board().inputs.deliver_due();
  retranslate(core_, core_.pc() & ~1u, 4);
  const emu::StopReason r = core_.step();
  if (r == emu::StopReason::kWatchpoint) {
    core_stopped(r);
  } else if (r == emu::StopReason::kFault) {
    set_exited();
  } else {
    stop_ = {StopKind::kStep};
  }
  return stop_;
}

bool CoreTarget::in_ram(uint32_t address, uint32_t length) {
  return address >= emu::kRamBase && length > 0 && length <= emu::kRamSize &&
         address - emu::kRamBase <= emu::kRamSize - length;
}

emu::WatchKind CoreTarget::watch_kind(BreakKind kind) {
  switch (kind) {
    case BreakKind::kReadWatch:
      return emu::WatchKind::kRead;
    case BreakKind::kAccessWatch:
      return emu::WatchKind::kAccess;
    default:
      return emu::WatchKind::kWrite;
  }
}

bool CoreTarget::insert_breakpoint(BreakKind kind, uint32_t address, uint32_t length) {
  if (kind == BreakKind::kSoftware || kind == BreakKind::kHardware) {
    address &= ~1u;  // a Thumb address may carry its state bit
    if (breakpoints_[address]++ == 0) {
      core_.add_breakpoint(address);
      retranslate(core_, address, 4);
    }
    return true;
  }
  if (!in_ram(address, length)) return false;
  if (watchpoints_.insert({kind, address, length}).second) {
    core_.add_watchpoint(address, length, watch_kind(kind));
    retranslate(core_, emu::kFlashBase, emu::kFlashSize);  // any code may make the access
  }
  return true;
}

bool CoreTarget::remove_breakpoint(BreakKind kind, uint32_t address, uint32_t length) {
  if (kind == BreakKind::kSoftware || kind == BreakKind::kHardware) {
    address &= ~1u;
    const auto it = breakpoints_.find(address);
    if (it == breakpoints_.end()) return false;
    if (--it->second == 0) {
      core_.remove_breakpoint(address);
      breakpoints_.erase(it);
    }
    return true;
  }
  if (watchpoints_.erase({kind, address, length}) == 0) return false;
  core_.remove_watchpoint(address, length, watch_kind(kind));
  return true;
}

void CoreTarget::remove_all_breakpoints() {
  for (const auto& [address, count] : breakpoints_) core_.remove_breakpoint(address);
  breakpoints_.clear();
  for (const auto& [kind, address, length] : watchpoints_)
    core_.remove_watchpoint(address, length, watch_kind(kind));
  watchpoints_.clear();
}

void CoreTarget::kill() {
  killed_ = true;
  running_ = false;
}

void CoreTarget::set_exited() {
  exited_ = true;
  running_ = false;
  stop_ = {StopKind::kExited};
}

void CoreTarget::core_stopped(emu::StopReason reason) {
  switch (reason) {
    case emu::StopReason::kBreakpoint:
      running_ = false;
      stop_ = {StopKind::kBreakpoint};
      break;
    case emu::StopReason::kWatchpoint: {
      running_ = false;
      const uint32_t at = core_.stop_address();
      stop_ = {StopKind::kWatchpoint, watch_kind_at(at), at};
      break;
    }
    case emu::StopReason::kFault:
      set_exited();
      break;
    default:
      // The end of a run slice, a stop request, an idle wait: the front end decides
      // (it alone knows whether emulated time is up).
      break;
  }
}

BreakKind CoreTarget::watch_kind_at(uint32_t at) const {
  // The kind of the watchpoint that covers the address (a write watch when several do).
  BreakKind kind = BreakKind::kWriteWatch;
  bool found = false;
  for (const auto& [k, address, length] : watchpoints_)
    if (at >= address && at - address < length && (!found || k == BreakKind::kWriteWatch)) {
      kind = k;
      found = true;
    }
  return kind;
}

void CoreTarget::report_history_error(const std::string& error) const {
  std::fprintf(stderr, "boardsim: reverse execution: %s\n", error.c_str());
}

StopEvent CoreTarget::reverse_step() {
  running_ = false;
  if (!history_ || killed_ || exited_) return stop_;
  const uint64_t now = core_.position();
  if (now <= history_->begin()) {
    stop_ = {StopKind::kStep, BreakKind::kWriteWatch, 0, HistoryEdge::kBegin};
    return stop_;
  }
  std::string error;
  stop_ = {StopKind::kStep};
  // The position before this one; the second half of a Thumb BL pair is no place to
  // stop at (the pair runs as one), so the run may come out at this one again: then
  // the one before that.
  for (uint64_t target = now - 1;; --target) {
    if (!history_->seek(target, error)) {
      report_history_error(error);
      stop_.edge = HistoryEdge::kBegin;
      break;
    }
    if (core_.position() < now || target == history_->begin() || now - target >= 4) break;
  }
  return stop_;
}

void CoreTarget::reverse_resume() {
  running_ = false;
  if (!history_ || killed_ || exited_) return;
  std::string error;
  const uint64_t now = core_.position();
  const std::optional<emu::History::Stop> found = history_->last_stop_before(now, error);
  if (!error.empty()) report_history_error(error);
  error.clear();
  if (!found) {
    if (!history_->seek(history_->begin(), error)) report_history_error(error);
    stop_ = {StopKind::kBreakpoint, BreakKind::kWriteWatch, 0, HistoryEdge::kBegin};
    return;
  }
  if (!history_->seek(found->position, error)) report_history_error(error);
  if (found->reason == emu::StopReason::kWatchpoint)
    stop_ = {StopKind::kWatchpoint, watch_kind_at(found->address), found->address};
  else
    stop_ = {StopKind::kBreakpoint};
}

}  // namespace debug
