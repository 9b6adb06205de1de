/*
 * Gives network tests blocking loopback clients, small threaded servers and helpers for the
 * session proxy. A server's acceptor thread hands each connection to a worker thread, which runs
 * the handler and then closes the socket, so handlers must not close it themselves. Clients and
 * workers set time limits on their sockets, so a silent peer ends a read instead of hanging the
 * test. The handler factories return closures that can serve several connections at once.
 */
#include "network/net_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/test_network.hpp"
#include "util/runtime.hpp"

namespace holvik::testing {
namespace {

int loopback_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// Port 0 lets the kernel choose a free port at bind; getsockname then tells which.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// The limit is split because tv_usec must stay below one million: 1500 ms becomes 1 s and 500,000
// us. A limit of 0 means no limit to the kernel. It bounds each call, not a whole exchange.
void set_read_limit(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = limit.count() / 1000;
  tv.tv_usec = (limit.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would kill the test program.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// A failed connect leaves fd_ at -1, which the other methods check for. The limits are set first
// because on Linux the send limit also bounds connect.
TcpClient::TcpClient(uint16_t port, std::chrono::milliseconds read_limit) {
  fd_ = loopback_socket();
  if (fd_ < 0) return;
  set_read_limit(fd_, read_limit);
  sockaddr_in a = loopback(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close();
}

TcpClient::~TcpClient() { close(); }

// The test's side of the connection, as a server sees it in the peer address. Without a socket
// getsockname fails and the zeroed address gives 0.
uint16_t TcpClient::local_port() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

bool TcpClient::send(std::string_view bytes) { return fd_ >= 0 && write_all(fd_, bytes); }

// Returns what arrived before the peer closed, reset the connection or let the read limit pass; of
// these only a reset leaves a mark, in saw_reset_.
std::string TcpClient::read_to_end() {
  std::string out;
  char buf[65536];
  while (fd_ >= 0) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ECONNRESET) saw_reset_ = true;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string TcpClient::read_exact(size_t want) {
  std::string out;
  char buf[65536];
  while (fd_ >= 0 && out.size() < want) {
    // Asking for no more than is missing leaves later bytes in the socket for the next read. The
    // result is shorter than `want` if the stream ends or the limit passes first.
    ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, want - out.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ECONNRESET) saw_reset_ = true;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// True for an orderly close and for a reset. A byte that did arrive is consumed, so a later read
// would miss it.
bool TcpClient::closed_without_reply() {
  if (fd_ < 0) return false;
  char c;
  for (;;) {
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return true;
    if (n < 0 && errno == ECONNRESET) {
      saw_reset_ = true;
      return true;
    }
    return false;  // a byte arrived, or the limit passed with the connection open
  }
}

void TcpClient::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void TcpClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close, such as the destructor's after an explicit one, do nothing.
  fd_ = -1;
}

// The acceptor starts last, when the socket listens and port_ is known. Connections made before
// its first accept wait in the backlog.
TestServer::TestServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = loopback_socket();
  sockaddr_in a = loopback(0);
  ::inet_pton(AF_INET, test_bind_address(), &a.sin_addr);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_, 256);
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // The client gave up before it was accepted; that must not end the server for the others.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // Covers both the count and the worker list, which the test's thread reads through
      // accepted() and the destructor.
      std::lock_guard lock(mutex_);
      ++accepted_;
      workers_.emplace_back([this, fd] {
        set_read_limit(fd, std::chrono::seconds(20));
        handler_(fd);
        ::close(fd);
      });
    }
  });
}

// The shutdown wakes an acceptor blocked in accept4, which a close alone would not do on Linux.
// Once it is joined no worker can be added, so the list taken afterwards is complete.
TestServer::~TestServer() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    // The lock is released before the joins, so a handler that calls accepted() can still finish.
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

int TestServer::accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

// Echoes until the client ends its side, then ends its own, so a client reading to the end gets a
// clean finish.
TestServer::Handler TestServer::echo() {
  return [](int fd) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!write_all(fd, std::string_view(buf, static_cast<size_t>(n)))) break;
    }
    ::shutdown(fd, SHUT_WR);
  };
}

TestServer::Handler TestServer::banner_then_echo(std::string banner) {
  auto echo_rest = echo();
  return [banner, echo_rest](int fd) {
    if (write_all(fd, banner)) echo_rest(fd);
  };
}

// The reply goes out only when reading stops, so a client should call shutdown_write first or it
// waits for the worker's read limit. `m` is a bare pointer and must outlive the server.
TestServer::Handler TestServer::read_all_then(std::shared_ptr<std::string> received, std::mutex* m,
                                              std::string reply) {
  return [received, m, reply](int fd) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(*m);
      received->append(buf, static_cast<size_t>(n));
    }
    write_all(fd, reply);
  };
}

// Only sets the linger option; the reset is sent when the worker closes the socket after the
// handler returns.
TestServer::Handler TestServer::reset_after(size_t want) {
  return [want](int fd) {
    std::string got;
    char buf[4096];
    while (got.size() < want) {
      ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - got.size()), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    linger l{1, 0};  // close with RST
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  };
}

uint16_t refused_port() {
  int fd = loopback_socket();
  sockaddr_in a = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);  // bound but never listening: connections are refused
  return ntohs(a.sin_port);
}

bool port_refuses(uint16_t port, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  do {
    int fd = loopback_socket();
    sockaddr_in a = loopback(port);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Saved at once, since the close below may overwrite errno.
    int err = errno;
    ::close(fd);
    if (rc != 0 && err == ECONNREFUSED) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// The outer optional is empty when the limit passes, the inner one when the stream has ended. Both
// return nullopt, and only `ended` tells them apart.
std::optional<network::proxy::NetEvent> next_event(const network::proxy::EventReceiver& events,
                                                   std::chrono::milliseconds limit, bool* ended) {
  auto got = util::runtime::block_on(events.receive(), limit);
  if (ended) *ended = got.has_value() && !got->has_value();
  if (!got) return std::nullopt;
  return *got;
}

// `extra` holds whole header lines, each with its own CR LF; the last CR LF here is the blank line
// that ends the head.
std::string connect_head(const std::string& target, const std::string& token, const std::string& extra) {
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
         "\r\nProxy-Authorization: " + network::proxy::basic_auth_value(token) + "\r\n" + extra + "\r\n";
}

std::string upstream(uint16_t port) { return std::string(kTestHost) + ":" + std::to_string(port); }

}  // namespace holvik::testing
