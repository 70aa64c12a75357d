// The web view's server: HTTP for the page's files and one WebSocket ("/ws") per page, on
// 127.0.0.1 only, served by its own thread (Boost.Beast on one Asio event loop).
//
// The board's side never waits for it: publish() merges an update into one pending
// update under a short lock, and take_commands() hands over what the pages sent. The
// server's thread turns the pending update into one message per frame and queues it for
// every page; a page whose queue passes the bounds of web_config.h loses what is queued
// and gets a fresh "hello" once it reads again.
//
// Refused without harm: a request for anything but the page's files (404), a method other
// than GET or HEAD (405), a request with a body or a header too large, a Host other than
// the loopback address or "localhost" (which keeps other web sites from reaching the board
// through a browser), a WebSocket from another origin (403), a message that is not one of
// the commands (answered with an "error" message), a binary message (the same), a message
// above kMaxMessageBytes (the page is closed with 1009), more pages or connections than
// the bounds allow.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board_link.h"
#include "protocol.h"
#include "static_files.h"

namespace web {

class ServerLoop;

class Server : public BoardLink {
 public:
  // Counters for tests and statistics (read from any thread).
  struct Stats {
    std::atomic<uint64_t> pages_opened{0};
    std::atomic<uint64_t> pages_now{0};
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> requests_refused{0};
    std::atomic<uint64_t> commands{0};
    std::atomic<uint64_t> commands_refused{0};
    std::atomic<uint64_t> messages_too_big{0};
    std::atomic<uint64_t> updates_sent{0};      // per page
    std::atomic<uint64_t> updates_dropped{0};   // per page, lost by a page that fell behind
    std::atomic<uint64_t> resyncs{0};           // fresh hellos after falling behind
    std::atomic<uint64_t> max_queued_bytes{0};  // the most ever queued for one page
  };

  Server(StaticFiles files, std::vector<LineInfo> lines);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1:`port` (0: a free port) and starts the server's thread. False,
  // with the reason in `error`, when the port cannot be had.
  bool start(uint16_t port, std::string& error);
  // Closes every connection and ends the thread (also done by the destructor).
  void stop();
  uint16_t port() const { return port_; }

  // ---- The board's side (any one thread) ----
  void publish(Update update) override;
  bool commands_pending() const override {
    return commands_pending_.load(std::memory_order_acquire);
  }
  std::vector<Command> take_commands() override;

  const Stats& stats() const { return stats_; }

 private:
  friend class ServerLoop;

  // The server's thread: pending update and commands.
  std::optional<Update> take_pending();
  bool push_command(Command command);

  const StaticFiles files_;
  const std::vector<LineInfo> lines_;
  Stats stats_;
  uint16_t port_ = 0;

  std::mutex pending_mutex_;
  std::optional<Update> pending_;

  std::mutex commands_mutex_;
  std::vector<Command> commands_;
  std::atomic<bool> commands_pending_{false};

  // Last: destroyed first, while everything above is still there for its handlers.
  std::unique_ptr<ServerLoop> loop_;
  std::thread thread_;
};

}  // namespace web
