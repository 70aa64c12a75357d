// The boot block's serial programming mode (ISP) on UART0, as the bench models it: the
// command handler that lpc21isp and the chip's other flashing tools speak to.
//
// Modelled: the hand-shake ("?", "Synchronized", the crystal frequency), echo (on until
// "A 0"), and the commands U (unlock), A (echo), J (part ID), K (boot code version),
// W and R (RAM in and memory out, uuencoded, with a checksum after every 20 lines and at
// the end, answered OK or RESEND), P, E, I, C and M (through BootBlock, with its rules and
// status codes), G (go, after which the processor runs from the address in ARM or Thumb
// state). Writing, erasing and going stay locked until "U 23130".
//
// Not modelled: B (baud rate: answered INVALID_COMMAND), the time programming takes, code
// read protection, and the RAM the chip's handler uses for itself (0x40000120 to
// 0x400001FF is written like any other).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "emu/boot_block.h"
#include "sim/board.h"

namespace emu {

class Core;

class IspHandler {
 public:
  // `go` is called for the G command with the address and whether it is Thumb code.
  using Go = std::function<void(uint32_t address, bool thumb)>;
  IspHandler(Core& core, BootBlock& flash, Go go);

  // Back to the state of a fresh reset: waiting for "?", echo on, locked.
  void reset();
  // A byte from the host; what the chip sends back (possibly nothing yet).
  std::string receive(char byte);

  bool synchronized() const { return stage_ == Stage::kCommands; }
  bool echo() const { return echo_; }

 private:
  enum class Stage { kAwaitQuestion, kAwaitSynchronized, kAwaitFrequency, kCommands };
  enum class Data { kNone, kWrite, kRead };

  std::string line(const std::string& text);
  std::string command(const std::string& text);
  std::string write_line(const std::string& text);
  std::string read_reply(const std::string& text);
  std::string send_read_block();
  std::string code(IapStatus status) const;

  Core& core_;
  BootBlock& flash_;
  Go go_;
  Stage stage_ = Stage::kAwaitQuestion;
  bool echo_ = true;
  bool unlocked_ = false;
  std::string pending_;  // the line received so far

  // A W or R in progress: where it is, what is left, the lines and sum since the last
  // checksum, and (for R) the block sent last, for a RESEND.
  Data data_ = Data::kNone;
  uint32_t data_address_ = 0;
  uint32_t data_left_ = 0;
  unsigned data_lines_ = 0;
  uint32_t data_sum_ = 0;
  std::vector<uint8_t> data_block_;
  uint32_t block_address_ = 0;
};

// The handler on UART0 while the chip is in ISP: what the host sends is taken from UART0's
// receiver and the answers are written to its transmitter, polled once a character time
// on the board's clock. UART0 is set to 8N1 at the rate nearest 115200 the peripheral
// clock allows (the bench takes the host's bytes at that rate, as autobaud would).
class IspPort {
 public:
  // `go` runs once the answer to a G has been sent.
  IspPort(sim::Board& board, IspHandler& handler);
  ~IspPort();
  IspPort(const IspPort&) = delete;
  IspPort& operator=(const IspPort&) = delete;
  void start();
  void stop();
  bool active() const { return active_; }
  // Ends ISP once what is queued has gone out, then calls `then`.
  void finish(std::function<void()> then);

 private:
  void poll();
  sim::Board& board_;
  IspHandler& handler_;
  std::string out_;
  std::function<void()> then_;
  sim::Clock::EventId event_ = 0;
  bool active_ = false;
};

// The chip's boot block at reset: it enters ISP on UART0 when P0.14 is low or flash holds
// no valid user code (the eight vector words at 0x0 sum to 0), and otherwise lets the
// code at 0x0 run. In ISP the processor waits in the boot block (Core::kBootBlockIdle)
// until a G command starts it.
class ChipBoot {
 public:
  ChipBoot(Core& core, sim::Board& board, BootBlock& flash);
  // After the board and the core were reset: decides as the chip does.
  void after_reset(bool isp_pin_low);
  bool in_isp() const { return port_.active(); }
  static bool valid_user_code(Core& core);

 private:
  Core& core_;
  IspHandler handler_;
  IspPort port_;
};

// uuencoding as the ISP protocol uses it: a length character, then 4 characters for every
// 3 bytes (0 written as '`').
std::string uuencode_line(const uint8_t* data, size_t length);
// The bytes of one line; false when it is not a well-formed uuencoded line.
bool uudecode_line(const std::string& line, std::vector<uint8_t>& out);

}  // namespace emu
