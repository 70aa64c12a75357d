// The monitor commands of the emulated board ("monitor ..." in gdb, "process plugin
// packet monitor ..." in LLDB):
//
//   reset            the board starts again from its reset vector; time runs on
//   time             emulated time and the instructions executed
//   savestate FILE   writes a snapshot to FILE (emu/snapshot.h says what it holds)
//   loadstate FILE   continues from a snapshot of the same image
//
// The debugger keeps what it has read of registers and memory until the target next
// stops: after reset and loadstate, step or "maint flush register-cache" shows the new
// state.
#pragma once

#include "core_target.h"
#include "emu/core.h"
#include "monitor.h"
#include "sim/state.h"

namespace debug {

void add_board_commands(Monitor& monitor, emu::Core& core, CoreTarget& target,
                        const sim::ImageIdentity& image);

// "1.250000000 s" for a time in picoseconds.
std::string format_seconds(sim::Picos t);

}  // namespace debug
