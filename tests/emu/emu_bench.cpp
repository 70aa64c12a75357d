/*
 * Drives the emulated core in runs bounded by emulated time and turns the way each run stops into
 * a test result. The constructor connects the console capture and the bus fault handler before it
 * loads the image. The waits then advance the board clock, and the memory helpers look a symbol up
 * and access the core's memory at its address. Those helpers record a failure and go on, so a test
 * continues after one.
 */
#include "emu_bench.h"

#include <cstring>

#ifndef EMU_IMAGE_DIR
#error "EMU_IMAGE_DIR must name the directory of the target images"
#endif

namespace emutest {

std::string image_path(const std::string& name, const std::string& extension) {
  return std::string(EMU_IMAGE_DIR) + "/" + name + extension;
}

Bench::Bench(const std::string& image_name) {
  board.uart0.set_output(&console_);
  // The flag is read at each fault, so allow_bus_faults() also works after construction.
  board.bus.set_fault_handler([this](const sim::BusAccess& a, const std::string& why) {
    if (!fail_on_bus_fault_) return;
    ADD_FAILURE() << "bus: " << why << (a.is_write ? " write" : " read") << " at 0x" << std::hex
                  << a.address << " from PC 0x" << core.mmio_pc() << " ("
                  << core.describe(core.mmio_pc()) << ")";
  });
  loaded_ = core.load_file(image_path(image_name), load_error_);
}

::testing::AssertionResult Bench::wait_for(const std::string& text, double secs) {
  // The parameter is `secs` because the name `seconds` would hide the conversion function called
  // here.
  const sim::Picos deadline = board.clock.now() + seconds(secs);
  for (;;) {
    // The search comes before any run, so text already captured succeeds without advancing the
    // clock.
    const size_t at = console_.bytes.find(text, matched_);
    if (at != std::string::npos) {
      // The next wait starts behind this match: after "ok" matches at offset 10, the search
      // resumes at 12.
      matched_ = at + text.size();
      return ::testing::AssertionSuccess();
    }
    // Run in short stretches so that the wait ends soon after the text is complete.
    const sim::Picos until = std::min(deadline, board.clock.now() + 2 * sim::kPicosPerMilli);
    const emu::StopReason r = core.run(until);
    if (r == emu::StopReason::kFault)
      return ::testing::AssertionFailure() << "emulator fault: " << core.fault_message();
    if (board.clock.now() >= deadline || r == emu::StopReason::kIdle) {
      // The last stretch may have completed the text; the next pass then finds it and advances
      // matched_.
      if (console_.bytes.find(text, matched_) != std::string::npos) continue;
      return ::testing::AssertionFailure()
             << "\"" << text << "\" not seen within " << secs
             << " s; console after the last match: \"" << console_.bytes.substr(matched_) << "\"";
    }
  }
}

::testing::AssertionResult Bench::run_to(const std::string& symbol, double secs) {
  const auto address = core.symbol(symbol);
  if (!address) return ::testing::AssertionFailure() << "no symbol " << symbol;
  core.add_breakpoint(*address);
  const emu::StopReason r = core.run(board.clock.now() + seconds(secs));
  core.remove_breakpoint(*address);
  // Another breakpoint hit first also ends the run, hence the address comparison.
  if (r == emu::StopReason::kBreakpoint && core.stop_address() == *address)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << symbol << " not reached within " << secs << " s (stop: " << emu::to_string(r) << ", PC "
         << core.describe(core.pc()) << ")";
}

emu::StopReason Bench::run_for(double secs) { return core.run(board.clock.now() + seconds(secs)); }

uint32_t Bench::address_of(const std::string& symbol) {
  const auto address = core.symbol(symbol);
  if (!address) {
    ADD_FAILURE() << "no symbol " << symbol << " in the image";
    // Callers go on with address 0, plus their offset, after the recorded failure.
    return 0;
  }
  return *address;
}

uint32_t Bench::read_u32(const std::string& symbol, uint32_t offset) {
  const auto v = core.read_u32(address_of(symbol) + offset);
  if (!v) ADD_FAILURE() << "cannot read " << symbol;
  return v.value_or(0);
}

uint8_t Bench::read_u8(const std::string& symbol, uint32_t offset) {
  const auto v = core.read_u8(address_of(symbol) + offset);
  if (!v) ADD_FAILURE() << "cannot read " << symbol;
  return v.value_or(0);
}

void Bench::write_u32(const std::string& symbol, uint32_t value) {
  if (!core.write_memory(address_of(symbol), &value, sizeof value))
    ADD_FAILURE() << "cannot write " << symbol;
}

std::vector<uint32_t> Bench::read_words(const std::string& symbol, size_t count) {
  std::vector<uint32_t> words(count);
  // With a count of 0 the symbol is not even looked up, so a missing one goes unreported.
  if (count && !core.read_memory(address_of(symbol), words.data(), count * 4))
    ADD_FAILURE() << "cannot read " << symbol;
  return words;
}

}  // namespace emutest
