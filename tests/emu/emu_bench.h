// A bench for emulator tests: the real ARM image on the emulated board, its console
// captured, keys typed at the line rate, symbols of the image at hand. Every wait is
// bounded in emulated time.
//
//   emutest::Bench bench;                        // boots firmware.elf
//   ASSERT_TRUE(bench.loaded()) << bench.load_error();
//   EXPECT_TRUE(bench.wait_for("UART0 setup...", 2.0));
//   bench.send("6");
//   EXPECT_TRUE(bench.wait_for("currently on", 1.0));
//   EXPECT_EQ(bench.read_u8("temp_baud"), 6);
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "emu/core.h"
#include "sim/board.h"
#include "sim/serial.h"
#include "sim/serial_source.h"

namespace emutest {

// Path of an image built by the target build ("firmware", "runtime_test", ...), as ELF or
// as another of the files written beside it (".hex", ".upd", ...).
std::string image_path(const std::string& name, const std::string& extension = ".elf");
// Path of the firmware image itself.
inline const std::string kFirmware = image_path("firmware");

class ConsoleCapture : public sim::SerialSink {
 public:
  explicit ConsoleCapture(const sim::Clock& clock) : clock_(clock) {}
  void receive_frame(const sim::SerialFrame& frame) override {
    bytes.push_back(static_cast<char>(frame.data));
    times.push_back(clock_.now());
  }
  std::string bytes;
  std::vector<sim::Picos> times;  // emulated time at which each byte was complete

 private:
  const sim::Clock& clock_;
};

class Bench {
 public:
  explicit Bench(const std::string& image_name = "firmware");
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  bool loaded() const { return loaded_; }
  const std::string& load_error() const { return load_error_; }

  // Console of UART0.
  const std::string& output() const { return console_.bytes; }
  const std::vector<sim::Picos>& output_times() const { return console_.times; }
  void send(std::string_view text) { keys_.send(text); }

  // Runs until `text` appears in the console output after what earlier waits matched,
  // for at most `seconds` of emulated time.
  ::testing::AssertionResult wait_for(const std::string& text, double seconds);
  // Runs until the PC reaches `symbol`, for at most `seconds` of emulated time.
  ::testing::AssertionResult run_to(const std::string& symbol, double seconds);
  emu::StopReason run_for(double seconds);

  // Symbols of the image (ELF or readable C++ names); a missing symbol fails the test.
  uint32_t address_of(const std::string& symbol);
  uint32_t read_u32(const std::string& symbol, uint32_t offset = 0);
  uint8_t read_u8(const std::string& symbol, uint32_t offset = 0);
  void write_u32(const std::string& symbol, uint32_t value);
  std::vector<uint32_t> read_words(const std::string& symbol, size_t count);

  // Unclaimed or unimplemented peripheral accesses fail the test unless allowed.
  void allow_bus_faults() { fail_on_bus_fault_ = false; }

  sim::Board board;
  emu::Core core{board};

 private:
  ConsoleCapture console_{board.clock};
  sim::SerialSource keys_{board.clock, &board.uart0};
  size_t matched_ = 0;
  bool loaded_ = false;
  bool fail_on_bus_fault_ = true;
  std::string load_error_;
};

inline sim::Picos seconds(double s) { return static_cast<sim::Picos>(s * sim::kPicosPerSecond); }

}  // namespace emutest
