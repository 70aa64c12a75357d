// A board model on the register seam for host tests of firmware modules.
//
// BoardTest builds a sim::Board, attaches it to the seam (every register access of the
// firmware under test goes to the board's bus), turns every bus fault into a test
// failure, records every bus access in order (AccessLog) and captures the bytes UART0
// transmits (console). run_until and run_for advance emulated time with a bound.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "board/serial.h"
#include "seam/board_seam.h"
#include "sim/board.h"
#include "sim/serial.h"

namespace boardtest {

// The console output of rprintf, as the firmware's main opens it: UART0 through put_char.
inline int console_putchar(int c) {
  board::put_char(static_cast<char>(c));
  return c;
}

// One bus access as the log saw it.
struct Access {
  uint32_t address;
  uint32_t value;
  unsigned size;
  bool is_write;
  sim::Picos time;
  const char* name;  // the manual's register name ("" when none), never freed
};

// A register write as tests state it: address and value (the name is for messages).
struct RegWrite {
  uint32_t address;
  uint32_t value;
  std::string name = {};
  bool operator==(const RegWrite& other) const {
    return address == other.address && value == other.value;
  }
};
void PrintTo(const RegWrite& w, std::ostream* os);
void PrintTo(const Access& a, std::ostream* os);

// Records the accesses of a bus in order. Recording can be paused.
class AccessLog {
 public:
  void attach(sim::Bus& bus, const sim::Clock& clock);

  void clear() { accesses_.clear(); }
  void set_recording(bool on) { recording_ = on; }

  const std::vector<Access>& all() const { return accesses_; }
  // Accesses whose address lies in [base, base + size).
  std::vector<Access> in_range(uint32_t base, uint32_t size) const;
  // Every write, in order, as address and value.
  std::vector<RegWrite> writes() const;
  // Writes to addresses in [base, base + size), in order.
  std::vector<RegWrite> writes_in(uint32_t base, uint32_t size) const;
  // Values written to one address, in order.
  std::vector<uint32_t> values_written_to(uint32_t address) const;
  size_t reads_of(uint32_t address) const;

 private:
  std::vector<Access> accesses_;
  bool recording_ = true;
};

// Collects the frames a UART sends: attach it as the UART's output.
class SerialCapture : public sim::SerialSink {
 public:
  struct Received {
    uint8_t data;
    sim::Picos bit_time;
    sim::Picos time;  // when the stop bit was out
  };

  explicit SerialCapture(const sim::Clock& clock) : clock_(clock) {}
  void receive_frame(const sim::SerialFrame& frame) override;

  // The bytes as a string (binary-safe).
  std::string text() const;
  const std::vector<Received>& frames() const { return frames_; }
  void clear() { frames_.clear(); }

 private:
  const sim::Clock& clock_;
  std::vector<Received> frames_;
};

class BoardTest : public ::testing::Test {
 protected:
  BoardTest();
  ~BoardTest() override;

  // The clock plan the board runs with after start-up (PLL x4: CCLK = PCLK = 48 MHz),
  // programmed through the system control block on the bus, not through firmware.
  // The accesses it makes are not kept in the log.
  void start_clocks_48mhz();

  // Runs emulated time until `done` holds or `limit` has passed; true if it held.
  bool run_until(const std::function<bool()>& done, sim::Picos limit);
  // Runs emulated time for `span`.
  void run_for(sim::Picos span);

  sim::Board board;
  tools::BoardSeam seam{board};
  AccessLog log;
  SerialCapture console{board.clock};  // what UART0 transmits
};

}  // namespace boardtest
