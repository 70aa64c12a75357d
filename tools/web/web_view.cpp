/*
 * Ties the web server to the emulator core: it finds and loads the page's files, starts the server
 * and hooks the bridge to the core's slice boundaries. A repeating event on the emulated clock
 * ends the slice, and the boundary callback then lets the bridge do its work. Both hooks capture
 * the view, so they are removed before it goes.
 */
#include "web_view.h"

#include <unistd.h>

#include <climits>
#include <cstdio>

#include "web_config.h"

#ifndef WEB_PAGE_FROM_BIN
// Relative to the directory of the executable; a build may define its own.
#define WEB_PAGE_FROM_BIN "../web/page"
#endif

namespace web {

std::string page_root() {
  char exe[PATH_MAX];
  // readlink() adds no terminating zero, so the string is built from n. An executable at
  // /opt/sim/bin/boardsim gives /opt/sim/bin/../web/page.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return WEB_PAGE_FROM_BIN;
  std::string dir(exe, static_cast<size_t>(n));
  return dir.substr(0, dir.rfind('/')) + "/" + WEB_PAGE_FROM_BIN;
}

std::unique_ptr<WebView> WebView::open(emu::Core& core, sim::SerialSource& console_keys,
                                       std::function<void()> reset_board, uint16_t port,
                                       std::string& error) {
  StaticFiles files;
  // Loaded before the view exists, so a failure here leaves no hooks on the core. If start() fails
  // later, the view's destructor removes them.
  if (!files.load(page_root(), error)) return nullptr;
  std::unique_ptr<WebView> view(
      new WebView(core, console_keys, std::move(reset_board), std::move(files)));
  if (!view->server_.start(port, error)) return nullptr;
  std::fprintf(stderr, "boardsim: web listening on 127.0.0.1:%u; open http://127.0.0.1:%u/\n",
               static_cast<unsigned>(view->port()), static_cast<unsigned>(view->port()));
  return view;
}

WebView::WebView(emu::Core& core, sim::SerialSource& console_keys,
                 std::function<void()> reset_board, StaticFiles files)
    : core_(core),
      server_(std::move(files), Bridge::board_lines()),
      bridge_(core.board(), console_keys, std::move(reset_board), server_) {
  core_.on_slice_boundary([this] { bridge_.at_slice_boundary(); });
  poll_event_ = core_.board().clock.schedule_in(kCommandPoll, [this] { poll(); });
}

WebView::~WebView() {
  // The callback and the event are removed first, so that neither can call into a view being
  // destroyed.
  core_.on_slice_boundary(nullptr);
  core_.board().clock.cancel(poll_event_);
  server_.stop();
}

void WebView::print_stats() const {
  const Server::Stats& s = server_.stats();
  // Each counter is loaded separately while the server may still run, so the figures need not
  // belong to one instant.
  const auto n = [](const std::atomic<uint64_t>& counter) {
    return static_cast<unsigned long long>(counter.load());
  };
  std::fprintf(stderr,
               "boardsim: web: pages %llu, updates sent %llu, dropped %llu (pages behind), "
               "resyncs %llu, commands %llu, refused %llu, requests refused %llu\n",
               n(s.pages_opened), n(s.updates_sent), n(s.updates_dropped), n(s.resyncs),
               n(s.commands), n(s.commands_refused), n(s.requests_refused));
}

// Ends the slice: the commands are taken, and an update handed over, at its boundary.
void WebView::poll() {
  core_.end_slice();
  // An event fires once, so each poll schedules the next, 5 ms of emulated time later.
  poll_event_ = core_.board().clock.schedule_in(kCommandPoll, [this] { poll(); });
}

}  // namespace web
