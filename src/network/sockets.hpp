#pragma once
// TCP sockets for the proxy and the bridge. Asio opens and accepts sockets
// without close-on-exec, so a tool spawned at the wrong moment would inherit
// them (and inside a sandbox, hold a way out). Every descriptor here is
// created with SOCK_CLOEXEC in the same call that makes it, then handed to
// Asio.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/channel.hpp"
#include "network/descriptor_budget.hpp"
#include "util/unique_fd.hpp"

namespace holvik::network {

struct ListenError {
  bool after_bind = false;  // the port was bound, reading it back failed
  int error_number = 0;
};

struct Listener {
  asio::ip::tcp::acceptor acceptor;
  uint16_t port = 0;
};

// A listener on 127.0.0.1 with a port the system chooses.
std::optional<Listener> listen_loopback(const asio::any_io_executor& ex, ListenError* error);

// One pending connection, accepted close-on-exec and non-blocking; none,
// with errno set, when there is none or accepting failed.
util::UniqueFd accept_cloexec(asio::ip::tcp::acceptor& acceptor, asio::ip::tcp::endpoint* peer);

// A stream socket on ex owning fd (closed on failure).
std::optional<asio::ip::tcp::socket> adopt_socket(const asio::any_io_executor& ex, util::UniqueFd fd,
                                                  const asio::ip::tcp& protocol);

// Tries the endpoints in order and gives the first connection made before
// `until`; empty when none answered. Runs on the calling coroutine's
// executor, which must run one handler at a time.
asio::awaitable<std::optional<asio::ip::tcp::socket>> connect_first(
    std::vector<asio::ip::tcp::endpoint> endpoints, std::chrono::steady_clock::time_point until);

// Opens a connection to host:port: an address literal is used as it is; a
// name is resolved (network/resolver.hpp) and its addresses are tried in
// order. Empty when nothing answered within the time limit (lookup and
// connecting together; a lookup still running then is cancelled). Runs
// on the calling coroutine's executor, which must run one handler at a time
// (a strand, or a network loop).
asio::awaitable<std::optional<asio::ip::tcp::socket>> connect_tcp(std::string host, uint16_t port,
                                                                  std::chrono::milliseconds time_limit);

// One of a server's open connections; the server's count and the
// descriptors charged for it drop when it is dropped.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  ConnectionSlot(std::shared_ptr<std::atomic<size_t>> open, DescriptorHold descriptors)
      : open_(std::move(open)), descriptors_(std::move(descriptors)) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept
      : open_(std::move(other.open_)), descriptors_(std::move(other.descriptors_)) {}
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept {
    release();
    open_ = std::move(other.open_);
    descriptors_ = std::move(other.descriptors_);
    return *this;
  }
  ~ConnectionSlot() { release(); }

 private:
  void release() {
    if (open_) open_->fetch_sub(1);
    open_.reset();
    descriptors_ = DescriptorHold();
  }
  std::shared_ptr<std::atomic<size_t>> open_;
  DescriptorHold descriptors_;
};

// The network loop a new listener is made on: each in turn. (Every loop
// accepts from every listener; this one also closes it.)
asio::any_io_executor listener_loop();

// Accepts connections, close-on-exec, until the stop signal arrives or its
// sender is dropped; then the listener closes. Every network loop accepts
// from the listener (on a duplicate of its socket), and each connection goes
// to on_connection on the loop that accepted it, with that loop's executor,
// to be served there: no connection is handed between threads, and a loop
// busy with other work leaves new connections to the others. on_connection
// owns the descriptor and keeps the slot for as long as the connection
// lives; the slot holds two descriptors of `share` (the connection and the one it may
// open onward). While max_connections are open (0: derived_connection_cap()),
// or the share (or the process's budget) has no room, new ones get a 503 and
// are closed: a client cannot take every descriptor of the process (and with
// it the other sessions' way out). Accept errors are dropped; when the
// system runs out of descriptors or memory the loop pauses briefly instead
// of spinning.
using OnConnection = std::function<void(util::UniqueFd fd, const asio::ip::tcp::endpoint& peer, ConnectionSlot slot,
                                        const asio::any_io_executor& loop)>;
void serve_until_stopped(asio::ip::tcp::acceptor acceptor, async::Signal::Receiver stop, size_t max_connections,
                         std::shared_ptr<DescriptorShare> share, OnConnection on_connection);

// The connection cap of one server when none is given: what the whole
// usable budget holds (two descriptors a connection). The server's share of
// the budget, which shrinks as servers start, refuses first.
size_t derived_connection_cap();

// Completion handler for connection tasks: a panic was reported where it
// happened; any other escaped exception is reported here.
void report_task_end(std::exception_ptr e);

// Sets TCP_NODELAY; relays pass on what they get at once.
void set_no_delay(asio::ip::tcp::socket& socket);

// Bytes a relay lets wait unsent in one socket's send queue before it stops
// reading the other side. Without it the kernel grows the queue toward
// megabytes per tunnel, and a client that never reads pins that memory.
inline constexpr size_t kMaxUnsentBytes = 128 * 1024;
void limit_unsent(asio::ip::tcp::socket& socket);

// The window a relay socket is held to while the other side of its tunnel
// does not take what it reads (see relay::relay). Otherwise the kernel
// sizes receive buffers itself: a fixed size would stop it from growing the
// window of a tunnel that flows, which a long round trip needs.
inline constexpr size_t kStalledWindow = 64 * 1024;

// Everything a socket gets before it carries a tunnel: no delay, and the
// unsent limit above.
void prepare_for_relay(asio::ip::tcp::socket& socket);

// Reads and drops what the peer has already sent (up to a cap, never
// waiting), so that closing after a refusal sends FIN rather than a reset
// that could destroy the reply in flight.
void drain_pending(asio::ip::tcp::socket& socket);

// Cancels what a socket is waiting for (a read of a head, a connect) when a
// time limit passes: the wait fails with operation_aborted and expired()
// tells why. The limit counts from construction; the timer itself is set
// only once something has to wait (start()), so a request whose bytes are
// already there costs no timer. The coroutine and the timer share a strand
// (or a network loop).
class SocketDeadline {
 public:
  SocketDeadline(asio::ip::tcp::socket& socket, std::chrono::milliseconds limit);
  ~SocketDeadline();
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;

  void start();
  bool expired() const;
  void disarm();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Reads what has arrived, waiting (within the deadline, if given) only when
// nothing has. End of stream gives 0 and asio::error::eof. The system call
// is tried before any wait, so a read that can complete at once never makes
// a trip through the scheduler (which would hand it to another thread).
asio::awaitable<size_t> read_some(asio::ip::tcp::socket& socket, char* data, size_t size, asio::error_code& ec,
                                  SocketDeadline* deadline = nullptr);

// Writes all of bytes, waiting only while the socket buffer is full. Never
// raises SIGPIPE.
// `before_wait` (if set) runs each time the socket is full, before waiting.
asio::awaitable<void> write_all(asio::ip::tcp::socket& socket, std::string_view bytes, asio::error_code& ec,
                                const std::function<void()>& before_wait = {});

}  // namespace holvik::network
