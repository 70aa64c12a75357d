// The board's side of the web view. It watches the board as the value change dump and the
// terminal do (every change of a board line, every byte UART0 sends, every byte UART1
// sends to the Bluetooth or auxiliary port), samples the rest of the board's state (card,
// multiplexer, accelerometer, GPS receiver, cell module, time) when it hands an update
// over, and carries out the pages' commands.
//
// Everything happens on the board's thread at slice boundaries (at_slice_boundary()),
// while no instruction runs: commands in the order the pages sent them, so a run is the
// same for the same commands at the same emulated times; an update at most once a frame
// of wall time. What it collects between two updates is bounded (web_config.h).
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "board_link.h"
#include "protocol.h"
#include "sim/board.h"
#include "sim/serial_source.h"

namespace web {

class Bridge {
 public:
  using Clock = std::chrono::steady_clock;

  // `console_keys` takes the bytes for UART0 (the source the terminal feeds too);
  // `reset_board` resets the board and the processor.
  Bridge(sim::Board& board, sim::SerialSource& console_keys, std::function<void()> reset_board,
         BoardLink& link);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The board's lines the page shows: those the board wires to something, by the names
  // of the value change dump.
  static std::vector<LineInfo> board_lines();

  // Commands first, then an update if a frame has passed since the last one.
  void at_slice_boundary();
  // Applies the commands waiting and hands over an update now.
  void flush();

  uint64_t console_bytes_refused() const { return console_bytes_refused_; }

 private:
  static constexpr size_t kPinSlots = 64;  // port * 32 + line

  void take_commands();
  void apply(const Command& command);
  void on_line_change(const sim::LineChange& change);
  void on_uart1_byte(uint8_t byte);
  void collect(std::string& bytes, uint8_t byte);
  void publish(Clock::time_point wall);
  BoardState sample(Clock::time_point wall);

  sim::Board& board_;
  sim::SerialSource& console_keys_;
  std::function<void()> reset_board_;
  BoardLink& link_;
  const std::vector<LineInfo> lines_;
  std::array<int, kPinSlots> line_index_{};  // -1: not a board line
  // Shared with the listeners on the board, which the board never removes: once the
  // bridge is gone they see false and do nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  Update collecting_;
  std::vector<size_t> changes_per_line_;
  Clock::time_point last_publish_{};
  uint64_t last_blocks_read_ = 0;
  uint64_t last_blocks_written_ = 0;
  // The emulated/wall ratio over the last second or so.
  Clock::time_point ratio_wall_;
  sim::Picos ratio_emu_;
  double ratio_ = 0;
  uint64_t console_bytes_refused_ = 0;
};

}  // namespace web
