// boardsim's device options on the real image: the accelerometer's acceleration, the
// GPS receiver's replayed log, the Bluetooth port on a file and the value change dump.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "boardsim_process.h"
#include "emu_bench.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace {

using boardtest::read_file;

#ifdef BOARDSIM_PATH

using BoardsimRun = debugtest::ShellRun;

// The leak check is off for the child: the emulator library keeps a few bytes to the
// end of the process.
BoardsimRun run_menu(const std::string& args) {
  // The arguments go through a shell, so callers must quote values with spaces or backslashes
  // themselves. stderr is merged into the captured text, so messages show up in r.out too.
  const std::string command = "ASAN_OPTIONS=detect_leaks=0 '" + std::string(BOARDSIM_PATH) + "' '" +
                              emutest::image_path("firmware") + "' --timeout 5 " + args + " 2>&1";
  return debugtest::run_shell(command);
}

// There is no clamping here, so the voltage must lie within 0 to 3.3 V.
int code(double volts) { return static_cast<int>(std::lround(volts / 3.3 * 1023)); }

// The shell's single quotes keep the backslashes, so boardsim receives the escapes as text.
const char* const kExpectMenuEnd = "--expect 'exit)\\r\\r\\n'";

TEST(MenuBoardsim, DeviceOptions) {
  const test_support::ScratchDir dir;
  const std::string base = dir.file("run");
  const std::string nmea = base + ".nmea", bt = base + ".bt", vcd = base + ".vcd";
  {
    // Binary mode keeps the CR LF pairs exactly as written.
    std::ofstream log(nmea, std::ios::binary);
    log << "$GPGGA,101010.000,4000.0000,N,10500.0000,W,1,04,2.0,1600.0,M,-21.0,M,,0000*58\r\n"
           "$GPRMC,101010.000,A,4000.0000,N,10500.0000,W,0.00,0.00,050526,,,A*7E\r\n";
  }
  // The steps run in order on one board: a readout ended by a space, two presses of 3 to the
  // Bluetooth port, the bridge with some text, two more presses back to the GPS receiver, then
  // power, 4800 baud and the bridge again. Waiting for the menu after each stage keeps a key from
  // reaching the stage before.
  const BoardsimRun r =
      run_menu("--accel 0.5,-0.25,1.5 --gps-nmea '" + nmea + "' --bt '" + bt + "' --vcd '" + vcd +
               "' " + kExpectMenuEnd + " --send 1 --expect 'z = ' --send ' ' " + kExpectMenuEnd +
               " --send 33 --expect 'Bluetooth port' " + kExpectMenuEnd +
               " --send 8 --send 'to the port' --send '\\x13' " + kExpectMenuEnd +  //
               " --send 33 --send 6 --send 5 --expect 4800 " + kExpectMenuEnd +
               " --send 8 --expect '$GPRMC,101010.000' --send '\\x13' " + kExpectMenuEnd);
  ASSERT_EQ(r.code, 0) << r.out.substr(r.out.size() > 600 ? r.out.size() - 600 : 0);

  // The board is still in the 1.5g range, at 0.8 V per g around 1.65 V.
  const std::string reading = "x = " + std::to_string(code(1.65 + 0.5 * 0.8)) +
                              "\ty = " + std::to_string(code(1.65 - 0.25 * 0.8)) +
                              "\tz = " + std::to_string(code(1.65 + 1.5 * 0.8));
  EXPECT_NE(r.out.find(reading), std::string::npos) << reading;
  EXPECT_NE(r.out.find("$GPGGA,101010.000,4000.0000,N,10500.0000,W"), std::string::npos)
      << "the log, replayed";
  // An exact match: the control-S that closed the bridge must not be in the file.
  EXPECT_EQ(read_file(bt), "to the port");

  const std::string dump = read_file(vcd);
  // rfind with position 0 tests for a prefix.
  EXPECT_EQ(dump.rfind("$date", 0), 0u);
  for (const char* name : {" led0 ", " gps_power ", " cell_pulse ", " mux_sel0 ", " mux_sel1 ",
                           " accel_range ", " sd_cs "}) {
    EXPECT_NE(dump.find(name), std::string::npos) << name;
  }
}

TEST(MenuBoardsim, BadDeviceOptionsAreRefused) {
  // Too few values, values that are not numbers, too many values, and a log that cannot be opened.
  for (const std::string args :
       {"--accel 1,2", "--accel a,b,c", "--accel 1,2,3,4", "--gps-nmea /nonexistent/log"}) {
    // The time limit ends the run soon if an option is accepted after all.
    const BoardsimRun r = run_menu(args + " --time-limit 0.1");
    EXPECT_EQ(r.code, 2) << args << ": " << r.out;
  }
}

#endif

}  // namespace
