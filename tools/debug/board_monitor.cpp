/*
 * Registers monitor commands that reset, time, save and reload the emulated board, each a lambda
 * that returns its outcome as text. The handlers keep references to the core and, where they need
 * it, the target, so both must outlive the monitor's use of them. The commands that replace the
 * board's state also tell the target, while those that only read it do not.
 */
#include "board_monitor.h"

#include <cinttypes>
#include <cstdio>

#include "emu/snapshot.h"

namespace debug {

std::string format_seconds(sim::Picos t) {
  char buf[48];
  // The remainder is cut down to whole nanoseconds and padded to nine digits: 1250000000000 ps
  // gives 1 and 250000000, printed as "1.250000000 s".
  std::snprintf(buf, sizeof buf, "%" PRIu64 ".%09" PRIu64 " s", t / sim::kPicosPerSecond,
                (t % sim::kPicosPerSecond) / sim::kPicosPerNano);
  return buf;
}

void add_board_commands(Monitor& monitor, emu::Core& core, CoreTarget& target,
                        const sim::ImageIdentity& image) {
  const auto position = [&core] {
    return format_seconds(core.board().clock.now()) + ", " + std::to_string(core.instructions()) +
           " instructions";
  };
  monitor.add({"reset", "", "start the board again from its reset vector (time runs on)",
               [&core, &target](std::string_view) {
                 core.board().reset();
                 core.reset();
                 // Comes after both resets because it restarts any reverse-execution history from
                 // the state the core is in at this moment.
                 target.state_changed();
                 return Monitor::ok("board reset; the core is at its reset vector\n");
               }});
  monitor.add({"time", "", "emulated time and instructions executed", [position](std::string_view) {
                 return Monitor::ok("emulated time " + position() + "\n");
               }});
  monitor.add({"savestate", "FILE", "write a snapshot to FILE",
               [&core, image, position](std::string_view file) {
                 std::string error;
                 if (!emu::save_state_file(core, image, std::string(file), error))
                   return Monitor::failure("savestate: " + error + "\n");
                 return Monitor::ok("saved the board at " + position() + " to " +
                                    std::string(file) + "\n");
               }});
  monitor.add({"loadstate", "FILE", "continue from a snapshot of this image in FILE",
               [&core, &target, image, position](std::string_view file) {
                 std::string error;
                 if (!emu::load_state_file(core, image, std::string(file), error))
                   return Monitor::failure("loadstate: " + error + "\n");
                 // Reached only after a successful load; position() below then reports the loaded
                 // time and instruction count.
                 target.state_changed();
                 return Monitor::ok("loaded " + std::string(file) + ": the board at " + position() +
                                    "\n");
               }});
}

}  // namespace debug
