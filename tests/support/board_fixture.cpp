/*
 * Ties a simulated board to a gtest fixture, so that a bus fault fails the running test and
 * accesses made while recording is on land in one ordered vector. The constructor installs the
 * fault handler, the log's observer and the console sink, and the query methods then filter copies
 * out of that vector. run_until and run_for step the same board clock that stamps the logged
 * accesses and the serial frames.
 */
#include "support/board_fixture.h"

#include <iomanip>
#include <sstream>

namespace boardtest {

namespace {
std::string hex(uint32_t v) {
  std::ostringstream s;
  // setw holds for the next output only, so it must follow the "0x" prefix: 0x40 prints as
  // 0x00000040.
  s << "0x" << std::hex << std::uppercase << std::setw(8) << std::setfill('0') << v;
  return s.str();
}
}  // namespace

void PrintTo(const RegWrite& w, std::ostream* os) {
  *os << (w.name.empty() ? hex(w.address) : w.name) << " = " << hex(w.value);
}

void PrintTo(const Access& a, std::ostream* os) {
  *os << (a.is_write ? "write " : "read ")
      << (*a.name == '\0' ? hex(a.address) : std::string(a.name)) << " " << hex(a.value) << " ("
      << a.size << " bytes at " << a.time << " ps)";
}

// The observer keeps the addresses of this log, its recording_ flag, the bus and the clock, so
// none of them may move or go away while the bus is in use.
void AccessLog::attach(sim::Bus& bus, const sim::Clock& clock) {
  // While recording is off the bus leaves the log out altogether.
  bus.add_observer(
      [this, &bus, &clock](const sim::BusAccess& a) {
        accesses_.push_back({a.address, a.value, a.size, a.is_write, clock.now(),
                             bus.register_name(a.address, a.is_write)});
      },
      &recording_);
}

std::vector<Access> AccessLog::in_range(uint32_t base, uint32_t size) const {
  std::vector<Access> out;
  // Comparing the distance from base avoids computing base + size, which would wrap to 0 for base
  // 0xFFFFF000 and size 0x1000. The first test keeps the subtraction from wrapping.
  for (const Access& a : accesses_)
    if (a.address >= base && a.address - base < size) out.push_back(a);
  return out;
}

std::vector<RegWrite> AccessLog::writes() const { return writes_in(0, 0xFFFFFFFF); }

std::vector<RegWrite> AccessLog::writes_in(uint32_t base, uint32_t size) const {
  std::vector<RegWrite> out;
  for (const Access& a : in_range(base, size))
    if (a.is_write) out.push_back({a.address, a.value, a.name});
  return out;
}

std::vector<uint32_t> AccessLog::values_written_to(uint32_t address) const {
  std::vector<uint32_t> out;
  for (const Access& a : accesses_)
    if (a.is_write && a.address == address) out.push_back(a.value);
  return out;
}

size_t AccessLog::reads_of(uint32_t address) const {
  size_t n = 0;
  for (const Access& a : accesses_) n += (!a.is_write && a.address == address) ? 1 : 0;
  return n;
}

void SerialCapture::receive_frame(const sim::SerialFrame& frame) {
  frames_.push_back({frame.data, frame.bit_time, clock_.now()});
}

std::string SerialCapture::text() const {
  std::string s;
  for (const Received& r : frames_) s.push_back(static_cast<char>(r.data));
  return s;
}

BoardTest::BoardTest() {
  board.bus.set_fault_handler([](const sim::BusAccess& a, const std::string& why) {
    ADD_FAILURE() << "bus fault: " << why << " " << a.size << "-byte "
                  << (a.is_write ? "write" : "read") << " at " << hex(a.address) << " (value "
                  << hex(a.value) << ")";
  });
  log.attach(board.bus, board.clock);
  board.uart0.set_output(&console);
}

// Members are destroyed in reverse order, console before board, so the UART must let go of its
// sink here.
BoardTest::~BoardTest() { board.uart0.set_output(nullptr); }

void BoardTest::start_clocks_48mhz() {
  log.set_recording(false);
  auto feed = [this] {
    board.bus.write(sim::kScbBase + sim::Scb::PLLFEED, sim::Scb::kFeedFirst, 1);
    board.bus.write(sim::kScbBase + sim::Scb::PLLFEED, sim::Scb::kFeedSecond, 1);
  };
  board.bus.write(sim::kScbBase + sim::Scb::PLLCFG, 0x23, 1);
  feed();
  board.bus.write(sim::kScbBase + sim::Scb::PLLCON, sim::Scb::PLLCON_PLLE, 1);
  feed();
  board.bus.write(sim::kScbBase + sim::Scb::PLLCON, sim::Scb::PLLCON_PLLE | sim::Scb::PLLCON_PLLC,
                  1);
  feed();
  board.bus.write(sim::kScbBase + sim::Scb::VPBDIV, 1, 1);
  const bool locked =
      run_until([this] { return board.clock.cclk_hz() == 48'000'000; }, 10 * sim::Scb::kLockTime);
  // Recording resumes before the assertions because a failing ASSERT returns at once and would
  // leave the log paused.
  log.set_recording(true);
  ASSERT_TRUE(locked) << "PLL did not lock";
  ASSERT_EQ(board.clock.pclk_hz(), 48'000'000u);
}

// Steps from one clock event to the next and tests `done` at each stop, so a condition that holds
// only between events goes unseen. With a limit of 100 and events at 30 and 250, it tests at 0, 30
// and 100; holding exactly at the limit still counts.
bool BoardTest::run_until(const std::function<bool()>& done, sim::Picos limit) {
  const sim::Picos end = board.clock.now() + limit;
  while (!done()) {
    if (board.clock.now() >= end) return false;
    auto next = board.clock.next_event_time();
    board.clock.advance_to(next && *next < end ? *next : end);
  }
  return true;
}

void BoardTest::run_for(sim::Picos span) { board.clock.advance_to(board.clock.now() + span); }

}  // namespace boardtest
