/*
 * Serves the web view's files over HTTP and carries board updates and page commands over
 * WebSockets, with one thread for the network side. publish() leaves an update in a slot under a
 * mutex; the loop's timer takes it, adds it to the retained history and queues one shared encoding
 * for the open pages. The other way, a page's message is parsed and put on a bounded list that
 * take_commands() empties. An HttpSession asked for /ws hands its socket and connection slot to a
 * Page. Sessions live as long as an asynchronous operation holds their shared pointer.
 */
#include "server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <deque>
#include <set>

#include "web_config.h"

namespace web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Request = http::request<http::empty_body>;
using Response = http::response<http::span_body<const char>>;

namespace {

std::string_view to_view(beast::string_view s) { return {s.data(), s.size()}; }

// Where the page may be loaded from: this server, by address or by name.
bool is_own_host(std::string_view host, uint16_t port) {
  const std::string with_port = ":" + std::to_string(port);
  for (std::string_view name : {"127.0.0.1", "localhost"}) {
    if (host == name) return true;
    // The length is compared first so that nothing can follow the port: with port 8080,
    // "localhost:8080" has 9 + 5 = 14 characters and passes, "localhost:80801" has 15 and does
    // not.
    if (host.size() == name.size() + with_port.size() && host.substr(0, name.size()) == name &&
        host.substr(name.size()) == with_port)
      return true;
  }
  return false;
}

// A header must name this server when present. Origin, which a browser always sends
// with a WebSocket handshake, may be missing (a plain socket client sends none); Host is
// checked for presence before.
bool names_this_server(const Request& req, http::field field, std::string_view prefix,
                       uint16_t port) {
  const auto it = req.find(field);
  if (it == req.end()) return true;
  const std::string_view value = to_view(it->value());
  if (value.substr(0, prefix.size()) != prefix) return false;
  return is_own_host(value.substr(prefix.size()), port);
}

// Scripts and connections are limited to this server, with no inline script; inline styles and
// data: images are allowed, and no other page may frame this one.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "style-src 'self' 'unsafe-inline'; frame-ancestors 'none'; base-uri 'none'; form-action "
    "'none'";

// The parser's errors share one category, so any of its codes serves to fetch it; socket errors
// and timeouts fall outside. end_of_stream belongs to it too, which is why the caller excludes
// that code.
bool is_http_parse_error(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

}  // namespace

class Page;

// The server's thread: the event loop, the listening socket, the frame timer, the open
// pages and what a page gets on connecting.
class ServerLoop {
 public:
  explicit ServerLoop(Server& server) : server_(server) {}

  bool listen(uint16_t port, std::string& error);
  void run();
  // From any thread.
  void stop() {
    // Posted because the acceptor and the timer belong to the loop's thread. Handlers still
    // pending when the context stops are not run; they are destroyed with ioc_ and release their
    // sessions then.
    net::post(ioc_, [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
      timer_.cancel();
      ioc_.stop();
    });
  }

  std::string hello() const {
    return encode_hello(server_.lines_, {history_.begin(), history_.end()}, console_tail_, bt_tail_,
                        aux_tail_, last_state_);
  }

  // What the sessions need of the server.
  Server::Stats& stats() { return server_.stats_; }
  const StaticFiles& files() const { return server_.files_; }
  uint16_t port() const { return server_.port_; }
  bool push_command(Command command) { return server_.push_command(std::move(command)); }

  Server& server_;
  // Before the event loop: the handlers it destroys last still find these.
  std::set<Page*> pages_;
  size_t connections_ = 0;

 private:
  void accept();
  void tick();
  void remember(const Update& update);

  std::deque<LineEvent> history_;
  std::string console_tail_, bt_tail_, aux_tail_;
  std::optional<BoardState> last_state_;

  // A single thread runs this context, so sessions use the page set, the history and their queues
  // without locks. It must precede the acceptor and the timer, which are built on it.
  net::io_context ioc_{1};
  tcp::acceptor acceptor_{ioc_};
  net::steady_timer timer_{ioc_};
};

namespace {

// Counts a connection for as long as a session holds it.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(ServerLoop& loop) : loop_(&loop) { ++loop_->connections_; }
  // The source gives up its pointer, so a connection passing from HttpSession to Page stays
  // counted once and is subtracted once.
  ConnectionSlot(ConnectionSlot&& other) noexcept : loop_(other.loop_) { other.loop_ = nullptr; }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (loop_) --loop_->connections_;
  }

 private:
  ServerLoop* loop_;
};

}  // namespace

// One page's WebSocket: commands in, updates out through a bounded queue.
class Page : public std::enable_shared_from_this<Page> {
 public:
  Page(tcp::socket socket, ServerLoop& loop, ConnectionSlot slot)
      : ws_(std::move(socket)), loop_(loop), stats_(loop.stats()), slot_(std::move(slot)) {}
  ~Page() {
    // A page whose handshake failed was never inserted; erase() then returns 0 and pages_now stays
    // as it was.
    if (loop_.pages_.erase(this)) --stats_.pages_now;
  }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  void run(const Request& req) {
    // The WebSocket stream keeps its own handshake and idle timeouts, which take over from the
    // HTTP deadline that upgrade() switches off.
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "boardsim"); }));
    ws_.read_message_max(kMaxMessageBytes);
    ws_.auto_fragment(false);  // one frame a message: updates are already bounded
    ws_.async_accept(req, beast::bind_front_handler(&Page::on_accept, shared_from_this()));
  }

  // Queues a message, possibly shared with other pages, and starts a write if none is running.
  // While resync_ is set, messages are dropped and counted: the hello to come is built from the
  // loop's state at that moment and covers the updates among them.
  void deliver(const std::shared_ptr<const std::string>& message) {
    if (resync_) {
      ++stats_.updates_dropped;
      return;
    }
    if (queue_.size() >= kMaxQueuedMessages || queued_bytes_ + message->size() > kMaxQueuedBytes) {
      fall_behind();
      return;
    }
    queue_.push_back(message);
    queued_bytes_ += message->size();
    if (queued_bytes_ > stats_.max_queued_bytes) stats_.max_queued_bytes = queued_bytes_;
    if (!writing_) write();
  }

 private:
  void on_accept(beast::error_code ec) {
    if (ec) return;
    // Registering the page and building its hello happen in one handler, so no tick falls between
    // them: the first update begins where the hello ends.
    loop_.pages_.insert(this);
    ++stats_.pages_opened;
    ++stats_.pages_now;
    deliver(std::make_shared<const std::string>(loop_.hello()));
    read();
  }

  void read() {
    ws_.async_read(buffer_, beast::bind_front_handler(&Page::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, size_t /*bytes*/) {
    if (ec == websocket::error::message_too_big) ++stats_.messages_too_big;
    if (ec) return;  // closed (by the page, a timeout, or too big a message)
    const std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    std::string error;
    if (!ws_.got_text()) {
      refuse("a binary message is not a command");
    } else if (auto command = parse_command(text, error)) {
      if (loop_.push_command(std::move(*command)))
        ++stats_.commands;
      else
        refuse("too many commands waiting for the board");
    } else {
      refuse(error);
    }
    // The next read starts after this command is dealt with, which keeps a page's commands in
    // order.
    read();
  }

  void refuse(const std::string& reason) {
    ++stats_.commands_refused;
    deliver(std::make_shared<const std::string>(encode_error(reason)));
  }

  // The page does not keep up: drop what waits (not the message being written), and send
  // it a fresh hello once the write in flight is done.
  void fall_behind() {
    // The front message must stay, as the running async_write refers to its bytes. The count below
    // includes the new message that did not fit: 5 queued with one in flight gives 5 - 1 + 1 = 5
    // dropped.
    const size_t keep = writing_ ? 1 : 0;
    stats_.updates_dropped += queue_.size() - keep + 1;
    while (queue_.size() > keep) {
      queued_bytes_ -= queue_.back()->size();
      queue_.pop_back();
    }
    resync_ = true;
    // With no write in flight, no on_write() would come to send the hello.
    if (!writing_) resend_hello();
  }

  void resend_hello() {
    // Cleared first, or deliver() would drop the hello itself.
    resync_ = false;
    ++stats_.resyncs;
    deliver(std::make_shared<const std::string>(loop_.hello()));
  }

  void write() {
    writing_ = true;
    ws_.text(true);
    // The buffer only points at the front string, so it is popped on completion and not before.
    // writing_ keeps a second async_write from starting meanwhile, which the stream does not
    // allow.
    ws_.async_write(net::buffer(*queue_.front()),
                    beast::bind_front_handler(&Page::on_write, shared_from_this()));
  }

  void on_write(beast::error_code ec, size_t /*bytes*/) {
    writing_ = false;
    queued_bytes_ -= queue_.front()->size();
    queue_.pop_front();
    if (ec) {
      // The connection is gone: closing it ends the read too, and with it the page.
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      return;
    }
    // Hellos and error messages are counted here as well.
    ++stats_.updates_sent;
    // fall_behind() kept just the message in flight and deliver() has dropped later ones, so the
    // queue is empty here after a resync. The hello may already have started a write, hence the
    // test of writing_ below.
    if (resync_ && queue_.empty()) resend_hello();
    if (!queue_.empty() && !writing_) write();
  }

  websocket::stream<beast::tcp_stream> ws_;
  ServerLoop& loop_;
  Server::Stats& stats_;
  ConnectionSlot slot_;
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool resync_ = false;
};

// One HTTP connection: the page's files, or the upgrade to a page's WebSocket.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, ServerLoop& loop)
      : stream_(std::move(socket)), loop_(loop), slot_(loop) {}

  void run() { read(); }

 private:
  void read() {
    // A parser handles one message, so a kept-alive connection gets a new one per request. buffer_
    // is kept, since it may already hold bytes of the next request. The deadline set below also
    // covers writing the answer.
    parser_.emplace();
    parser_->header_limit(kMaxRequestHeaderBytes);
    stream_.expires_after(kHttpTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, size_t /*bytes*/) {
    // This code and the two body errors are in the parser's category too, so they are tested
    // before the general case, which would answer 400.
    if (ec == http::error::header_limit)
      return refuse(http::status::request_header_fields_too_large, "header too large\n");
    if (ec == http::error::unexpected_body || ec == http::error::body_limit)
      return refuse(http::status::payload_too_large, "no request takes a body\n");
    if (is_http_parse_error(ec) && ec != http::error::end_of_stream)
      return refuse(http::status::bad_request, "bad request\n");
    if (ec) return;  // closed, reset or timed out
    const Request req = parser_->release();
    ++loop_.stats().requests;
    const uint16_t port = loop_.port();
    // HTTP/1.1 requires exactly one Host; without it the name check below has nothing
    // to check, so such a request is refused as malformed (RFC 9112, 3.2).
    if (req.count(http::field::host) != 1)
      return refuse(http::status::bad_request, "a request names its host once (Host)\n");
    if (!names_this_server(req, http::field::host, "", port))
      return refuse(http::status::forbidden, "this server answers for 127.0.0.1 only\n");
    if (websocket::is_upgrade(req)) return upgrade(req, port);
    if (req.method() != http::verb::get && req.method() != http::verb::head)
      return refuse(http::status::method_not_allowed, "GET or HEAD only\n", req.version());
    const StaticFiles::File* file = loop_.files().find(to_view(req.target()));
    if (!file) return refuse(http::status::not_found, "not found\n", req.version());
    respond(http::status::ok, file->body, file->type, req);
  }

  void upgrade(const Request& req, uint16_t port) {
    if (req.target() != "/ws") return refuse(http::status::not_found, "not found\n");
    if (!names_this_server(req, http::field::origin, "http://", port))
      return refuse(http::status::forbidden, "pages of other origins may not drive the board\n");
    if (loop_.pages_.size() >= kMaxPages)
      return refuse(http::status::service_unavailable, "too many pages open\n");
    // The refusals come before this point, because refuse() writes through stream_, which gives
    // its socket away next.
    stream_.expires_never();
    tcp::socket socket = stream_.release_socket();
    beast::error_code ignored;
    // Sets how much the kernel may hold for a slow page on top of the page's own queue; a failure
    // just leaves the default size.
    socket.set_option(net::socket_base::send_buffer_size(kPageSendBufferBytes), ignored);
    std::make_shared<Page>(std::move(socket), loop_, std::move(slot_))->run(req);
  }

  // An error answer; the connection closes after it.
  void refuse(http::status status, const char* text, unsigned version = 11) {
    ++loop_.stats().requests_refused;
    // respond() takes the version and keep-alive from a request, but after a parse error there is
    // none, so a blank one stands in; version 11 means HTTP/1.1.
    Request req;
    req.version(version);
    req.keep_alive(false);
    respond(status, text, "text/plain; charset=utf-8", req);
  }

  void respond(http::status status, std::string_view body, const char* type, const Request& req) {
    auto res = std::make_shared<Response>(status, req.version());
    res->set(http::field::server, "boardsim");
    res->set(http::field::content_type, type);
    res->set(http::field::cache_control, "no-cache");
    res->set("Content-Security-Policy", kContentSecurityPolicy);
    res->set("X-Content-Type-Options", "nosniff");
    res->set("Referrer-Policy", "no-referrer");
    if (status == http::status::method_not_allowed) res->set(http::field::allow, "GET, HEAD");
    res->keep_alive(status == http::status::ok && req.keep_alive());
    // The body is a view, not a copy: its bytes must outlive the write, as string literals and the
    // server's files do.
    res->body() = {body.data(), body.size()};
    // Content-Length is computed while the body is in place; for HEAD the body is emptied
    // afterwards, so the header still gives the length a GET would send.
    res->prepare_payload();
    if (req.method() == http::verb::head) res->body() = {};
    const bool keep = res->keep_alive();
    // async_write keeps a reference to the message, so the handler holds `res` until the write
    // ends, and the session with it.
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res, keep](beast::error_code ec, size_t) {
                        if (ec) return;
                        if (keep) return self->read();
                        beast::error_code ignored;
                        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                      });
  }

  beast::tcp_stream stream_;
  ServerLoop& loop_;
  ConnectionSlot slot_;
  beast::flat_buffer buffer_{kMaxRequestHeaderBytes};
  std::optional<http::request_parser<http::empty_body>> parser_;
};

bool ServerLoop::listen(uint16_t port, std::string& error) {
  beast::error_code ec;
  const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
  acceptor_.open(endpoint.protocol(), ec);
  // Each step is skipped once `ec` is set, so the message reports the first failure. Address reuse
  // lets a restarted server bind while old connections still linger.
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "web view: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message();
    return false;
  }
  // Port 0 makes the system pick a free port, and the Host and Origin checks need the real number.
  server_.port_ = acceptor_.local_endpoint().port();
  // The first accept and timer wait are queued before run(), which would return at once without
  // work.
  accept();
  timer_.expires_after(kFrameInterval);
  timer_.async_wait([this](beast::error_code e) {
    if (!e) tick();
  });
  return true;
}

void ServerLoop::run() {
  // A handler that throws (out of memory, say) ends only that handler's connection.
  for (;;) {
    try {
      // The context stays usable after an exception, so run() is entered again without a restart;
      // a normal return ends the thread.
      ioc_.run();
      return;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "boardsim: web view: %s\n", e.what());
    }
  }
}

void ServerLoop::accept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    // stop() closes the acceptor, which aborts the wait and ends the chain here; after another
    // error the next accept still follows.
    if (ec == net::error::operation_aborted) return;
    if (!ec) {
      // Pages hold slots as well as HTTP sessions, so both count towards this limit. A connection
      // beyond it is closed without an answer.
      if (connections_ >= kMaxConnections) {
        ++server_.stats_.requests_refused;
        socket.close(ec);
      } else {
        std::make_shared<HttpSession>(std::move(socket), *this)->run();
      }
    }
    accept();
  });
}

void ServerLoop::remember(const Update& update) {
  last_state_ = update.state;
  for (const LineEvent& c : update.changes) history_.push_back(c);
  const uint64_t now = update.state.time_ns;
  // Entries leave from the front, oldest first, when there are too many or they are too old. The
  // window is added to the entry's time because `now` minus the window would wrap around early in
  // a run.
  while (!history_.empty() &&
         (history_.size() > kMaxHistoryChanges || history_.front().time_ns + kHistoryNanos < now))
    history_.pop_front();
  const auto keep_tail = [](std::string& tail, const std::string& more, size_t limit) {
    tail += more;
    // With a limit of 10, a tail of 8 bytes and 5 more make 13, and the oldest 3 go.
    if (tail.size() > limit) tail.erase(0, tail.size() - limit);
  };
  keep_tail(console_tail_, update.console, kConsoleTailBytes);
  keep_tail(bt_tail_, update.bt, kPortTailBytes);
  keep_tail(aux_tail_, update.aux, kPortTailBytes);
}

void ServerLoop::tick() {
  if (auto update = server_.take_pending()) {
    // Comes before delivery, so a hello built for a page that falls behind on this very update
    // already contains it.
    remember(*update);
    const auto message = std::make_shared<const std::string>(encode_update(*update));
    // deliver() may start writes, but their handlers do not run inside the call, so the set stays
    // unchanged during the loop.
    for (Page* page : pages_) page->deliver(message);
  }
  timer_.expires_after(kFrameInterval);
  timer_.async_wait([this](beast::error_code ec) {
    if (!ec) tick();
  });
}

Server::Server(StaticFiles files, std::vector<LineInfo> lines)
    : files_(std::move(files)), lines_(std::move(lines)) {}

Server::~Server() { stop(); }

bool Server::start(uint16_t port, std::string& error) {
  loop_ = std::make_unique<ServerLoop>(*this);
  // Done on the caller's thread, so a bind error is returned directly and port_ is set before a
  // session can read it.
  if (!loop_->listen(port, error)) {
    loop_.reset();
    return false;
  }
  thread_ = std::thread([this] { loop_->run(); });
  return true;
}

void Server::stop() {
  // Covers a server never started, a failed start and a repeated call, such as the destructor's
  // after an explicit stop().
  if (!thread_.joinable()) return;
  loop_->stop();
  // The loop is destroyed after the join because its handlers use it until then. The loop's own
  // thread must not call this, as it would wait for itself.
  thread_.join();
  loop_.reset();
}

void Server::publish(Update update) {
  const std::lock_guard<std::mutex> lock(pending_mutex_);
  // An update the loop has not taken yet is extended rather than replaced, so its line changes and
  // serial bytes are carried over within merge()'s bounds.
  if (pending_)
    pending_->merge(std::move(update));
  else
    pending_ = std::move(update);
}

std::optional<Update> Server::take_pending() {
  const std::lock_guard<std::mutex> lock(pending_mutex_);
  std::optional<Update> out = std::move(pending_);
  // A moved-from optional still counts as holding a value; without the reset, publish() would
  // merge into the emptied update and the next tick would send it again.
  pending_.reset();
  return out;
}

bool Server::push_command(Command command) {
  const std::lock_guard<std::mutex> lock(commands_mutex_);
  // A full list refuses the new command and keeps the older ones; the page gets an error message.
  if (commands_.size() >= kMaxPendingCommands) return false;
  commands_.push_back(std::move(command));
  // Set under the lock, so take_commands() cannot clear the flag between the push and this store
  // and leave a queued command unannounced.
  commands_pending_.store(true, std::memory_order_release);
  return true;
}

std::vector<Command> Server::take_commands() {
  const std::lock_guard<std::mutex> lock(commands_mutex_);
  std::vector<Command> out;
  // The swap takes the commands in arrival order and leaves an empty list, so the lock is held
  // only briefly.
  out.swap(commands_);
  commands_pending_.store(false, std::memory_order_release);
  return out;
}

}  // namespace web
