// A TCP server for exactly one client at a time, for the debugger and the serial ports
// of the bench. It listens on 127.0.0.1 unless told otherwise (a wider address prints a
// warning: the board then answers anyone on the network). A second client while one is
// connected is accepted and closed at once, so it sees a clean end of stream; a connected
// client that has hung up is noticed before a newcomer is refused. All
// sockets are non-blocking; poll() waits a bounded time for activity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace debug {

class TcpEndpoint {
 public:
  using DataHandler = std::function<void(const uint8_t* data, size_t length)>;
  using EventHandler = std::function<void()>;

  static constexpr const char* kLoopback = "127.0.0.1";

  TcpEndpoint() = default;
  ~TcpEndpoint();
  TcpEndpoint(const TcpEndpoint&) = delete;
  TcpEndpoint& operator=(const TcpEndpoint&) = delete;

  // Binds `address` (dotted IPv4) and `port` (0 picks a free one). `what` names the
  // endpoint in messages ("gdb", "console"). False, with `error` set, on failure.
  bool listen(const std::string& address, uint16_t port, const std::string& what,
              std::string& error);
  uint16_t port() const { return port_; }
  bool listening() const { return listen_fd_ >= 0; }
  bool connected() const { return client_fd_ >= 0; }

  void on_connect(EventHandler handler) { on_connect_ = std::move(handler); }
  void on_disconnect(EventHandler handler) { on_disconnect_ = std::move(handler); }
  void on_data(DataHandler handler) { on_data_ = std::move(handler); }

  // Accepts or refuses waiting clients and delivers received bytes, waiting up to
  // `timeout_ms` (0: do not wait) for something to happen. Returns true when anything
  // happened.
  bool poll(int timeout_ms);

  // Sends all of `data` to the client (waiting a bounded time for room); a client that
  // does not read for that long is disconnected. Without a client, data is dropped.
  void send(const void* data, size_t length);
  void send(const std::string& text) { send(text.data(), text.size()); }

  void disconnect();
  void close();

  // Waits up to `timeout_ms` until any of `endpoints` (null entries are skipped) or
  // `fds` has something to read or accept; true when one has. Nothing is consumed.
  static bool wait_any(const std::vector<TcpEndpoint*>& endpoints, const std::vector<int>& fds,
                       int timeout_ms);

  // Descriptors for a front end that waits on several endpoints at once (-1 if none).
  int listen_fd() const { return listen_fd_; }
  int client_fd() const { return client_fd_; }

 private:
  void accept_client();
  // Takes what the client sent; disconnects it when it has hung up.
  bool read_client();
  void drop_client_if_gone();

  int listen_fd_ = -1;
  int client_fd_ = -1;
  uint16_t port_ = 0;
  std::string what_;
  EventHandler on_connect_, on_disconnect_;
  DataHandler on_data_;
};

}  // namespace debug
