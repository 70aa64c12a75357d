// The messages between the web view's page and its server, all JSON text over one
// WebSocket.
//
// From the page, one command per message (anything else is refused with a reason, and
// nothing reaches the board):
//   {"cmd":"send","port":"console"|"bt"|"aux","data":TEXT}   bytes for a serial port; TEXT
//                                                            holds one character per byte
//                                                            (U+0000 to U+00FF)
//   {"cmd":"accel","x":G,"y":G,"z":G}                        acceleration in g
//   {"cmd":"card","action":"insert"|"remove"}
//   {"cmd":"reset"}
//   {"cmd":"gps","lat":DEG,"lon":DEG}                        a fixed position
//   {"cmd":"gps-log","text":NMEA}                            a log to replay
//
// To the page: "hello" once on connecting (and again after the page fell behind): the
// board's lines, the tails of the serial ports and the line changes of the last seconds;
// then "update" at most once a frame: the board's state, the line changes and the serial
// bytes since the last one; "error" for a refused command. Serial bytes travel as text of
// one character per byte, as in "send".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/accelerometer.h"

namespace web {

enum class Port : uint8_t { kConsole, kBluetooth, kAux };

struct Command {
  enum class Kind : uint8_t { kSend, kAccel, kCardInsert, kCardRemove, kReset, kGpsFix, kGpsLog };
  Kind kind = Kind::kReset;
  Port port = Port::kConsole;  // kSend
  std::string bytes;           // kSend: the bytes; kGpsLog: the NMEA text
  sim::Acceleration accel;     // kAccel
  double latitude = 0;         // kGpsFix, degrees north
  double longitude = 0;        // kGpsFix, degrees east
};

// One message from a page; nullopt, with the reason in `error`, for anything that is not
// exactly one of the commands above with values in range.
std::optional<Command> parse_command(std::string_view text, std::string& error);

// A board line the page shows: the name the value change dump uses, and its pin.
struct LineInfo {
  std::string name;
  uint8_t port;
  uint8_t line;
};

struct LineEvent {
  uint64_t time_ns;
  uint16_t index;  // into the list of lines
  bool level;
};

// What the page shows that is not a stream, sampled when an update is made.
struct BoardState {
  uint64_t time_ns = 0;
  double ratio = 0;     // emulated time over wall time, lately
  std::string levels;   // '0' or '1' per line, in the order of the list of lines
  std::string outputs;  // '1' where the line is an output
  bool card_inserted = false;
  bool card_selected = false;
  bool card_powered = false;
  const char* card_activity = "";  // "reading", "writing" or "" since the last update
  uint64_t card_commands = 0;
  uint64_t card_blocks_read = 0;
  uint64_t card_blocks_written = 0;
  uint64_t card_spi_bytes = 0;
  unsigned mux_channel = 0;
  bool high_range = false;  // accelerometer at 6 g
  sim::Acceleration accel;
  bool gps_powered = false;
  bool gps_log = false;  // replaying a log rather than a fixed position
  double gps_latitude = 0;
  double gps_longitude = 0;
  uint64_t gps_sets = 0;
  bool cell_on = false;
  uint64_t cell_last_pulse_ns = 0;
};

// One update's worth: the state now and what happened since the last one.
struct Update {
  BoardState state;
  std::vector<LineEvent> changes;
  std::vector<uint16_t> busy;  // lines that changed more often than an update carries
  uint64_t changes_dropped = 0;
  std::string console, bt, aux;
  uint64_t serial_bytes_dropped = 0;

  // Appends a later update to this one (within the bounds of web_config.h).
  void merge(Update&& later);
};

// The multiplexer channel's name, as the firmware's menu prints it.
const char* channel_name(unsigned channel);

std::string encode_update(const Update& update);
// `history` is the line changes of the last seconds, `state` the last update's (empty: none yet).
std::string encode_hello(const std::vector<LineInfo>& lines, const std::vector<LineEvent>& history,
                         const std::string& console, const std::string& bt, const std::string& aux,
                         const std::optional<BoardState>& state);
std::string encode_error(std::string_view reason);

// Bytes as text of one character per byte (the page turns it back into bytes), and back;
// `from_byte_text` fails on a character above U+00FF.
std::string to_byte_text(std::string_view bytes);
std::optional<std::string> from_byte_text(std::string_view utf8);

}  // namespace web
