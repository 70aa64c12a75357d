/*
 * Collects what the board does between two updates and carries commands back to it. Listeners
 * registered in the constructor append line changes and serial bytes to one shared update, within
 * limits. At a slice boundary, waiting commands are applied first; then, once a frame interval has
 * passed, the board's state is sampled into that update, which is moved to the link and started
 * afresh. Nothing here locks the shared update, so listeners and publishing must run on one
 * thread.
 */
#include "bridge.h"

#include <numeric>

#include "sim/vcd_writer.h"
#include "web_config.h"

namespace web {

namespace {
constexpr auto kRatioWindow = std::chrono::seconds(1);
uint64_t to_ns(sim::Picos t) { return t / sim::kPicosPerNano; }
}  // namespace

// A line's position in this vector is the index that line events, the busy list and the level
// strings use, so they depend on this order.
std::vector<LineInfo> Bridge::board_lines() {
  std::vector<LineInfo> lines;
  for (unsigned port = 0; port < 2; ++port) {
    for (unsigned line = 0; line < 32; ++line) {
      std::string name = sim::VcdWriter::board_name(port, line);
      if (!name.empty())
        lines.push_back({std::move(name), static_cast<uint8_t>(port), static_cast<uint8_t>(line)});
    }
  }
  return lines;
}

Bridge::Bridge(sim::Board& board, sim::SerialSource& console_keys,
               std::function<void()> reset_board, BoardLink& link)
    : board_(board),
      console_keys_(console_keys),
      reset_board_(std::move(reset_board)),
      link_(link),
      lines_(board_lines()),
      changes_per_line_(lines_.size(), 0),
      ratio_wall_(Clock::now()),
      ratio_emu_(board.clock.now()) {
  line_index_.fill(-1);
  for (size_t i = 0; i < lines_.size(); ++i)
    line_index_[lines_[i].port * 32u + lines_[i].line] = static_cast<int>(i);
  // The listeners hold a weak pointer, so lock() gives null once the bridge's alive_ is destroyed,
  // and they then leave this alone. Capturing the shared pointer would keep it alive.
  std::weak_ptr<bool> alive = alive_;
  board_.gpio.add_listener([this, alive](const sim::LineChange& change) {
    if (alive.lock()) on_line_change(change);
  });
  board_.uart0.on_transmit([this, alive](uint8_t byte, sim::Picos) {
    if (alive.lock()) collect(collecting_.console, byte);
  });
  board_.uart1.on_transmit([this, alive](uint8_t byte, sim::Picos) {
    if (alive.lock()) on_uart1_byte(byte);
  });
  // Starting from the current counts keeps earlier transfers from showing as activity in the first
  // update.
  const sim::SdCard::Counters& card = board_.card.counters();
  last_blocks_read_ = card.blocks_read;
  last_blocks_written_ = card.blocks_written;
}

Bridge::~Bridge() { *alive_ = false; }

void Bridge::on_line_change(const sim::LineChange& change) {
  const int index = line_index_[change.port * 32u + change.line];
  if (index < 0) return;
  const auto i = static_cast<size_t>(index);
  const auto line = static_cast<uint16_t>(index);
  // The count goes up even for a dropped change, so it equals the limit plus one just once per
  // update and the line enters the busy list once.
  if (++changes_per_line_[i] > kMaxLineChangesPerLine ||
      collecting_.changes.size() >= kMaxLineChangesPerUpdate) {
    if (changes_per_line_[i] == kMaxLineChangesPerLine + 1) collecting_.busy.push_back(line);
    ++collecting_.changes_dropped;
    return;
  }
  collecting_.changes.push_back({to_ns(change.time), line, change.level});
}

// What UART1 sends reaches the device the multiplexer selects; the page shows the
// Bluetooth and auxiliary ports' part of it.
void Bridge::on_uart1_byte(uint8_t byte) {
  const unsigned channel = board_.mux.selected();
  if (channel == 2) collect(collecting_.bt, byte);
  if (channel == 3) collect(collecting_.aux, byte);
}

void Bridge::collect(std::string& bytes, uint8_t byte) {
  // A full buffer keeps its oldest bytes and counts the new ones as dropped, whereas Update::merge
  // cuts the oldest.
  if (bytes.size() < kMaxSerialBytesPerUpdate)
    bytes += static_cast<char>(byte);
  else
    ++collecting_.serial_bytes_dropped;
}

void Bridge::at_slice_boundary() {
  if (link_.commands_pending()) take_commands();
  const Clock::time_point wall = Clock::now();
  if (wall - last_publish_ >= kFrameInterval) publish(wall);
}

void Bridge::flush() {
  take_commands();
  publish(Clock::now());
}

void Bridge::take_commands() {
  for (const Command& command : link_.take_commands()) apply(command);
}

void Bridge::apply(const Command& command) {
  switch (command.kind) {
    case Command::Kind::kSend:
      switch (command.port) {
        // A send is taken whole or refused whole; a refusal adds its full length to the counter.
        case Port::kConsole:
          // Keys beyond what the line can take in a while are refused, not queued for ever.
          if (console_keys_.pending() + command.bytes.size() > kMaxPendingKeyBytes)
            console_bytes_refused_ += command.bytes.size();
          else
            console_keys_.send(command.bytes);
          break;
        case Port::kBluetooth:
          board_.bt.send(command.bytes);
          break;
        case Port::kAux:
          board_.aux.send(command.bytes);
          break;
      }
      break;
    case Command::Kind::kAccel:
      board_.accel.set_acceleration(command.accel);
      break;
    case Command::Kind::kCardInsert:
      board_.card.set_inserted(true);
      break;
    case Command::Kind::kCardRemove:
      board_.card.set_inserted(false);
      break;
    case Command::Kind::kReset:
      reset_board_();
      break;
    case Command::Kind::kGpsFix: {
      sim::GpsFix fix = board_.gps.fix();
      fix.latitude = command.latitude;
      fix.longitude = command.longitude;
      board_.gps.set_fix(fix);
      break;
    }
    case Command::Kind::kGpsLog:
      board_.gps.set_log(command.bytes);
      break;
  }
}

// Assigns collecting_ anew because a moved-from update has unspecified contents. The per-line
// counts are cleared with it; otherwise a line over its limit would stay muted in later updates.
void Bridge::publish(Clock::time_point wall) {
  last_publish_ = wall;
  collecting_.state = sample(wall);
  link_.publish(std::move(collecting_));
  collecting_ = Update{};
  std::fill(changes_per_line_.begin(), changes_per_line_.end(), 0);
}

// Meant to run once per update: it moves the baselines for the ratio and the card activity, so a
// second call straight after would report no activity.
BoardState Bridge::sample(Clock::time_point wall) {
  BoardState s;
  const sim::Picos now = board_.clock.now();
  s.time_ns = to_ns(now);
  if (wall - ratio_wall_ >= kRatioWindow) {
    const double seconds = std::chrono::duration<double>(wall - ratio_wall_).count();
    // 2 emulated seconds over 4 wall seconds give 0.5. Until the first window has passed, the
    // ratio stays 0.
    ratio_ = static_cast<double>(now - ratio_emu_) / sim::kPicosPerSecond / seconds;
    ratio_wall_ = wall;
    ratio_emu_ = now;
  }
  s.ratio = ratio_;
  s.levels.reserve(lines_.size());
  s.outputs.reserve(lines_.size());
  for (const LineInfo& l : lines_) {
    s.levels += board_.gpio.level(l.port, l.line) ? '1' : '0';
    s.outputs += board_.gpio.is_output(l.port, l.line) ? '1' : '0';
  }
  const sim::SdCard& card = board_.card;
  const sim::SdCard::Counters& counters = card.counters();
  s.card_inserted = card.inserted();
  s.card_selected = card.selected();
  s.card_powered = card.powered();
  // Writing wins when blocks were both read and written since the last sample.
  s.card_activity = counters.blocks_written != last_blocks_written_ ? "writing"
                    : counters.blocks_read != last_blocks_read_     ? "reading"
                                                                    : "";
  last_blocks_read_ = counters.blocks_read;
  last_blocks_written_ = counters.blocks_written;
  // The uint64_t start value sets the type of the sum; a plain 0 would add up in int.
  s.card_commands =
      std::accumulate(counters.commands.begin(), counters.commands.end(), uint64_t{0});
  s.card_blocks_read = counters.blocks_read;
  s.card_blocks_written = counters.blocks_written;
  s.card_spi_bytes = counters.spi_bytes;
  s.mux_channel = board_.mux.selected();
  s.high_range = board_.accel.high_range();
  s.accel = board_.accel.acceleration();
  s.gps_powered = board_.gps.powered();
  s.gps_log = board_.gps.replaying_log();
  s.gps_latitude = board_.gps.fix().latitude;
  s.gps_longitude = board_.gps.fix().longitude;
  s.gps_sets = board_.gps.sets_sent();
  s.cell_on = board_.cell.on();
  s.cell_last_pulse_ns = to_ns(board_.cell.last_pulse());
  return s;
}

}  // namespace web
