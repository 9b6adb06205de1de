#include "network/resolver.hpp"

#include <ares.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace holvik::network {
namespace {

using asio::ip::tcp;

constexpr size_t kMaxResolvedAddresses = 32;

// c-ares opens its sockets through these, so that each is close-on-exec
// from the moment it exists.
ares_socket_t open_cloexec(int domain, int type, int protocol, void*) {
  int fd = ::socket(domain, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
  return fd < 0 ? ARES_SOCKET_BAD : fd;
}
int close_socket(ares_socket_t fd, void*) { return ::close(fd); }
int connect_socket(ares_socket_t fd, const sockaddr* addr, ares_socklen_t len, void*) {
  return ::connect(fd, addr, len);
}
ares_ssize_t receive_from(ares_socket_t fd, void* buf, size_t len, int flags, sockaddr* from, ares_socklen_t* from_len,
                          void*) {
  return ::recvfrom(fd, buf, len, flags, from, from_len);
}
ares_ssize_t send_vector(ares_socket_t fd, const iovec* vec, int count, void*) { return ::writev(fd, vec, count); }
const ares_socket_functions kSocketFunctions{open_cloexec, close_socket, connect_socket, receive_from, send_vector};

void init_library_once() {
  static std::once_flag once;
  std::call_once(once, [] { (void)ares_library_init(ARES_LIB_INIT_ALL); });
}

std::vector<asio::ip::address> addresses_of(const ares_addrinfo* info) {
  std::vector<asio::ip::address> out;
  for (const ares_addrinfo_node* n = info ? info->nodes : nullptr; n && out.size() < kMaxResolvedAddresses;
       n = n->ai_next) {
    if (n->ai_family == AF_INET && n->ai_addrlen >= sizeof(sockaddr_in)) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.emplace_back(asio::ip::address_v4(b));
    } else if (n->ai_family == AF_INET6 && n->ai_addrlen >= sizeof(sockaddr_in6)) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      out.emplace_back(asio::ip::address_v6(b, sin6->sin6_scope_id));
    }
  }
  return out;
}

// One lookup on a channel of its own, driven by the executor it was made
// on: c-ares says which of its sockets it waits on, the loop wakes it when
// one is ready or its own timeout comes. close() cancels everything; no
// c-ares callback reaches the object after it.
class Lookup : public std::enable_shared_from_this<Lookup> {
 public:
  explicit Lookup(const asio::any_io_executor& ex) : ex_(ex), retry_(ex), wake_(ex) {}
  ~Lookup() { close(); }
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  // False when no channel could be made (the lookup then has no answer).
  bool start(const std::string& host, const std::string& servers) {
    init_library_once();
    ares_options options{};
    options.sock_state_cb = &Lookup::on_socket_state;
    options.sock_state_cb_data = this;
    if (ares_init_options(&channel_, &options, ARES_OPT_SOCK_STATE_CB) != ARES_SUCCESS) {
      channel_ = nullptr;
      return false;
    }
    ares_set_socket_functions(channel_, &kSocketFunctions, nullptr);
    if (!servers.empty() && ares_set_servers_ports_csv(channel_, servers.c_str()) != ARES_SUCCESS) return false;
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Sorting would open and connect a socket per address to learn routes.
    hints.ai_flags = ARES_AI_NOSORT;
    ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &Lookup::on_answer, this);
    if (!answered_) schedule_retry();
    return true;
  }

  bool answered() const { return answered_; }
  // Cancelled (by the answer, or by whoever gives up) to wake the waiter.
  asio::steady_timer& wake() { return wake_; }
  std::optional<std::vector<asio::ip::address>>& result() { return result_; }

  void close() {
    closing_ = true;
    if (channel_) {
      // Destroying the channel ends the query and reports each of its
      // sockets as no longer watched (released below before c-ares closes
      // them).
      ares_channel channel = std::exchange(channel_, nullptr);
      ares_destroy(channel);
    }
    for (auto& [fd, watch] : watches_) (void)watch->descriptor.release();
    watches_.clear();
    retry_.cancel();
    wake_.cancel();
  }

 private:
  struct Watch {
    explicit Watch(const asio::any_io_executor& ex) : descriptor(ex) {}
    asio::posix::stream_descriptor descriptor;
    uint64_t generation = 0;
    bool want_read = false, want_write = false;
    bool reading = false, writing = false;
  };

  static void on_socket_state(void* data, ares_socket_t fd, int readable, int writable) {
    static_cast<Lookup*>(data)->socket_state(fd, readable != 0, writable != 0);
  }

  void socket_state(int fd, bool readable, bool writable) {
    auto it = watches_.find(fd);
    if (!readable && !writable) {
      if (it != watches_.end()) {
        (void)it->second->descriptor.release();  // c-ares closes it
        watches_.erase(it);
      }
      return;
    }
    if (closing_) return;
    if (it == watches_.end()) {
      auto watch = std::make_unique<Watch>(ex_);
      asio::error_code ec;
      watch->descriptor.assign(fd, ec);
      if (ec) return;
      watch->generation = ++generations_;
      it = watches_.emplace(fd, std::move(watch)).first;
    }
    it->second->want_read = readable;
    it->second->want_write = writable;
    arm(fd, *it->second);
  }

  void arm(int fd, Watch& w) {
    if (w.want_read && !w.reading) {
      w.reading = true;
      w.descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                              [self = shared_from_this(), fd, gen = w.generation](const asio::error_code& ec) {
                                self->ready(fd, gen, ec, true);
                              });
    }
    if (w.want_write && !w.writing) {
      w.writing = true;
      w.descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                              [self = shared_from_this(), fd, gen = w.generation](const asio::error_code& ec) {
                                self->ready(fd, gen, ec, false);
                              });
    }
  }

  void ready(int fd, uint64_t generation, const asio::error_code& ec, bool read) {
    auto it = watches_.find(fd);
    // A socket that c-ares gave up meanwhile (its number may be reused).
    if (it == watches_.end() || it->second->generation != generation) return;
    (read ? it->second->reading : it->second->writing) = false;
    if (ec || closing_) return;
    ares_process_fd(channel_, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
    if (closing_ || answered_) return;
    if (auto again = watches_.find(fd); again != watches_.end() && again->second->generation == generation)
      arm(fd, *again->second);
    schedule_retry();
  }

  // c-ares' own time-outs and retries.
  void schedule_retry() {
    if (!channel_ || closing_) return;
    timeval tv{};
    if (!ares_timeout(channel_, nullptr, &tv)) return;
    retry_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    retry_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec || self->closing_ || self->answered_) return;
      ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      self->schedule_retry();
    });
  }

  static void on_answer(void* arg, int status, int, ares_addrinfo* info) {
    auto* self = static_cast<Lookup*>(arg);
    if (status == ARES_SUCCESS) self->result_ = addresses_of(info);
    else if (status != ARES_EDESTRUCTION && status != ARES_ECANCELLED) self->result_.emplace();
    if (info) ares_freeaddrinfo(info);
    self->answered_ = true;
    self->wake_.cancel();
  }

  asio::any_io_executor ex_;
  asio::steady_timer retry_;
  asio::steady_timer wake_;
  ares_channel channel_ = nullptr;
  std::map<int, std::unique_ptr<Watch>> watches_;
  uint64_t generations_ = 0;
  std::optional<std::vector<asio::ip::address>> result_;
  bool answered_ = false;
  bool closing_ = false;
};

// Wakes the lookup's waiter when the client closes its end (or fails).
// Bytes the client sent early say nothing about it: the watch stops there.
struct WaiterState {
  bool gone = false;
  bool over = false;  // the lookup is done: the socket may no longer exist
};
struct WaiterWatch {
  std::shared_ptr<Lookup> lookup;
  tcp::socket* socket;
  std::shared_ptr<WaiterState> state;
  void operator()(const asio::error_code& ec) const {
    if (ec || state->over) return;
    char byte;
    ssize_t n = ::recv(socket->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      state->gone = true;
      lookup->wake().cancel();
    } else if (n < 0) {
      socket->async_wait(tcp::socket::wait_read, *this);
    }
  }
};

}  // namespace

asio::awaitable<std::optional<std::vector<asio::ip::address>>> resolve_name(
    std::string host, std::chrono::steady_clock::time_point until, std::string servers, tcp::socket* waiter) {
  if (host.empty() || host.find('\0') != std::string::npos) co_return std::vector<asio::ip::address>{};
  auto ex = co_await asio::this_coro::executor;
  auto lookup = std::make_shared<Lookup>(ex);
  if (!lookup->start(host, servers)) co_return std::nullopt;
  // Once the lookup is over the watch never touches the socket again (its
  // handler may still be queued after the wait is cancelled).
  auto watch = std::make_shared<WaiterState>();
  if (!lookup->answered()) {
    if (waiter) waiter->async_wait(tcp::socket::wait_read, WaiterWatch{lookup, waiter, watch});
    lookup->wake().expires_at(until);
    asio::error_code ec;
    co_await lookup->wake().async_wait(asio::redirect_error(asio::use_awaitable, ec));
    watch->over = true;
    if (waiter) {
      asio::error_code ignored;
      waiter->cancel(ignored);
    }
  }
  std::optional<std::vector<asio::ip::address>> result;
  if (!watch->gone) result = std::move(lookup->result());
  lookup->close();
  co_return result;
}

}  // namespace holvik::network
