// boardsim's web view: the server on 127.0.0.1 and the bridge to the board, hooked into
// the core's slice boundaries, with a look at the pages' commands every kCommandPoll of
// emulated time so that they are taken while the firmware waits for input (the board is
// then never idle: the run goes on until its time limit or a quit, whatever standard input
// does).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bridge.h"
#include "emu/core.h"
#include "server.h"
#include "sim/serial_source.h"

namespace web {

class WebView {
 public:
  // Serves the page built with boardsim on 127.0.0.1:`port` (0: a free port) and prints
  // its address on stderr. Null, with the reason in `error`, when the page's files or the
  // port cannot be had.
  // `reset_board` resets the board and the processor (the page's Reset button).
  static std::unique_ptr<WebView> open(emu::Core& core, sim::SerialSource& console_keys,
                                       std::function<void()> reset_board, uint16_t port,
                                       std::string& error);
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  uint16_t port() const { return server_.port(); }
  const Server::Stats& stats() const { return server_.stats(); }
  // One line on stderr for --stats: pages, updates sent and lost, what was refused.
  void print_stats() const;

 private:
  WebView(emu::Core& core, sim::SerialSource& console_keys, std::function<void()> reset_board,
          StaticFiles files);
  void poll();

  emu::Core& core_;
  Server server_;
  Bridge bridge_;
  sim::Clock::EventId poll_event_ = 0;
};

// The page's files in the build tree, found from where the running program lies.
std::string page_root();

}  // namespace web
