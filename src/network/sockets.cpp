#include "network/sockets.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "network/proxy_text.hpp"
#include "network/resolver.hpp"
#include "util/descriptor_limit.hpp"
#include "util/panic.hpp"
#include "util/runtime.hpp"

namespace holvik::network {
namespace {

using asio::ip::tcp;

// Pause after the system refused a descriptor or memory, so that a full
// table does not turn the accept loop into a busy spin.
constexpr std::chrono::milliseconds kAcceptBackoff{50};

constexpr size_t kDrainCap = 256 * 1024;

// One listening socket, accepted from on every network loop: each loop has
// an acceptor of its own on a duplicate of the socket, used on that loop
// only.
using Acceptors = std::vector<std::shared_ptr<tcp::acceptor>>;

// Closes every acceptor, each on its own loop, when the stop signal comes
// (or its sender goes); the socket closes with the last of them.
asio::awaitable<void> close_on_signal(async::Signal::Receiver stop, Acceptors acceptors) {
  co_await stop.receive();
  for (auto& acceptor : acceptors)
    asio::post(acceptor->get_executor(), [acceptor] {
      asio::error_code ignored;
      acceptor->close(ignored);
    });
}

// Connections being turned away that wait for their client's last bytes.
// Beyond this many, a refused connection is closed as soon as its reply is
// written, so a flood cannot hold descriptors through its refusals.
constexpr size_t kMaxLingering = 256;
constexpr std::chrono::milliseconds kLinger{500};
std::atomic<size_t> g_lingering{0};

// Reads what the client still sends, for a short while, then closes: a
// close with unread bytes would be a reset that can destroy the 503 on its
// way.
asio::awaitable<void> linger_then_close(tcp::socket socket, [[maybe_unused]] DescriptorHold held) {
  char sink[4096];
  size_t total = 0;
  asio::error_code ec;
  {
    SocketDeadline deadline(socket, kLinger);
    while (total < kDrainCap) {
      size_t n = co_await read_some(socket, sink, sizeof sink, ec, &deadline);
      if (ec) break;
      total += n;
    }
  }
  g_lingering.fetch_sub(1);
}

// A connection beyond the cap gets a plain 503 and is closed; never a
// silent reset the client could take for a network fault. It lingers only
// while the server's share of descriptors has room for it.
void turn_away(util::UniqueFd fd, const asio::any_io_executor& ex, DescriptorShare& share) {
  auto reply = proxy::kReplyBusy;
  (void)::send(fd.get(), reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd.get(), SHUT_WR);
  std::optional<DescriptorHold> held;
  if (g_lingering.fetch_add(1) >= kMaxLingering || !(held = share.take(1))) {
    g_lingering.fetch_sub(1);
    char sink[4096];
    for (size_t total = 0; total < kDrainCap;) {
      ssize_t n = ::recv(fd.get(), sink, sizeof sink, MSG_DONTWAIT);
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    return;  // closed as fd goes
  }
  auto socket = adopt_socket(ex, std::move(fd), tcp::v4());
  if (!socket) {
    g_lingering.fetch_sub(1);
    return;
  }
  asio::co_spawn(ex, linger_then_close(std::move(*socket), std::move(*held)), report_task_end);
}

bool out_of_resources(int error_number) {
  return error_number == EMFILE || error_number == ENFILE || error_number == ENOBUFS || error_number == ENOMEM;
}

// Accepts on one loop and serves each connection on that same loop, end to
// end: no connection is handed to another thread. Every loop takes from the
// same queue of pending connections, one at a time, letting its other work
// run in between, so a loop busy relaying takes fewer and an idle one
// takes more.
asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<std::atomic<size_t>> open,
                                  size_t max_connections, std::shared_ptr<DescriptorShare> share,
                                  OnConnection on_connection) {
  const auto ex = acceptor->get_executor();
  asio::steady_timer pause(ex);
  asio::error_code ec;
  while (acceptor->is_open()) {
    co_await acceptor->async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    while (acceptor->is_open()) {
      tcp::endpoint peer;
      util::UniqueFd fd = accept_cloexec(*acceptor, &peer);
      if (!fd) {
        if (out_of_resources(errno)) {
          pause.expires_after(kAcceptBackoff);
          co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        break;
      }
      std::optional<DescriptorHold> descriptors;
      if (open->fetch_add(1) >= max_connections || !(descriptors = share->take(2))) {
        open->fetch_sub(1);
        turn_away(std::move(fd), ex, *share);
      } else {
        on_connection(std::move(fd), peer, ConnectionSlot(open, std::move(*descriptors)), ex);
      }
      // The connection's first steps run before the next is taken.
      co_await asio::post(ex, asio::use_awaitable);
    }
  }
}

}  // namespace

asio::any_io_executor listener_loop() {
  static std::atomic<size_t> next{0};
  return util::runtime::net_loop(next.fetch_add(1, std::memory_order_relaxed)).get_executor();
}

std::optional<Listener> listen_loopback(const asio::any_io_executor& ex, ListenError* error) {
  auto fail = [&](bool after_bind) -> std::optional<Listener> {
    if (error) *error = ListenError{after_bind, errno};
    return std::nullopt;
  };
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(false);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(false);
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(true);
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail(false);
  asio::error_code ec;
  tcp::acceptor acceptor(ex);
  acceptor.assign(tcp::v4(), fd.get(), ec);
  if (ec) {
    errno = ec.value();
    return fail(false);
  }
  (void)fd.release();  // the acceptor owns it now
  return Listener{std::move(acceptor), ntohs(addr.sin_port)};
}

util::UniqueFd accept_cloexec(tcp::acceptor& acceptor, tcp::endpoint* peer) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int fd;
  do {
    fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&addr), &len,
                   SOCK_CLOEXEC | SOCK_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 && peer) {
    if (addr.ss_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(&addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      *peer = tcp::endpoint(asio::ip::address_v4(b), ntohs(sin->sin_port));
    } else if (addr.ss_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      *peer = tcp::endpoint(asio::ip::address_v6(b, sin6->sin6_scope_id), ntohs(sin6->sin6_port));
    }
  }
  return util::UniqueFd(fd);
}

std::optional<tcp::socket> adopt_socket(const asio::any_io_executor& ex, util::UniqueFd fd, const tcp& protocol) {
  tcp::socket socket(ex);
  asio::error_code ec;
  socket.assign(protocol, fd.get(), ec);
  if (ec) return std::nullopt;
  (void)fd.release();  // the socket owns it now
  return socket;
}

asio::awaitable<std::optional<tcp::socket>> connect_first(std::vector<tcp::endpoint> endpoints,
                                                         std::chrono::steady_clock::time_point until) {
  auto ex = co_await asio::this_coro::executor;
  asio::error_code ec;
  for (const auto& ep : endpoints) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    util::UniqueFd owned(::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!owned) continue;
    auto socket = adopt_socket(ex, std::move(owned), ep.protocol());
    if (!socket) continue;
    const int fd = socket->native_handle();
    if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) co_return std::move(socket);
    if (errno != EINPROGRESS) continue;
    // A loopback handshake is usually complete by now: look before waiting.
    pollfd ready{fd, POLLOUT, 0};
    if (::poll(&ready, 1, 0) != 1) {
      SocketDeadline deadline(*socket, left);
      deadline.start();
      co_await socket->async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      if (deadline.expired()) break;
      if (ec) continue;
    }
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) co_return std::move(socket);
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<tcp::socket>> connect_tcp(std::string host, uint16_t port,
                                                       std::chrono::milliseconds time_limit) {
  const auto until = std::chrono::steady_clock::now() + time_limit;
  std::vector<tcp::endpoint> endpoints;
  asio::error_code ec;
  asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec && host.find('\0') == std::string::npos) {
    endpoints.emplace_back(literal, port);
  } else {
    auto found = co_await resolve_name(std::move(host), until);
    if (!found) co_return std::nullopt;
    for (const auto& a : *found) endpoints.emplace_back(a, port);
  }
  co_return co_await connect_first(std::move(endpoints), until);
}

size_t derived_connection_cap() {
  // The share, not this cap, is what limits a server: it follows the number
  // of servers running, which a cap fixed at start cannot.
  return std::max<size_t>(16, budget_figures(util::descriptor_limit(), 1).usable / 2);
}

void serve_until_stopped(tcp::acceptor acceptor, async::Signal::Receiver stop, size_t max_connections,
                         std::shared_ptr<DescriptorShare> share, OnConnection on_connection) {
  if (max_connections == 0) max_connections = derived_connection_cap();
  Acceptors acceptors{std::make_shared<tcp::acceptor>(std::move(acceptor))};
  const auto home = acceptors.front()->get_executor();
  const int listening = acceptors.front()->native_handle();
  for (size_t i = 0; i < util::runtime::net_loop_count(); ++i) {
    auto ex = util::runtime::net_loop(i).get_executor();
    if (ex == home) continue;
    // A loop that cannot get its duplicate just does not accept; the others do.
    util::UniqueFd copy(::fcntl(listening, F_DUPFD_CLOEXEC, 0));
    if (!copy) continue;
    auto other = std::make_shared<tcp::acceptor>(ex);
    asio::error_code ec;
    other->assign(tcp::v4(), copy.get(), ec);
    if (ec) continue;
    (void)copy.release();  // the acceptor owns it now
    acceptors.push_back(std::move(other));
  }
  auto open = std::make_shared<std::atomic<size_t>>(0);
  for (const auto& a : acceptors)
    asio::co_spawn(a->get_executor(), accept_loop(a, open, max_connections, share, on_connection), report_task_end);
  asio::co_spawn(home, close_on_signal(std::move(stop), std::move(acceptors)), report_task_end);
}

void report_task_end(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const util::Panic&) {
  } catch (const std::exception& ex) {
    util::detail::report_stray_exception(ex.what());
  }
}

void set_no_delay(tcp::socket& socket) {
  int one = 1;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void limit_unsent(tcp::socket& socket) {
  int lowat = static_cast<int>(kMaxUnsentBytes);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
}

void prepare_for_relay(tcp::socket& socket) {
  set_no_delay(socket);
  limit_unsent(socket);
}

void drain_pending(tcp::socket& socket) {
  if (!socket.is_open()) return;
  char sink[4096];
  size_t total = 0;
  while (total < kDrainCap) {
    ssize_t n = ::recv(socket.native_handle(), sink, sizeof sink, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
}

struct SocketDeadline::State {
  explicit State(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point until;
  tcp::socket* socket = nullptr;
  bool started = false;
  bool expired = false;
};

SocketDeadline::SocketDeadline(tcp::socket& socket, std::chrono::milliseconds limit)
    : state_(std::make_shared<State>(socket.get_executor())) {
  state_->socket = &socket;
  state_->until = std::chrono::steady_clock::now() + limit;
}

void SocketDeadline::start() {
  if (state_->started || !state_->socket) return;
  state_->started = true;
  state_->timer.expires_at(state_->until);
  // The handler owns the state, not the socket: once the deadline is
  // disarmed it finds no socket to touch, whenever it runs.
  state_->timer.async_wait([state = state_](const asio::error_code& ec) {
    if (ec || !state->socket) return;
    state->expired = true;
    asio::error_code ignored;
    state->socket->cancel(ignored);
  });
}

SocketDeadline::~SocketDeadline() { disarm(); }

bool SocketDeadline::expired() const { return state_->expired; }

void SocketDeadline::disarm() {
  if (!state_->socket) return;
  state_->socket = nullptr;
  if (state_->started) state_->timer.cancel();
}

asio::awaitable<size_t> read_some(tcp::socket& socket, char* data, size_t size, asio::error_code& ec,
                                  SocketDeadline* deadline) {
  ec.clear();
  for (;;) {
    ssize_t n = ::recv(socket.native_handle(), data, size, MSG_DONTWAIT);
    if (n > 0) co_return static_cast<size_t>(n);
    if (n == 0) {
      ec = asio::error::eof;
      co_return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = asio::error_code(errno, asio::error::get_system_category());
      co_return 0;
    }
    if (deadline) {
      if (deadline->expired()) {
        ec = asio::error::timed_out;
        co_return 0;
      }
      deadline->start();
    }
    co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (deadline && deadline->expired()) ec = asio::error::timed_out;
    if (ec) co_return 0;
  }
}

asio::awaitable<void> write_all(tcp::socket& socket, std::string_view bytes, asio::error_code& ec,
                                const std::function<void()>& before_wait) {
  ec.clear();
  while (!bytes.empty()) {
    ssize_t n = ::send(socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = asio::error_code(errno, asio::error::get_system_category());
      co_return;
    }
    if (before_wait) before_wait();
    co_await socket.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

}  // namespace holvik::network
