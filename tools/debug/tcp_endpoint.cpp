/*
 * Listens on an IPv4 address and serves one client at a time, passing its bytes to callbacks.
 * poll() does the work: it drains the client, then accepts newcomers, and the callbacks run inside
 * these calls on the caller's thread. Both sockets are non-blocking, so the loops end when the
 * kernel has nothing more. A callback may itself send or disconnect, which is why the read and
 * send loops test client_fd_ on each round.
 */
#include "tcp_endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace debug {

namespace {

// How long send() waits for a client that does not take its bytes.
constexpr int kSendTimeoutMs = 2000;

void set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool is_loopback(const in_addr& a) { return (ntohl(a.s_addr) >> 24) == 127; }

}  // namespace

TcpEndpoint::~TcpEndpoint() { close(); }

bool TcpEndpoint::listen(const std::string& address, uint16_t port, const std::string& what,
                         std::string& error) {
  close();
  what_ = what;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    error = what + ": not an IPv4 address: " + address;
    return false;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = what + ": socket: " + std::strerror(errno);
    return false;
  }
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    // The text is built before the socket is closed, as closing could change errno.
    error = what + ": cannot listen on " + address + ":" + std::to_string(port) + ": " +
            std::strerror(errno);
    ::close(fd);
    return false;
  }
  socklen_t len = sizeof addr;
  // With port 0 the system picks a free port; this call finds out which.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  set_nonblocking(fd);
  listen_fd_ = fd;
  if (!is_loopback(addr.sin_addr))
    std::fprintf(stderr, "warning: %s listens on %s:%u, reachable from other hosts\n", what.c_str(),
                 address.c_str(), static_cast<unsigned>(port_));
  return true;
}

bool TcpEndpoint::poll(int timeout_ms) {
  if (listen_fd_ < 0) return false;
  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {client_fd_, POLLIN, 0}};
  const nfds_t count = client_fd_ >= 0 ? 2 : 1;
  const int n = ::poll(fds, count, timeout_ms);
  if (n <= 0) return false;
  bool happened = false;
  // The client is read first, so one that has hung up frees its place before a waiting newcomer is
  // accepted.
  if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) happened |= read_client();
  if (fds[0].revents & POLLIN) {
    accept_client();
    happened = true;
  }
  return happened;
}

bool TcpEndpoint::wait_any(const std::vector<TcpEndpoint*>& endpoints, const std::vector<int>& fds,
                           int timeout_ms) {
  std::vector<pollfd> set;
  for (const TcpEndpoint* e : endpoints) {
    if (!e) continue;
    if (e->listen_fd_ >= 0) set.push_back({e->listen_fd_, POLLIN, 0});
    if (e->client_fd_ >= 0) set.push_back({e->client_fd_, POLLIN, 0});
  }
  for (int fd : fds)
    if (fd >= 0) set.push_back({fd, POLLIN, 0});
  // With nothing to watch the timeout is still waited out, so a caller's loop does not spin. A
  // negative timeout returns at once here instead of waiting forever.
  if (set.empty()) {
    if (timeout_ms > 0) ::poll(nullptr, 0, timeout_ms);
    return false;
  }
  return ::poll(set.data(), set.size(), timeout_ms) > 0;
}

void TcpEndpoint::accept_client() {
  for (;;) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // A client that hung up without our noticing yet (a probe that connected and closed)
    // makes room for the newcomer.
    if (client_fd_ >= 0) drop_client_if_gone();
    if (client_fd_ >= 0) {
      // One client at a time: the newcomer gets an immediate, orderly close.
      ::close(fd);
      std::fprintf(stderr, "%s: refused a second client\n", what_.c_str());
      continue;
    }
    // On Linux an accepted socket does not inherit this from the listener, and without it
    // read_client() would block in recv().
    set_nonblocking(fd);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client_fd_ = fd;
    if (on_connect_) on_connect_();
  }
}

void TcpEndpoint::drop_client_if_gone() {
  pollfd p{client_fd_, POLLIN | POLLRDHUP, 0};
  // The zero timeout makes this a mere look. read_client() also delivers data still unread, so a
  // departed client's last bytes reach on_data_ before the disconnect.
  if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) read_client();
}

bool TcpEndpoint::read_client() {
  uint8_t buffer[4096];
  bool got = false;
  while (client_fd_ >= 0) {
    const ssize_t n = recv(client_fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      got = true;
      if (on_data_) on_data_(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EINTR) continue;
    disconnect();  // end of stream or a reset
    return true;
  }
  return got;
}

void TcpEndpoint::send(const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (length > 0 && client_fd_ >= 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // could end the process.
    const ssize_t n = ::send(client_fd_, p, length, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd{client_fd_, POLLOUT, 0};
      // A full socket buffer gets up to 2 seconds to drain, counted anew for each wait; a client
      // that takes nothing for that long is dropped.
      if (::poll(&pfd, 1, kSendTimeoutMs) > 0 && !(pfd.revents & (POLLERR | POLLHUP))) continue;
    }
    disconnect();
  }
}

void TcpEndpoint::disconnect() {
  if (client_fd_ < 0) return;
  ::close(client_fd_);
  // Reset before the callback runs, so a send() or disconnect() made from it finds no client and
  // returns.
  client_fd_ = -1;
  if (on_disconnect_) on_disconnect_();
}

// Unlike disconnect() this does not call on_disconnect_: the destructor comes through here, when
// parts of the owner may already be destroyed.
void TcpEndpoint::close() {
  if (client_fd_ >= 0) {
    ::close(client_fd_);
    client_fd_ = -1;
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

}  // namespace debug
