#include "network/resolver.hpp"

#include <ares.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "util/runtime.hpp"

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

int shortest_ttl(const ares_addrinfo* info) {
  int ttl = -1;
  for (const ares_addrinfo_node* n = info ? info->nodes : nullptr; n; n = n->ai_next)
    ttl = ttl < 0 ? n->ai_ttl : std::min(ttl, n->ai_ttl);
  for (const ares_addrinfo_cname* c = info ? info->cnames : nullptr; c; c = c->next)
    ttl = ttl < 0 ? c->ttl : std::min(ttl, c->ttl);
  return std::max(ttl, 0);
}

// One lookup's answer, filled in on the loop by the channel's callback.
struct Query {
  explicit Query(const asio::any_io_executor& ex) : wake(ex) {}
  // Cancelled when the answer comes (or by whoever gives up) to wake the waiter.
  asio::steady_timer wake;
  std::optional<std::vector<asio::ip::address>> result;
  int ttl = 0;
  bool answered = false;
};

// A c-ares channel driven by the executor it was made on: c-ares says which
// of its sockets it waits on, the loop wakes it when one is ready or its
// own timeout comes. Each network loop keeps one for all its lookups, so a
// lookup costs a query, not a channel (which reads the resolver
// configuration and opens sockets of its own). close() ends every query
// still in flight; no c-ares callback reaches the object after it.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  explicit Channel(const asio::any_io_executor& ex) : ex_(ex), retry_(ex) {}
  ~Channel() { close(); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // False when no channel could be made (its lookups then have no answer).
  bool open(const std::string& servers) {
    init_library_once();
    ares_options options{};
    options.sock_state_cb = &Channel::on_socket_state;
    options.sock_state_cb_data = this;
    if (ares_init_options(&channel_, &options, ARES_OPT_SOCK_STATE_CB) != ARES_SUCCESS) {
      channel_ = nullptr;
      return false;
    }
    ares_set_socket_functions(channel_, &kSocketFunctions, nullptr);
    if (!servers.empty() && ares_set_servers_ports_csv(channel_, servers.c_str()) != ARES_SUCCESS) {
      close();
      return false;
    }
    return true;
  }

  // The answer lands in `query` (which stays alive until c-ares is done
  // with it, whether or not anybody still waits).
  void lookup(const std::string& host, std::shared_ptr<Query> query) {
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Sorting would open and connect a socket per address to learn routes.
    hints.ai_flags = ARES_AI_NOSORT;
    ++in_flight_;
    ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &Channel::on_answer,
                     new Answer{std::move(query), shared_from_this()});
    schedule_retry();
  }

  // Takes no new lookups and closes once those in flight are done.
  void retire() {
    retired_ = true;
    close_when_idle();
  }

  void close() {
    closing_ = true;
    if (channel_) {
      // Destroying the channel ends its queries and reports each of its
      // sockets as no longer watched (released below before c-ares closes
      // them).
      ares_channel channel = std::exchange(channel_, nullptr);
      ares_destroy(channel);
    }
    for (auto& [fd, watch] : watches_) (void)watch->descriptor.release();
    watches_.clear();
    retry_.cancel();
  }

 private:
  struct Answer {
    std::shared_ptr<Query> query;
    std::shared_ptr<Channel> channel;  // kept until its last query is done
  };

  struct Watch {
    explicit Watch(const asio::any_io_executor& ex) : descriptor(ex) {}
    asio::posix::stream_descriptor descriptor;
    uint64_t generation = 0;
    bool want_read = false, want_write = false;
    bool reading = false, writing = false;
  };

  static void on_socket_state(void* data, ares_socket_t fd, int readable, int writable) {
    static_cast<Channel*>(data)->socket_state(fd, readable != 0, writable != 0);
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
    if (closing_) return;
    if (auto again = watches_.find(fd); again != watches_.end() && again->second->generation == generation)
      arm(fd, *again->second);
    schedule_retry();
  }

  // c-ares' own time-outs and retries, while any query is in flight.
  void schedule_retry() {
    if (!channel_ || closing_ || in_flight_ == 0) return;
    timeval tv{};
    if (!ares_timeout(channel_, nullptr, &tv)) return;
    retry_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    retry_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec || self->closing_) return;
      ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      self->schedule_retry();
    });
  }

  static void on_answer(void* arg, int status, int, ares_addrinfo* info) {
    std::unique_ptr<Answer> answer(static_cast<Answer*>(arg));
    Query& q = *answer->query;
    if (status == ARES_SUCCESS) {
      q.result = addresses_of(info);
      q.ttl = shortest_ttl(info);
    }
    else if (status != ARES_EDESTRUCTION && status != ARES_ECANCELLED) q.result.emplace();
    if (info) ares_freeaddrinfo(info);
    q.answered = true;
    q.wake.cancel();
    --answer->channel->in_flight_;
    answer->channel->close_when_idle();
  }

  void close_when_idle() {
    if (retired_ && in_flight_ == 0 && !closing_)
      asio::post(ex_, [self = shared_from_this()] { self->close(); });
  }

  asio::any_io_executor ex_;
  asio::steady_timer retry_;
  ares_channel channel_ = nullptr;
  std::map<int, std::unique_ptr<Watch>> watches_;
  uint64_t generations_ = 0;
  size_t in_flight_ = 0;
  bool retired_ = false;
  bool closing_ = false;
};

// The resolver configuration's identity: a channel made before it changed
// takes no new lookups.
struct ConfigStamp {
  ino_t inode = 0;
  timespec changed{};
  bool operator==(const ConfigStamp& o) const {
    return inode == o.inode && changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
  }
};
ConfigStamp resolver_config_stamp() {
  struct stat st {};
  if (::stat("/etc/resolv.conf", &st) != 0) return {};
  return ConfigStamp{st.st_ino, st.st_ctim};
}

// Each network loop's channels, by name servers (the system's: ""). Only
// that loop's thread touches them. Never destroyed: the loops' threads may
// outlive static destruction.
struct LoopChannels {
  struct Entry {
    std::shared_ptr<Channel> channel;
    ConfigStamp stamp;
    std::chrono::steady_clock::time_point checked;
  };
  std::map<std::string, Entry> by_servers;
};

// The channel for a lookup on the calling loop: the loop's own, made anew
// when the resolver configuration has changed since (checked at most once
// a second); the old one ends with its last query. Off the network loops, a
// channel for this lookup alone.
std::shared_ptr<Channel> channel_for(const asio::any_io_executor& ex, const std::string& servers, bool* shared) {
  auto loop = util::runtime::current_net_loop();
  *shared = loop && util::runtime::net_loop(*loop).get_executor() == ex;
  if (!*shared) {
    auto c = std::make_shared<Channel>(ex);
    return c->open(servers) ? c : nullptr;
  }
  thread_local LoopChannels* channels = new LoopChannels;
  auto& entry = channels->by_servers[servers];
  const auto now = std::chrono::steady_clock::now();
  if (entry.channel && now - entry.checked >= std::chrono::seconds(1)) {
    entry.checked = now;
    if (!(resolver_config_stamp() == entry.stamp)) std::exchange(entry.channel, nullptr)->retire();
  }
  if (!entry.channel) {
    auto c = std::make_shared<Channel>(ex);
    entry.stamp = resolver_config_stamp();
    entry.checked = now;
    if (!c->open(servers)) return nullptr;
    entry.channel = std::move(c);
  }
  return entry.channel;
}

// Wakes the lookup's waiter when the client hangs up (or fails), whatever it
// sent before: while bytes it sent early wait unread, the socket stays
// readable, so the watch then looks for the hang-up itself (POLLRDHUP) on
// a short timer instead.
constexpr std::chrono::milliseconds kHangUpCheck{100};
class WaiterWatch : public std::enable_shared_from_this<WaiterWatch> {
 public:
  WaiterWatch(tcp::socket& socket, std::shared_ptr<Query> query)
      : socket_(&socket), query_(std::move(query)), timer_(socket.get_executor()) {}
  void start() { wait(); }
  // The lookup is done: the socket may no longer exist after this.
  void stop() {
    over_ = true;
    timer_.cancel();
    asio::error_code ignored;
    socket_->cancel(ignored);
  }
  bool gone() const { return gone_; }

 private:
  void wait() {
    socket_->async_wait(tcp::socket::wait_read, [self = shared_from_this()](const asio::error_code& ec) {
      if (!ec && !self->over_) self->check();
    });
  }
  void check() {
    pollfd p{socket_->native_handle(), POLLIN | POLLRDHUP, 0};
    int n = ::poll(&p, 1, 0);
    if (n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) {
      gone_ = true;
      query_->wake.cancel();
      return;
    }
    if (n > 0 && (p.revents & POLLIN)) {
      timer_.expires_after(kHangUpCheck);
      timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (!ec && !self->over_) self->check();
      });
      return;
    }
    wait();
  }

  tcp::socket* socket_;
  std::shared_ptr<Query> query_;
  asio::steady_timer timer_;
  bool gone_ = false;
  bool over_ = false;
};

}  // namespace

asio::awaitable<std::optional<std::vector<asio::ip::address>>> resolve_name(
    std::string host, std::chrono::steady_clock::time_point until, std::string servers, tcp::socket* waiter,
    std::chrono::seconds* ttl) {
  if (host.empty() || host.find('\0') != std::string::npos) co_return std::vector<asio::ip::address>{};
  auto ex = co_await asio::this_coro::executor;
  bool shared = false;
  auto channel = channel_for(ex, servers, &shared);
  if (!channel) co_return std::nullopt;
  auto query = std::make_shared<Query>(ex);
  channel->lookup(host, query);
  std::shared_ptr<WaiterWatch> watch;
  if (!query->answered) {
    if (waiter) {
      watch = std::make_shared<WaiterWatch>(*waiter, query);
      watch->start();
    }
    query->wake.expires_at(until);
    asio::error_code ec;
    co_await query->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (watch) watch->stop();
  }
  // A channel of this lookup alone ends with it (and with it the query).
  if (!shared) channel->close();
  if (watch && watch->gone()) co_return std::nullopt;
  if (ttl) *ttl = std::chrono::seconds(query->ttl);
  co_return std::move(query->result);
}

}  // namespace holvik::network
