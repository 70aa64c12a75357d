// The web view's server on a real socket: what it serves and refuses, and that a page
// that does not read, breaks off mid-message or sends too much costs the board nothing
// and the other pages nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "server.h"
#include "support/scratch_dir.h"
#include "web_client.h"
#include "web_config.h"

namespace {

using webtest::get_request;
using webtest::http_exchange;
using webtest::WsClient;

class WebServer : public testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(root_ / "index.html") << "<!doctype html><title>board</title>";
    std::ofstream(root_ / "app.js") << "export {};";
    web::StaticFiles files;
    std::string error;
    ASSERT_TRUE(files.load(root_.path(), error)) << error;
    server_ = std::make_unique<web::Server>(
        std::move(files), std::vector<web::LineInfo>{{"led0", 0, 18}, {"gps_power", 0, 21}});
    ASSERT_TRUE(server_->start(0, error)) << error;
    port_ = server_->port();
  }
  void TearDown() override { server_.reset(); }

  // A page that has done its handshake and read its hello.
  std::unique_ptr<WsClient> open_page(int receive_buffer = 0) {
    auto page = std::make_unique<WsClient>(port_, receive_buffer);
    EXPECT_EQ(page->handshake(), 101);
    EXPECT_TRUE(page->wait_message("\"t\":\"hello\"", 10));
    return page;
  }

  // Waits (bounded) until `n` commands have arrived, and takes them.
  std::vector<web::Command> take(size_t n) {
    std::vector<web::Command> all;
    for (int i = 0; i < 500 && all.size() < n; ++i) {
      for (auto& c : server_->take_commands()) all.push_back(std::move(c));
      if (all.size() < n) usleep(10000);
    }
    return all;
  }

  // Waits (bounded) for a counter of the server's thread to come to `value`.
  static bool reaches(const std::atomic<uint64_t>& counter, uint64_t value) {
    for (int i = 0; i < 500 && counter != value; ++i) usleep(10000);
    return counter == value;
  }

  test_support::ScratchDir root_;
  std::unique_ptr<web::Server> server_;
  int port_ = 0;
};

TEST_F(WebServer, HttpReachesOnlyThePagesFiles) {
  const std::string big_header =
      "X-Filler: " + std::string(web::kMaxRequestHeaderBytes, 'a') + "\r\n";
  const std::string port = std::to_string(port_);
  struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"index", get_request("/"), 200},
      {"file", get_request("/app.js"), 200},
      {"head", "HEAD /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 200},
      {"parent", get_request("/../index.html"), 404},
      {"encoded parent", get_request("/%2e%2e/etc/passwd"), 404},
      {"encoded slashes", get_request("/..%2f..%2f..%2fetc%2fpasswd"), 404},
      {"upper-case encoding", get_request("/%2E%2E%2Findex.html"), 404},
      {"double encoding", get_request("/%252e%252e/index.html"), 404},
      {"parent inside", get_request("/vendor/../index.html"), 404},
      {"backslashes", get_request("/..\\..\\index.html"), 404},
      {"double slash", get_request("//etc/passwd"), 404},
      {"nul byte", get_request("/index.html%00.js"), 404},
      {"no leading slash", get_request("index.html"), 404},
      {"system file", get_request("/etc/passwd"), 404},
      {"socket without upgrade", get_request("/ws"), 404},
      {"absolute form", get_request("http://127.0.0.1/index.html"), 404},
      {"post", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 405},
      {"body", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello", 413},
      {"header too large", get_request("/", big_header), 431},
      {"not http", "HELLO THERE\r\n\r\n", 400},
      {"own host by name", "GET / HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n", 200},
      {"foreign host", "GET / HTTP/1.1\r\nHost: board.example\r\n\r\n", 403},
      {"other port", "GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", 403},
      {"no host", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: rebind.io\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    const webtest::HttpResponse r = http_exchange(port_, c.request);
    EXPECT_EQ(r.status, c.status) << c.name;
  }
  const webtest::HttpResponse page = http_exchange(port_, get_request("/"));
  EXPECT_EQ(page.body, "<!doctype html><title>board</title>");
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.header("Content-Security-Policy").find("default-src 'self'"), std::string::npos);
  EXPECT_EQ(server_->stats().requests_refused, 21u);
}

TEST_F(WebServer, ListensOnTheLoopbackAddressOnly) {
  EXPECT_EQ(http_exchange(port_, get_request("/")).status, 200);
  // 127.0.0.2 reaches this machine too, but not a socket bound to 127.0.0.1.
  webtest::Socket other(port_, 0, INADDR_LOOPBACK + 1);
  EXPECT_FALSE(other.ok());
}

// However fast the board hands updates over, a page gets at most one a frame, the last
// state among them, and every byte of the console.
TEST_F(WebServer, UpdatesAreCoalescedToTheFrameRate) {
  auto page = open_page();
  constexpr uint64_t kUpdates = 20000;
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 1; i <= kUpdates; ++i) {
    web::Update u;
    u.state.time_ns = i;
    u.console = "x";
    server_->publish(std::move(u));
    if (i % 100 == 0) usleep(1000);
  }
  std::string console;
  uint64_t received = 0;
  const std::string last = "\"time\":" + std::to_string(kUpdates);  // the largest
  for (;;) {
    const auto message = page->wait_message("\"t\":\"update\"", 10);
    ASSERT_TRUE(message) << "the last update arrives";
    ++received;
    const size_t at = message->find("\"console\":\"") + 11;
    console += message->substr(at, message->find('"', at) - at);
    if (message->find(last) != std::string::npos) break;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(console, std::string(kUpdates, 'x'));
  EXPECT_LE(received, elapsed / web::kFrameInterval + 1) << "no more than one a frame";
  EXPECT_GE(received, 2u);
}

// Names as long as the server's own, with its port: only the names themselves tell them
// apart, for the page (Host, against DNS rebinding) and for the socket (Origin, against
// other sites' pages).
TEST_F(WebServer, AnswersOnlyForItsOwnNamesAtItsPort) {
  const std::string port = std::to_string(port_);
  const std::string other_port = std::to_string(port_ == 65535 ? port_ - 1 : port_ + 1);
  struct Case {
    std::string name;  // host and port
    bool own;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, true},        {"localhost:" + port, true},
      {"rebind.io:" + port, false},       {"evil.test:" + port, false},
      {"127.0.0.2:" + port, false},       {"localhost:" + other_port, false},
      {"127.0.0.1:" + other_port, false},
  };
  for (const Case& c : cases) {
    const std::string page = "GET / HTTP/1.1\r\nHost: " + c.name + "\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(http_exchange(port_, page).status, c.own ? 200 : 403) << "Host: " << c.name;
    WsClient socket(port_);
    EXPECT_EQ(socket.handshake("Origin: http://" + c.name + "\r\n"), c.own ? 101 : 403)
        << "Origin: http://" << c.name;
  }
  WsClient other_scheme(port_);
  EXPECT_EQ(other_scheme.handshake("Origin: https://127.0.0.1:" + port + "\r\n"), 403);
}

TEST_F(WebServer, APageFromAnotherOriginIsRefused) {
  WsClient foreign(port_);
  EXPECT_EQ(foreign.handshake("Origin: http://board.example\r\n"), 403);
  WsClient own(port_);
  EXPECT_EQ(own.handshake("Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\n"), 101);
  const auto hello = own.wait_message("\"t\":\"hello\"", 10);
  ASSERT_TRUE(hello);
  EXPECT_NE(hello->find("\"name\":\"gps_power\",\"pin\":\"P0.21\""), std::string::npos) << *hello;
}

TEST_F(WebServer, WhatIsNotACommandIsAnsweredAndGoesNoFurther) {
  auto page = open_page();
  page->send_text("format the card");
  EXPECT_TRUE(page->wait_message("\"t\":\"error\"", 10));
  page->send_text(R"({"cmd":"erase"})");
  EXPECT_TRUE(page->wait_message("unknown command", 10));
  page->send_frame(WsClient::kBinary, R"({"cmd":"reset"})");
  EXPECT_TRUE(page->wait_message("binary", 10));
  // The page stays open and its next command goes through.
  page->send_text(R"({"cmd":"reset"})");
  const auto commands = take(1);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].kind, web::Command::Kind::kReset);
  EXPECT_EQ(server_->stats().commands_refused, 3u);
}

TEST_F(WebServer, AMessageAboveTheLimitClosesThatPageOnly) {
  auto other = open_page();
  auto page = open_page();
  page->send_text(std::string(web::kMaxMessageBytes + 1, ' '));
  std::optional<WsClient::Frame> frame;
  while ((frame = page->read_frame(10)) && frame->opcode != WsClient::kClose) {
  }
  ASSERT_TRUE(frame) << "the server closes the page";
  ASSERT_GE(frame->payload.size(), 2u);
  EXPECT_EQ(
      (static_cast<uint8_t>(frame->payload[0]) << 8) | static_cast<uint8_t>(frame->payload[1]),
      1009);
  EXPECT_TRUE(reaches(server_->stats().messages_too_big, 1));
  other->send_text(R"({"cmd":"card","action":"remove"})");
  EXPECT_EQ(take(1).size(), 1u);
}

TEST_F(WebServer, APageThatBreaksOffMidMessageLeavesNoCommand) {
  {
    auto page = open_page();
    // A frame that announces 1000 bytes, 10 of them sent, then the connection is gone.
    page->send_frame(WsClient::kText, R"({"cmd":"re)", 1000);
  }
  auto next = open_page();
  next->send_text(R"({"cmd":"accel","x":1,"y":0,"z":0})");
  const auto commands = take(1);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].kind, web::Command::Kind::kAccel);
}

TEST_F(WebServer, CommandsArriveInTheOrderEachPageSentThem) {
  auto a = open_page();
  auto b = open_page();
  for (const char* data : {"1", "2", "3"})
    a->send_text(std::string(R"({"cmd":"send","port":"console","data":")") + data + "\"}");
  ASSERT_EQ(take(3).size(), 3u);  // a's three first
  b->send_text(R"({"cmd":"send","port":"bt","data":"4"})");
  a->send_text(R"({"cmd":"send","port":"console","data":"5"})");
  const auto later = take(2);
  ASSERT_EQ(later.size(), 2u);
  std::string bytes;
  for (const auto& c : later) bytes += c.bytes;
  EXPECT_TRUE(bytes == "45" || bytes == "54") << bytes;
}

TEST_F(WebServer, APageThatDoesNotReadFallsBehindAloneWithinItsBounds) {
  auto frozen = std::make_unique<WsClient>(port_, 4096);
  ASSERT_EQ(frozen->handshake(), 101);
  auto healthy = open_page();
  // The healthy page reads all the time, on its own thread.
  std::atomic<bool> saw_last{false};
  std::thread reader([&] { saw_last = healthy->wait_message("\"time\":999999", 60).has_value(); });

  // Updates until the frozen page has fallen behind (a slower server, a sanitized or a
  // busy one, sends fewer and larger frames in the same time), with a bound.
  const web::Server::Stats& stats = server_->stats();
  for (uint64_t i = 0; i < 300 || (stats.updates_dropped == 0 && i < 5000); ++i) {
    web::Update u;
    u.state.time_ns = i;
    u.console = std::string(60 * 1024, '\xFF');  // two bytes each in the message
    server_->publish(std::move(u));
    usleep(4000);
  }
  web::Update last;
  last.state.time_ns = 999999;
  server_->publish(std::move(last));
  reader.join();
  EXPECT_TRUE(saw_last) << "a page that reads gets every update, whatever the other does";
  EXPECT_GT(stats.updates_dropped, 0u);
  EXPECT_LE(stats.max_queued_bytes, web::kMaxQueuedBytes);

  // Reading again, the frozen page gets what was in flight and then a fresh hello.
  ASSERT_TRUE(frozen->wait_message("\"t\":\"hello\"", 30)) << "the one it had on connecting";
  EXPECT_TRUE(frozen->wait_message("\"t\":\"hello\"", 30));
  EXPECT_TRUE(reaches(stats.resyncs, 1));
}

TEST_F(WebServer, PagesBeyondTheLimitAreTurnedAway) {
  std::vector<std::unique_ptr<WsClient>> pages;
  for (size_t i = 0; i < web::kMaxPages; ++i) pages.push_back(open_page());
  WsClient one_more(port_);
  EXPECT_EQ(one_more.handshake(), 503);
  EXPECT_EQ(server_->stats().pages_now, web::kMaxPages);
  pages.pop_back();
  ASSERT_TRUE(reaches(server_->stats().pages_now, web::kMaxPages - 1));
  WsClient again(port_);
  EXPECT_EQ(again.handshake(), 101);
}

}  // namespace
