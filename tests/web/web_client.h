// Clients of the web view's server for tests, written out by hand on a plain socket (HTTP
// requests and RFC 6455 WebSocket frames), so that a test can also send what no browser
// would: half a frame, a frame above the limit, a request with a body, a foreign Host.
// Every wait is bounded in wall time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace webtest {

using Clock = std::chrono::steady_clock;

class Socket {
 public:
  // Connects to `address`:`port` (default 127.0.0.1); a receive buffer of
  // `receive_buffer` bytes (0: the system's) makes a client that does not read fill up
  // quickly.
  explicit Socket(int port, int receive_buffer = 0, uint32_t address = INADDR_LOOPBACK) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(address);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close_now();
  }
  ~Socket() { close_now(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool ok() const { return fd_ >= 0; }
  void close_now() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send(std::string_view bytes) {
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(bytes.size());
  }

  // Reads into the buffer until `done(buffer)` holds; false at the deadline or at the end
  // of the stream (then `closed()` is true).
  bool read_until(const std::function<bool(const std::string&)>& done, double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done(buffer_)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || fd_ < 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 100))) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        closed_ = true;
        return done(buffer_);
      }
      buffer_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  bool closed() const { return closed_; }
  std::string& buffer() { return buffer_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::string buffer_;
};

// One HTTP exchange: `request` as written, the whole response until the server closes or
// the head and Content-Length bytes are in.
struct HttpResponse {
  int status = 0;
  std::string head;
  std::string body;
  std::string header(const std::string& name) const {
    const size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    const size_t from = at + 4 + name.size();
    return head.substr(from, head.find("\r\n", from) - from);
  }
};

inline HttpResponse http_exchange(int port, const std::string& request, double seconds = 10) {
  Socket s(port);
  HttpResponse r;
  if (!s.send(request)) return r;
  const auto complete = [](const std::string& b) {
    const size_t end = b.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const size_t at = b.find("Content-Length: ");
    if (at == std::string::npos || at > end) return false;
    return b.size() >= end + 4 + std::stoul(b.substr(at + 16));
  };
  s.read_until(complete, seconds);
  const std::string& b = s.buffer();
  const size_t end = b.find("\r\n\r\n");
  if (b.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return r;
  r.status = std::atoi(b.c_str() + 9);
  r.head = b.substr(0, end + 2);
  r.body = b.substr(end + 4);
  return r;
}

inline std::string get_request(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "Connection: close\r\n\r\n";
}

class WsClient {
 public:
  struct Frame {
    uint8_t opcode = 0;
    std::string payload;
  };
  static constexpr uint8_t kText = 0x1, kBinary = 0x2, kClose = 0x8;

  explicit WsClient(int port, int receive_buffer = 0) : socket_(port, receive_buffer) {}

  // The opening handshake on /ws with `extra` headers; the server's status code.
  int handshake(const std::string& extra = "") {
    socket_.send(
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
        extra + "\r\n");
    std::string& b = socket_.buffer();
    if (!socket_.read_until(
            [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }, 10))
      return 0;
    const int status = b.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(b.c_str() + 9) : 0;
    b.erase(0, b.find("\r\n\r\n") + 4);
    return status;
  }

  // A frame as a client sends it (masked); `length` overrides the length written in the
  // header (for a frame cut short).
  bool send_frame(uint8_t opcode, std::string_view payload,
                  std::optional<uint64_t> length = std::nullopt) {
    const uint64_t n = length.value_or(payload.size());
    std::string frame(1, static_cast<char>(0x80 | opcode));
    if (n < 126) {
      frame += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(n >> 8);
      frame += static_cast<char>(n & 0xFF);
    } else {
      frame += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xFF);
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i)
      frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    return socket_.send(frame);
  }
  bool send_text(std::string_view text) { return send_frame(kText, text); }

  // The next message from the server within `seconds`: a frame, or a fragmented
  // message's frames joined (with the first one's opcode).
  std::optional<Frame> read_frame(double seconds) {
    std::optional<Frame> first = read_one_frame(seconds);
    while (first && !fin_) {
      const std::optional<Frame> more = read_one_frame(seconds);
      if (!more) return std::nullopt;
      first->payload += more->payload;
    }
    return first;
  }

  // Text messages until one contains `text`; that message, or nullopt after `seconds`.
  std::optional<std::string> wait_message(std::string_view text, double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      const auto f = read_frame(left);
      if (!f) return std::nullopt;
      if (f->opcode == kText && f->payload.find(text) != std::string::npos) return f->payload;
      if (f->opcode == kClose) return std::nullopt;
    }
  }

  Socket& socket() { return socket_; }

 private:
  std::optional<Frame> read_one_frame(double seconds) {
    std::string& b = socket_.buffer();
    size_t header = 0;
    uint64_t length = 0;
    const auto complete = [&](const std::string& s) {
      if (s.size() < 2) return false;
      length = static_cast<uint8_t>(s[1]) & 0x7F;
      header = 2;
      if (length >= 126) {
        const size_t extra = length == 126 ? 2 : 8;
        if (s.size() < 2 + extra) return false;
        length = 0;
        for (size_t i = 0; i < extra; ++i) length = length << 8 | static_cast<uint8_t>(s[2 + i]);
        header += extra;
      }
      return s.size() >= header + length;
    };
    if (!socket_.read_until(complete, seconds)) return std::nullopt;
    fin_ = (static_cast<uint8_t>(b[0]) & 0x80) != 0;
    Frame f{static_cast<uint8_t>(b[0] & 0x0F), b.substr(header, length)};
    b.erase(0, header + length);
    return f;
  }

  Socket socket_;
  bool fin_ = true;
};

}  // namespace webtest
