/*
 * Translates between the page's JSON messages and the structs the board's side works with.
 * Incoming text is checked for syntax, then for a command name, then by a parser for that
 * command's fields; a failure at any stage leaves a reason in the error string and yields no
 * command. Outgoing messages carry their type in "t" and share the same helpers for state and line
 * changes. Serial bytes travel as text in which each byte is one character, converted by a
 * matching pair of functions. Updates can also be merged, within the same size limits.
 */
#include "protocol.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <nlohmann/json.hpp>

#include "web_config.h"

namespace web {

namespace {

using nlohmann::json;

// Exactly these keys (besides "cmd"), no others.
bool has_exactly(const json& msg, std::initializer_list<const char*> keys, std::string& error) {
  // The extra one is "cmd", which parse_command has already found to be a string. With the size
  // right and each of the distinct keys present, there is no room for another: a reset with one
  // added field has size 2 instead of 1 and is refused.
  if (msg.size() != keys.size() + 1) {
    error = "wrong fields for \"" + msg["cmd"].get<std::string>() + "\"";
    return false;
  }
  for (const char* key : keys) {
    if (!msg.contains(key)) {
      error = std::string("missing \"") + key + "\"";
      return false;
    }
  }
  return true;
}

// The key must exist, since operator[] on a const object does not allow a missing one; callers run
// has_exactly first. The limits are inclusive, and isfinite is needed because NaN would pass the
// comparison with the limit.
bool number_in(const json& msg, const char* key, double limit, double& out, std::string& error) {
  const json& v = msg[key];
  if (!v.is_number() || !std::isfinite(v.get<double>()) || std::fabs(v.get<double>()) > limit) {
    char range[64];
    std::snprintf(range, sizeof range, " must be a number from %g to %g", -limit, limit);
    error = std::string("\"") + key + "\"" + range;
    return false;
  }
  out = v.get<double>();
  return true;
}

bool parse_port(const json& v, Port& out) {
  if (!v.is_string()) return false;
  const std::string& name = v.get_ref<const std::string&>();
  if (name == "console") {
    out = Port::kConsole;
  } else if (name == "bt") {
    out = Port::kBluetooth;
  } else if (name == "aux") {
    out = Port::kAux;
  } else {
    return false;
  }
  return true;
}

bool parse_send(const json& msg, Command& cmd, std::string& error) {
  if (!has_exactly(msg, {"port", "data"}, error)) return false;
  if (!parse_port(msg["port"], cmd.port)) {
    error = "\"port\" must be \"console\", \"bt\" or \"aux\"";
    return false;
  }
  const json& data = msg["data"];
  // Stays empty both for a value that is not a string and for text with characters above U+00FF,
  // so one message covers both. The size limit applies to decoded bytes: U+00E9 takes two bytes of
  // UTF-8 but counts as one.
  std::optional<std::string> bytes;
  if (data.is_string()) bytes = from_byte_text(data.get_ref<const std::string&>());
  if (!bytes || bytes->empty() || bytes->size() > kMaxSendBytes) {
    error = "\"data\" must be text of 1 to " + std::to_string(kMaxSendBytes) +
            " characters from U+0000 to U+00FF";
    return false;
  }
  cmd.bytes = std::move(*bytes);
  return true;
}

bool parse_accel(const json& msg, Command& cmd, std::string& error) {
  // The chain stops at the first failure, so the error names that field. Axes already stored do no
  // harm, because parse_command discards the whole command.
  return has_exactly(msg, {"x", "y", "z"}, error) &&
         number_in(msg, "x", kMaxAccelerationG, cmd.accel.x, error) &&
         number_in(msg, "y", kMaxAccelerationG, cmd.accel.y, error) &&
         number_in(msg, "z", kMaxAccelerationG, cmd.accel.z, error);
}

bool parse_card(const json& msg, Command& cmd, std::string& error) {
  if (!has_exactly(msg, {"action"}, error)) return false;
  const json& action = msg["action"];
  // One command name covers two kinds, so the kind is set here and not by the caller. An action
  // that is not a string compares unequal to both and ends in the error.
  if (action == "insert") {
    cmd.kind = Command::Kind::kCardInsert;
  } else if (action == "remove") {
    cmd.kind = Command::Kind::kCardRemove;
  } else {
    error = "\"action\" must be \"insert\" or \"remove\"";
    return false;
  }
  return true;
}

bool parse_gps_log(const json& msg, Command& cmd, std::string& error) {
  if (!has_exactly(msg, {"text"}, error)) return false;
  const json& text = msg["text"];
  std::optional<std::string> bytes;
  if (text.is_string()) bytes = from_byte_text(text.get_ref<const std::string&>());
  // A '$' somewhere in the text is the whole test; the sentences themselves are not parsed here.
  if (!bytes || bytes->find('$') == std::string::npos) {
    error = "\"text\" must be NMEA sentences";
    return false;
  }
  cmd.bytes = std::move(*bytes);
  return true;
}

json state_json(const BoardState& s) {
  return {
      {"time", s.time_ns},
      {"ratio", s.ratio},
      {"levels", s.levels},
      {"outputs", s.outputs},
      {"card",
       {{"inserted", s.card_inserted},
        {"selected", s.card_selected},
        {"powered", s.card_powered},
        {"activity", s.card_activity},
        {"commands", s.card_commands},
        {"blocksRead", s.card_blocks_read},
        {"blocksWritten", s.card_blocks_written},
        {"spiBytes", s.card_spi_bytes}}},
      {"mux", {{"channel", s.mux_channel}, {"name", channel_name(s.mux_channel)}}},
      {"accel",
       {{"x", s.accel.x}, {"y", s.accel.y}, {"z", s.accel.z}, {"highRange", s.high_range}}},
      {"gps",
       {{"powered", s.gps_powered},
        {"log", s.gps_log},
        {"lat", s.gps_latitude},
        {"lon", s.gps_longitude},
        {"sets", s.gps_sets}}},
      {"cell", {{"on", s.cell_on}, {"lastPulse", s.cell_last_pulse_ns}}},
  };
}

json changes_json(const std::vector<LineEvent>& changes) {
  json out = json::array();
  // Each event becomes a compact array: time 1500, index 7 and a high level give [1500,7,1].
  for (const LineEvent& c : changes) out.push_back({c.time_ns, c.index, c.level ? 1 : 0});
  return out;
}

// Keeps the newest `limit` bytes of `to` after appending `more`; returns the bytes cut.
uint64_t append_bounded(std::string& to, std::string_view more, size_t limit) {
  to.append(more);
  if (to.size() <= limit) return 0;
  // With a limit of 10, 8 bytes held and 5 appended, 3 are cut from the front.
  const size_t cut = to.size() - limit;
  to.erase(0, cut);
  return cut;
}

}  // namespace

std::optional<Command> parse_command(std::string_view text, std::string& error) {
  const json msg = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (msg.is_discarded()) {
    error = "not JSON";
    return std::nullopt;
  }
  // The field parsers and the get_ref below rely on this check of "cmd".
  if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
    error = "not a command: an object with \"cmd\" is expected";
    return std::nullopt;
  }
  const std::string& name = msg["cmd"].get_ref<const std::string&>();
  Command cmd;
  bool ok = false;
  if (name == "send") {
    cmd.kind = Command::Kind::kSend;
    ok = parse_send(msg, cmd, error);
  } else if (name == "accel") {
    cmd.kind = Command::Kind::kAccel;
    ok = parse_accel(msg, cmd, error);
  } else if (name == "card") {
    ok = parse_card(msg, cmd, error);
  } else if (name == "reset") {
    cmd.kind = Command::Kind::kReset;
    ok = has_exactly(msg, {}, error);
  } else if (name == "gps") {
    cmd.kind = Command::Kind::kGpsFix;
    ok = has_exactly(msg, {"lat", "lon"}, error) &&
         number_in(msg, "lat", 90, cmd.latitude, error) &&
         number_in(msg, "lon", 180, cmd.longitude, error);
  } else if (name == "gps-log") {
    cmd.kind = Command::Kind::kGpsLog;
    ok = parse_gps_log(msg, cmd, error);
  } else {
    error = "unknown command \"" + name + "\"";
  }
  if (!ok) return std::nullopt;
  return cmd;
}

// Folds a later update into this one. The state is a snapshot, so the newer replaces the older.
// Line changes already held stay and the later ones are dropped when the list is full, while
// serial text loses its oldest bytes instead. Losses counted on either side are added to those
// made here.
void Update::merge(Update&& later) {
  state = std::move(later.state);
  for (const LineEvent& c : later.changes) {
    if (changes.size() < kMaxLineChangesPerUpdate)
      changes.push_back(c);
    else
      ++changes_dropped;
  }
  changes_dropped += later.changes_dropped;
  for (uint16_t line : later.busy)
    if (std::find(busy.begin(), busy.end(), line) == busy.end()) busy.push_back(line);
  serial_bytes_dropped += later.serial_bytes_dropped;
  serial_bytes_dropped += append_bounded(console, later.console, kMaxSerialBytesPerUpdate);
  serial_bytes_dropped += append_bounded(bt, later.bt, kMaxSerialBytesPerUpdate);
  serial_bytes_dropped += append_bounded(aux, later.aux, kMaxSerialBytesPerUpdate);
}

const char* channel_name(unsigned channel) {
  static constexpr const char* kNames[] = {"GPS", "cell", "Bluetooth port", "Aux port"};
  // Channels 2 and 3 must match the numbers Bridge::on_uart1_byte tests; 4 and above are "not
  // connected".
  return channel < std::size(kNames) ? kNames[channel] : "not connected";
}

std::string encode_update(const Update& update) {
  json msg = state_json(update.state);
  msg["t"] = "update";
  msg["changes"] = changes_json(update.changes);
  msg["busy"] = update.busy;
  msg["changesDropped"] = update.changes_dropped;
  // Raw serial bytes need not be valid UTF-8, on which dump() would throw, so they are converted
  // first.
  msg["console"] = to_byte_text(update.console);
  msg["bt"] = to_byte_text(update.bt);
  msg["aux"] = to_byte_text(update.aux);
  msg["serialDropped"] = update.serial_bytes_dropped;
  return msg.dump();
}

std::string encode_hello(const std::vector<LineInfo>& lines, const std::vector<LineEvent>& history,
                         const std::string& console, const std::string& bt, const std::string& aux,
                         const std::optional<BoardState>& state) {
  json list = json::array();
  for (const LineInfo& l : lines)
    list.push_back(
        {{"name", l.name}, {"pin", "P" + std::to_string(l.port) + "." + std::to_string(l.line)}});
  json msg = {{"t", "hello"},
              {"lines", list},
              {"history", changes_json(history)},
              {"console", to_byte_text(console)},
              {"bt", to_byte_text(bt)},
              {"aux", to_byte_text(aux)}};
  // Nested under "state" here, whereas encode_update puts the same fields at the top level.
  if (state) msg["state"] = state_json(*state);
  return msg.dump();
}

std::string encode_error(std::string_view reason) {
  return json{{"t", "error"}, {"message", reason}}.dump();
}

// Writes each byte as the UTF-8 form of the character with that number. Bytes from 0x80 take two:
// 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
std::string to_byte_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

// Reverses to_byte_text: 0xC3 0xA9 gives (3 << 6) | 0x29 = 0xE9. Empty text gives an empty string,
// not nullopt, so callers that need content check for it themselves.
std::optional<std::string> from_byte_text(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      continue;
    }
    // Only the two-byte forms of U+0080 to U+00FF (lead byte 0xC2 or 0xC3).
    if ((b != 0xC2 && b != 0xC3) || i + 1 >= utf8.size()) return std::nullopt;
    // Advancing i here consumes the second byte, so the loop does not take it for a new character.
    const auto cont = static_cast<unsigned char>(utf8[++i]);
    if ((cont & 0xC0) != 0x80) return std::nullopt;
    out += static_cast<char>(((b & 0x03) << 6) | (cont & 0x3F));
  }
  return out;
}

}  // namespace web
