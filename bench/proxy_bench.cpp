// Benchmarks of the filtering proxy against two peers that do the same job,
// tinyproxy and squid (both with Basic authentication on), with a direct
// loopback copy and a plain one-hop relay (socat) as references, measured
// side by side in one run.
//
//   holvik_bench [PART...]       run everything (or the parts named:
//                                throughput, setup, longpath, held), print
//                                figures and ratios
//   holvik_bench serve-proxy M [S] (internal) run one proxy in relay mode M
//                                ("splice", "buffered", or "splice-noclamp":
//                                no window clamp on a stalled direction),
//                                asking name server S ("ip:port"), until
//                                stdin closes
//   HOLVIK_BENCH_EARLIER=PATH     adds the proxy of an earlier build's
//                                holvik_bench to the throughput and set-up
//                                rounds ("holvik-earlier")
//   HOLVIK_BENCH_RUNS=N          rounds (default 5)
//   HOLVIK_BENCH_MIB=N           MiB moved per throughput measurement
//                                (default 256; more evens out a busy machine)
//   HOLVIK_BENCH_PEERS=a,b,...   only these peers in the throughput, set-up
//                                and long-path rounds (holvik is always
//                                measured): direct, socat, tinyproxy, squid,
//                                holvik-buffered (copying, no splice),
//                                holvik-noclamp (no window clamp),
//                                holvik-fixed (a fixed 256 KiB SO_RCVBUF on
//                                every relay socket, preloaded), holvik-by-name,
//                                holvik-earlier
//   HOLVIK_BENCH_ONE_WAY_US=N    the long path's delay each way (25000)
//   HOLVIK_BENCH_WARM_MS, HOLVIK_BENCH_SPAN_MS
//                                a long-path download runs WARM (1500) before
//                                its rate is counted over SPAN (2000)
//   HOLVIK_BENCH_PAUSE_MS=N      the pausing long-path reader stops N ms
//                                (100) every 500 ms
//   HOLVIK_BENCH_DNS_TTL=N       the time to live of the set-up rounds'
//                                name answers (60 s)
//
// Fairness:
// - Every proxy runs in a process of its own, as in the application, so
//   the clients and the sink in this process share none of its threads.
// - Clients spread over several loopback source addresses and the sink
//   listens on several ports, so that no proxy sits at the kernel's ceiling
//   of new connections from one address to one address and port (ephemeral
//   ports), where the rate measures the client, not the proxy.
// - The holvik proxy refuses loopback destinations, so every peer reaches the
//   sink at this machine's first other IPv4 address (the traffic still stays
//   inside the machine); the direct copy goes there too.
// - The order of the peers is shuffled every round, so that none always
//   comes first (warm caches) or last (ports in TIME_WAIT), or always
//   right after the same other one.
// - Figures are medians with their spread (min-max over the rounds); a ratio
//   is the median of per-round ratios, the two sides measured back to back.
// The figures are noisy on a shared machine: read the ratios.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "network/proxy.hpp"
#include "network/relay.hpp"
#include "process/find.hpp"
#include "process/spawn.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace proxy = holvik::network::proxy;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

// "median (min-max)" with `digits` decimals, after scaling by `scale`.
std::string spread(const std::vector<double>& v, double scale = 1, int digits = 1) {
  if (v.empty()) return "-";
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.*f (%.*f-%.*f)", digits, median(v) * scale, digits, *lo * scale, digits,
                *hi * scale);
  return buf;
}

void raise_descriptor_limit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// --- Loopback addresses ------------------------------------------------------

// Clients take their source address from 127.0.1.1..kSources, the sink
// listens on kSinkPorts ports; client number `lane` uses one of each.
constexpr int kSources = 16;
constexpr int kSinkPorts = 8;

in_addr_t loopback(int a, int b, int c) { return htonl((127u << 24) | (a << 16) | (b << 8) | c); }
in_addr_t source_for(int lane) { return loopback(0, 1, 1 + lane % kSources); }

// Where the sink listens: the first IPv4 address of this machine that is not
// loopback.
in_addr_t sink_address() {
  static const in_addr_t address = [] {
    in_addr_t found = loopback(0, 0, 1);
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return found;
    for (ifaddrs* i = list; i; i = i->ifa_next)
      if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && !(i->ifa_flags & IFF_LOOPBACK)) {
        found = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        break;
      }
    ::freeifaddrs(list);
    if (found == loopback(0, 0, 1))
      std::fprintf(stderr, "bench: no IPv4 address but loopback: the holvik proxy will refuse its tunnels\n");
    return found;
  }();
  return address;
}

// --- Blocking client sockets ------------------------------------------------

// A connection from the lane's source address (or, for a destination off
// this machine, the one the route gives), or -1 with errno set.
int connect_from(int lane, in_addr_t to, uint16_t port, bool lane_source = true) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // The port is picked at connect(), for the whole four-tuple.
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = lane_source ? source_for(lane) : INADDR_ANY;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = to;
  a.sin_port = htons(port);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Why a tunnel did not open, as a reader of the figures wants to see it.
std::string describe_recv_failure(ssize_t n, int err) {
  if (n == 0) return "closed without a reply";
  if (err == ECONNRESET) return "reset without a reply";
  if (err == EAGAIN || err == EWOULDBLOCK) return "no reply within 5 s";
  return std::string("receive failed: ") + std::strerror(err);
}

// Reads a reply head up to its blank line. Empty for a 200; otherwise what
// came instead: the status line and the body's size, or how it failed.
std::string read_200(int fd) {
  std::string got;
  char c[512];
  size_t end;
  while ((end = got.find("\r\n\r\n")) == std::string::npos) {
    // Heads are small and nothing follows a 200 before we send: read freely.
    ssize_t n = ::recv(fd, c, sizeof c, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return describe_recv_failure(n, errno);
    got.append(c, static_cast<size_t>(n));
    if (got.size() > 16384) return "a reply head over 16 KiB";
  }
  if (got.starts_with("HTTP/1.1 200") || got.starts_with("HTTP/1.0 200")) return "";
  // A refusal: read what body follows until the peer closes (bounded).
  std::string body = got.substr(end + 4);
  for (;;) {
    ssize_t n = ::recv(fd, c, sizeof c, 0);
    if (n <= 0 || body.size() > 65536) break;
    body.append(c, static_cast<size_t>(n));
  }
  return "\"" + got.substr(0, got.find("\r\n")) + "\" with a " + std::to_string(body.size()) + "-byte body";
}

// --- The sink ----------------------------------------------------------------

// Sockets listening on `count` ports of `address`, or none (errno set).
std::vector<int> listen_on(in_addr_t address, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) {
      int e = errno;
      if (fd >= 0) ::close(fd);
      for (int f : fds) ::close(f);
      errno = e;
      return {};
    }
    fds.push_back(fd);
  }
  return fds;
}

// Listens on kSinkPorts ports of sink_address() (or on sockets handed to it,
// which may belong to another network namespace). A discarding sink reads a
// length (8 bytes, big-endian), that many bytes, then answers one byte, so a
// sender knows its data arrived whatever a relay does with half-closed
// connections; an echoing sink sends back what it reads; a source reads a
// length and sends that many bytes.
class Sink {
 public:
  enum Mode { kDiscard, kEcho, kSource };
  explicit Sink(Mode mode) : Sink(mode, sink_address(), listen_on(sink_address(), kSinkPorts)) {}
  Sink(Mode mode, in_addr_t address, std::vector<int> listening) : mode_(mode), address_(address) {
    acceptors_.reserve(listening.size());  // the accept loops hold references
    for (int fd : listening) {
      auto& acceptor = acceptors_.emplace_back(ctx_);
      acceptor.assign(asio::ip::tcp::v4(), fd);
      ports_.push_back(acceptor.local_endpoint().port());
      asio::co_spawn(ctx_, accept_loop(acceptor), asio::detached);
    }
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~Sink() {
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  bool ok() const { return !ports_.empty(); }
  // The sink address and port client number `lane` uses.
  in_addr_t address(int) const { return address_; }
  uint16_t port(int lane) const { return ports_[static_cast<size_t>(lane) % ports_.size()]; }
  std::string authority(int lane) const {
    in_addr a{address(lane)};
    return std::string(inet_ntoa(a)) + ":" + std::to_string(port(lane));
  }

 private:
  asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor) {
    for (;;) {
      asio::error_code ec;
      auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        continue;
      }
      asio::co_spawn(ctx_,
                     mode_ == kEcho     ? echo(std::move(socket))
                     : mode_ == kSource ? source(std::move(socket))
                                        : discard(std::move(socket)),
                     asio::detached);
    }
  }
  asio::awaitable<void> echo(asio::ip::tcp::socket s) {
    std::vector<char> buf(16 * 1024);
    asio::error_code ec;
    for (;;) {
      size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }
  asio::awaitable<void> discard(asio::ip::tcp::socket s) {
    asio::error_code ec;
    std::array<unsigned char, 8> head{};
    co_await asio::async_read(s, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // a set-up probe: connected and closed
    uint64_t left = 0;
    for (unsigned char b : head) left = left << 8 | b;
    std::vector<char> buf(256 * 1024);
    while (left > 0) {
      size_t n = co_await s.async_read_some(asio::buffer(buf.data(), std::min<uint64_t>(left, buf.size())),
                                            asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      left -= n;
    }
    co_await asio::async_write(s, asio::buffer("k", 1), asio::redirect_error(asio::use_awaitable, ec));
  }
  asio::awaitable<void> source(asio::ip::tcp::socket s) {
    asio::error_code ec;
    std::array<unsigned char, 8> head{};
    co_await asio::async_read(s, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    uint64_t left = 0;
    for (unsigned char b : head) left = left << 8 | b;
    std::vector<char> buf(256 * 1024, 's');
    while (left > 0) {
      size_t n = std::min<uint64_t>(left, buf.size());
      co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;  // the reader has seen enough
      left -= n;
    }
    s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }

  Mode mode_;
  in_addr_t address_;
  asio::io_context ctx_;
  std::vector<asio::ip::tcp::acceptor> acceptors_;
  std::vector<uint16_t> ports_;
  std::vector<std::thread> threads_;
};

// --- A name server ------------------------------------------------------------

// Answers every A query with the sink's address (time to live 60 s, or
// HOLVIK_BENCH_DNS_TTL: a short one has the answers run out during the
// rounds, as they do every minute or so for a real tool) and
// every other query with no address, on a UDP port of 127.0.0.1: the
// proxy's lookups go through a real DNS exchange, as with the system's
// resolver.
class NameServer {
 public:
  NameServer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~NameServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    unsigned char q[512];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      size_t at = 12;
      while (n > 12 && at < static_cast<size_t>(n) && q[at] != 0) at += q[at] + 1u;
      at += 5;  // the root label, type and class
      if (n <= 12 || at > static_cast<size_t>(n)) continue;
      const bool a_record = q[at - 4] == 0 && q[at - 3] == 1;
      std::string reply(reinterpret_cast<const char*>(q), at);
      reply[2] = static_cast<char>(0x81);
      reply[3] = static_cast<char>(0x80);
      reply[6] = 0;
      reply[7] = a_record ? 1 : 0;
      reply[8] = reply[9] = reply[10] = reply[11] = 0;
      if (a_record) {
        reply += std::string("\xc0\x0c\x00\x01\x00\x01", 6);
        for (int shift : {24, 16, 8, 0}) reply += static_cast<char>(ttl_ >> shift & 0xff);
        reply += std::string("\x00\x04", 2);
        in_addr_t to = sink_address();
        reply.append(reinterpret_cast<const char*>(&to), 4);
      }
      (void)::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  }
  int fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  uint16_t port_ = 0;
  const uint32_t ttl_ = static_cast<uint32_t>(env_int("HOLVIK_BENCH_DNS_TTL", 60));
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// --- A path with a long round trip ---------------------------------------------

// A far side reached through a path whose every packet waits `one_way` in
// each direction, as on a long route; the kernel here has no netem, so this
// process carries the packets itself. The far side is a network namespace
// of its own joined to this one by two TUN devices (near 198.18.N.1 and far
// 198.18.N.2, from the benchmarking range; N from the process id), and two
// threads move each packet from one device to the other once it has waited.
// Packets, not bytes, are held: the TCP connections between this side and
// the far one see the whole round trip, so a receive window smaller than
// the rate times the round trip shows, as it would on a real path (a relay
// of bytes would end each connection at itself and hide it). Each queue
// holds up to 256 MiB, far more than any window on the path, so the path
// itself caps nothing a sender puts in flight; the far side's send buffers
// may grow to 64 MiB. Needs CAP_NET_ADMIN (root).
class DelayedPath {
 public:
  explicit DelayedPath(std::chrono::microseconds one_way) : one_way_(one_way) {
    const unsigned n = 1 + static_cast<unsigned>(::getpid()) % 250;
    near_ = htonl((198u << 24) | (18u << 16) | (n << 8) | 1u);
    far_ = htonl((198u << 24) | (18u << 16) | (n << 8) | 2u);
    near_tun_ = open_tun("hvkn%d", near_name_);
    if (near_tun_ < 0 || !configure(near_name_, near_, far_)) return;
    // The far namespace is entered by one thread only; what it opens there
    // (its device, the listening sockets) stays there when it leaves.
    std::thread([this] {
      if (::unshare(CLONE_NEWNET) != 0) {
        failure_ = std::string("a network namespace: ") + std::strerror(errno);
        return;
      }
      far_tun_ = open_tun("hvkf%d", far_name_);
      if (far_tun_ < 0 || !configure(far_name_, far_, near_)) return;
      // The far senders' buffers may grow past this machine's 4 MiB default
      // (a namespace's own setting), so that no sender caps the rate either.
      std::ofstream("/proc/sys/net/ipv4/tcp_wmem") << "4096 16384 67108864\n";
      listeners_ = listen_on(far_, kSinkPorts);
      if (listeners_.empty()) failure_ = std::string("listening on the far side: ") + std::strerror(errno);
    }).join();
    if (!failure_.empty()) return;
    carriers_.emplace_back([this] { carry(near_tun_, far_tun_); });
    carriers_.emplace_back([this] { carry(far_tun_, near_tun_); });
  }
  ~DelayedPath() {
    stop_ = true;
    for (auto& t : carriers_) t.join();
    for (int fd : {near_tun_, far_tun_})
      if (fd >= 0) ::close(fd);  // the devices go with their descriptors
  }
  DelayedPath(const DelayedPath&) = delete;
  DelayedPath& operator=(const DelayedPath&) = delete;

  // Empty when the path is up.
  const std::string& failure() const { return failure_; }
  in_addr_t far_address() const { return far_; }
  // The far side's listening sockets (kSinkPorts of them), once.
  std::vector<int> take_listeners() { return std::move(listeners_); }

 private:
  static constexpr size_t kMaxHeld = 256u << 20;
  static constexpr int kMtu = 9000;

  // A TUN device named after `pattern` (the kernel numbers it), in the
  // calling thread's namespace; its name goes to `name`.
  int open_tun(const char* pattern, std::string& name) {
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    ifreq r{};
    r.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(r.ifr_name, pattern, IFNAMSIZ - 1);
    if (fd < 0 || ::ioctl(fd, TUNSETIFF, &r) != 0) {
      failure_ = std::string("a TUN device: ") + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return -1;
    }
    name = r.ifr_name;
    return fd;
  }

  // Addresses (a point-to-point pair, so each side has a route to the
  // other), an MTU of jumbo frames, a queue long enough for a burst, up.
  bool configure(const std::string& name, in_addr_t self, in_addr_t peer) {
    holvik::util::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq r{};
    std::strncpy(r.ifr_name, name.c_str(), IFNAMSIZ - 1);
    auto address = [&](unsigned long request, in_addr_t a) {
      auto* in = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = a;
      return ::ioctl(s.get(), request, &r) == 0;
    };
    bool ok = address(SIOCSIFADDR, self) && address(SIOCSIFNETMASK, 0xffffffffu) && address(SIOCSIFDSTADDR, peer);
    r.ifr_mtu = kMtu;
    ok = ok && ::ioctl(s.get(), SIOCSIFMTU, &r) == 0;
    r.ifr_qlen = 10000;
    ok = ok && ::ioctl(s.get(), SIOCSIFTXQLEN, &r) == 0;
    ok = ok && ::ioctl(s.get(), SIOCGIFFLAGS, &r) == 0;
    r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ok && ::ioctl(s.get(), SIOCSIFFLAGS, &r) == 0;
    if (!ok) failure_ = "configuring " + name + ": " + std::strerror(errno);
    return ok;
  }

  // Moves every packet read from `from` to `to` once it has waited
  // one_way_; the wait is taken from when this thread read it.
  void carry(int from, int to) {
    struct HeldPacket {
      Clock::time_point due;
      std::vector<char> bytes;
    };
    std::deque<HeldPacket> held;
    size_t held_bytes = 0;
    std::vector<char> buf(65536);
    while (!stop_) {
      auto wait = std::chrono::nanoseconds(50ms);
      if (!held.empty()) wait = std::max(std::chrono::nanoseconds(0), held.front().due - Clock::now());
      timespec ts{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
      pollfd p{from, POLLIN, 0};
      if (::ppoll(&p, 1, &ts, nullptr) > 0 && (p.revents & POLLIN)) {
        const auto due = Clock::now() + one_way_;
        for (int i = 0; i < 256; ++i) {  // then the due ones get their turn
          ssize_t got = ::read(from, buf.data(), buf.size());
          if (got <= 0) break;
          if (held_bytes + static_cast<size_t>(got) > kMaxHeld) continue;  // a full router drops
          held.push_back({due, std::vector<char>(buf.data(), buf.data() + got)});
          held_bytes += static_cast<size_t>(got);
        }
      }
      for (auto now = Clock::now(); !held.empty() && held.front().due <= now; held.pop_front()) {
        (void)!::write(to, held.front().bytes.data(), held.front().bytes.size());
        held_bytes -= held.front().bytes.size();
      }
    }
  }

  std::chrono::microseconds one_way_;
  in_addr_t near_ = 0, far_ = 0;
  int near_tun_ = -1, far_tun_ = -1;
  std::string near_name_, far_name_, failure_;
  std::vector<int> listeners_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> carriers_;
};

// --- Targets -----------------------------------------------------------------

// What the clients talk to: the sink directly, a relay that always forwards
// to one sink address, or a proxy asked to CONNECT.
struct Target {
  enum Kind { kDirect, kRelay, kProxy };
  std::string name;
  Kind kind = kDirect;
  const Sink* sink = nullptr;
  uint16_t port = 0;        // relay or proxy, on 127.0.0.1
  std::string credentials;  // proxy: the Proxy-Authorization value
  pid_t pid = -1;           // relay or proxy process, for its CPU time
  std::string host_name;    // proxy: asked for by this name, not the address

  struct Opened {
    int fd = -1;
    std::string failure;  // why not, when fd < 0
  };

  Opened open(int lane) const {
    in_addr_t to = kind == kDirect ? sink->address(lane) : loopback(0, 0, 1);
    uint16_t to_port = kind == kDirect ? sink->port(lane) : port;
    // Only a sink on this machine can be reached from a loopback address.
    int fd = connect_from(lane, to, to_port, kind != kDirect || to == sink_address());
    if (fd < 0) return {-1, std::string("connect failed: ") + std::strerror(errno)};
    if (kind != kProxy) return {fd, ""};
    std::string authority = host_name.empty() ? sink->authority(lane)
                                              : host_name + ":" + std::to_string(sink->port(lane));
    std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                       "\r\nProxy-Authorization: " + credentials + "\r\n\r\n";
    std::string failure = send_all(fd, head.data(), head.size()) ? read_200(fd) : "the request could not be sent";
    if (!failure.empty()) {
      ::close(fd);
      return {-1, failure};
    }
    return {fd, ""};
  }
};

// --- Peer processes ----------------------------------------------------------

class Child {
 public:
  // The child's standard output comes back on a pipe when `talks`, else it
  // goes to /dev/null (nobody would read it, and a full pipe would stall it).
  // It leads a process group, which is killed when the Child is dropped.
  Child(std::vector<std::string> argv, bool talks) {
    int out[2], in[2];
    holvik::util::UniqueFd out_write, in_read;
    if (talks && pipe2(out, O_CLOEXEC) == 0 && pipe2(in, O_CLOEXEC) == 0) {
      out_.reset(out[0]);
      out_write.reset(out[1]);
      in_read.reset(in[0]);
      in_.reset(in[1]);
    }
    auto program = argv[0].find('/') == std::string::npos
                       ? holvik::process::find_on_path(argv[0], holvik::util::env_or_empty("PATH"))
                       : std::optional<fs::path>(argv[0]);
    if (!program) return;
    argv[0] = program->string();
    holvik::process::Spec spec{.argv = std::move(argv), .env = holvik::process::current_environment()};
    spec.fds.push_back({2, 2});
    if (talks) {
      spec.fds.push_back({0, in_read.get()});
      spec.fds.push_back({1, out_write.get()});
    }
    if (auto child = holvik::process::spawn(spec); child.ok()) child_ = std::move(child.value());
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return child_.pid(); }
  // Whether it has ended (it is reaped then).
  bool ended() { return child_.reaped() || child_.try_wait().has_value(); }
  std::string read_line() {
    std::string line;
    char c;
    pollfd p{out_.get(), POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0 && ::read(out_.get(), &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

 private:
  holvik::util::UniqueFd out_, in_;
  holvik::process::ChildProcess child_;
};

struct RunningPeer {
  std::unique_ptr<Child> child;
  fs::path dir;
  uint16_t port = 0;
  std::string token;
  ~RunningPeer() {
    child.reset();
    if (!dir.empty()) fs::remove_all(dir);
  }
  pid_t pid() const { return child ? child->pid() : -1; }
};

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool wait_listening(RunningPeer& p, std::chrono::milliseconds limit) {
  for (auto until = Clock::now() + limit; Clock::now() < until;) {
    if (!p.child || p.child->ended()) return false;
    int fd = connect_from(0, loopback(0, 0, 1), p.port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

// A private folder for a peer's files; a peer started as root drops to an
// unprivileged user (`owner`), who must still reach them.
fs::path peer_dir(const char* owner) {
  char tmpl[] = "/tmp/holvik-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return {};
  fs::path dir = tmpl;
  if (geteuid() == 0 && owner) {
    std::string cmd = std::string("chown ") + owner + " " + dir.string();
    if (std::system(cmd.c_str()) != 0) return {};
  }
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  return dir;
}

// A peer's command line, run with a descriptor limit of `nofile` (soft and
// hard, so the peer cannot raise it) when one is given.
std::vector<std::string> limited(int nofile, std::vector<std::string> argv) {
  if (nofile > 0) argv.insert(argv.begin(), {"prlimit", "--nofile=" + std::to_string(nofile) + ":" + std::to_string(nofile)});
  return argv;
}

// `executable` is this benchmark, or an earlier build of it (whose
// `serve-proxy` speaks the same one-line protocol).
// `preload`, when given, is put into the process with LD_PRELOAD.
std::unique_ptr<RunningPeer> start_holvik(const std::string& mode, int nofile = 0,
                                          const std::string& executable = self_path(),
                                          const std::string& name_server = "", const std::string& preload = "") {
  auto p = std::make_unique<RunningPeer>();
  std::vector<std::string> argv{executable, "serve-proxy", mode};
  if (!name_server.empty()) argv.push_back(name_server);
  if (!preload.empty()) argv.insert(argv.begin(), {"env", "LD_PRELOAD=" + preload});
  p->child = std::make_unique<Child>(limited(nofile, std::move(argv)), true);
  std::istringstream in(p->child->read_line());
  in >> p->port >> p->token;
  if (!p->port) return nullptr;
  return p;
}

std::unique_ptr<RunningPeer> start_tinyproxy(int max_clients, int nofile = 0) {
  auto p = std::make_unique<RunningPeer>();
  p->dir = peer_dir("nobody:nogroup");
  if (p->dir.empty()) return nullptr;
  p->port = free_port();
  p->token = proxy::generate_token();
  std::ofstream conf(p->dir / "tinyproxy.conf");
  conf << "Port " << p->port << "\nListen 127.0.0.1\nTimeout 600\nMaxClients " << max_clients << "\n"
       << "LogLevel Critical\nLogFile \"" << (p->dir / "log").string() << "\"\n"
       << "PidFile \"" << (p->dir / "pid").string() << "\"\n"
       << "Allow 127.0.0.0/8\nBasicAuth holvik " << p->token << "\n";
  if (geteuid() == 0) conf << "User nobody\nGroup nogroup\n";
  conf.close();
  p->child = std::make_unique<Child>(limited(nofile, {"tinyproxy", "-d", "-c", (p->dir / "tinyproxy.conf").string()}),
                                     false);
  if (p->pid() <= 0 || !wait_listening(*p, 5s)) return nullptr;
  return p;
}

// squid 5 with the NCSA Basic helper, no cache, no logs; as root it runs as
// the Debian package's "proxy" user.
std::unique_ptr<RunningPeer> start_squid(int max_descriptors, int nofile = 0) {
  auto p = std::make_unique<RunningPeer>();
  p->dir = peer_dir("proxy:proxy");
  if (p->dir.empty()) return nullptr;
  p->port = free_port();
  p->token = proxy::generate_token();
  // The helper reads crypt(3) hashes; MD5-crypt keeps the whole token.
  std::string hash;
  if (FILE* f = popen(("openssl passwd -1 " + p->token).c_str(), "r")) {
    char line[256];
    if (fgets(line, sizeof line, f)) hash = line;
    pclose(f);
  }
  if (hash.empty()) return nullptr;
  std::ofstream(p->dir / "passwd") << "holvik:" << hash;
  std::ofstream conf(p->dir / "squid.conf");
  conf << "http_port 127.0.0.1:" << p->port << "\n"
       << "auth_param basic program /usr/lib/squid/basic_ncsa_auth " << (p->dir / "passwd").string() << "\n"
       << "auth_param basic children 2\n"
       << "acl authed proxy_auth REQUIRED\nhttp_access allow authed\nhttp_access deny all\n"
       << "cache deny all\ncache_mem 8 MB\naccess_log none\ncache_store_log none\n"
       << "cache_log " << (p->dir / "cache.log").string() << "\n"
       << "pid_filename none\ncoredump_dir " << p->dir.string() << "\n"
       << "max_filedescriptors " << max_descriptors << "\nshutdown_lifetime 0 seconds\n";
  conf.close();
  p->child = std::make_unique<Child>(limited(nofile, {"squid", "-N", "-f", (p->dir / "squid.conf").string()}), false);
  if (p->pid() <= 0 || !wait_listening(*p, 15s)) return nullptr;
  return p;
}

// socat relaying every connection to the first sink address, with large
// buffers: what one hop costs at the least.
std::unique_ptr<RunningPeer> start_socat(const Sink& sink) {
  auto p = std::make_unique<RunningPeer>();
  p->port = free_port();
  p->child = std::make_unique<Child>(
      std::vector<std::string>{"socat", "-lf", "/dev/null", "-b", "262144",
                               "TCP-LISTEN:" + std::to_string(p->port) + ",bind=127.0.0.1,reuseaddr,fork,backlog=4096",
                               "TCP:" + sink.authority(0)},
      false);
  if (p->pid() <= 0 || !wait_listening(*p, 5s)) return nullptr;
  return p;
}

// The proxy process of `serve-proxy`: prints "port token", forwards nothing,
// drains its events (as the application's forwarder would) and ends when
// its standard input closes. It keeps the descriptor limit it was given.
int serve_proxy(const std::string& mode, const std::string& name_server) {
  holvik::network::relay::set_mode(mode == "buffered" ? holvik::network::relay::Mode::kBuffered
                                                      : holvik::network::relay::Mode::kSplice);
  holvik::network::relay::set_stall_clamp(mode != "splice-noclamp");
  proxy::ProxyOptions options;
  options.name_servers = name_server;
  auto started = proxy::start_proxy({}, {}, options);
  if (!started.ok()) {
    std::cerr << started.error().text() << "\n";
    return 1;
  }
  proxy::ProxyHandle handle = std::move(started).value();
  auto events = std::move(*handle.events);
  handle.events.reset();
  // The first refusal of each kind is told at once: a failed attempt in
  // the figures says what the client got, this says why.
  holvik::util::runtime::spawn([](proxy::EventReceiver rx, std::string mode) -> asio::awaitable<void> {
    std::set<std::string> told;
    while (auto e = co_await rx.receive())
      if (proxy::is_refusal(*e) && told.insert(e->status).second)
        std::fprintf(stderr, "bench: the %s proxy refused a request: \"%s\"\n", mode.c_str(), e->status.c_str());
  }(std::move(events), mode));
  std::cout << handle.port << " " << handle.token << std::endl;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

// --- Measurements ------------------------------------------------------------

// CPU seconds a process and its waited-for children have used.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close_paren + 2));
  std::string f;
  double ticks = 0;
  // Fields 3.. after the name; utime, stime, cutime, cstime are 14-17.
  for (int i = 3; i <= 17 && fields >> f; ++i)
    if (i >= 14) ticks += std::atof(f.c_str());
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Bulk transfer through `streams` tunnels at once; bytes per second over
// all, counted until the sink has acknowledged every byte.
double throughput(const Target& t, int streams, size_t bytes_per_stream) {
  std::vector<int> fds;
  for (int i = 0; i < streams; ++i) {
    auto o = t.open(i);
    if (o.fd < 0) {
      for (int f : fds) ::close(f);
      return 0;
    }
    fds.push_back(o.fd);
  }
  std::atomic<bool> ok{true};
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int fd : fds) {
    threads.emplace_back([fd, bytes_per_stream, &ok] {
      std::vector<char> buf(256 * 1024, 'x');
      unsigned char head[8];
      for (int i = 0; i < 8; ++i) head[i] = static_cast<unsigned char>(uint64_t{bytes_per_stream} >> (56 - 8 * i));
      if (!send_all(fd, reinterpret_cast<char*>(head), sizeof head)) ok = false;
      size_t left = bytes_per_stream;
      while (ok && left > 0) {
        size_t n = std::min(left, buf.size());
        if (!send_all(fd, buf.data(), n)) ok = false;
        left -= n;
      }
      char c;
      if (!ok || ::recv(fd, &c, 1, 0) != 1) ok = false;
    });
  }
  for (auto& th : threads) th.join();
  double elapsed = seconds_since(t0);
  for (int fd : fds) ::close(fd);
  if (!ok) return 0;
  return static_cast<double>(bytes_per_stream) * streams / elapsed;
}

// One download from a source (Sink::kSource) through `t`: asks for more
// than it will read, lets the transfer run `warm` (TCP's start and the
// windows' growth), then counts what arrives over `span`: the steady rate,
// in bytes per second. 0 when the tunnel did not open or the data stopped.
// With `pause`, the reader stops reading for that long every 500 ms (as a
// tool writing to a slow disk does), pauses counted in the span.
double download_rate(const Target& t, Clock::duration warm, Clock::duration span,
                     Clock::duration pause = Clock::duration::zero()) {
  auto o = t.open(0);
  if (o.fd < 0) {
    std::fprintf(stderr, "bench: %s: %s\n", t.name.c_str(), o.failure.c_str());
    return 0;
  }
  holvik::util::UniqueFd fd(o.fd);
  unsigned char head[8];
  for (int i = 0; i < 8; ++i) head[i] = static_cast<unsigned char>((uint64_t{1} << 40) >> (56 - 8 * i));
  if (!send_all(fd.get(), reinterpret_cast<char*>(head), sizeof head)) return 0;
  std::vector<char> buf(1 << 20);
  const auto t0 = Clock::now();
  Clock::time_point from;
  uint64_t counted = 0;
  auto next_pause = t0 + 500ms;
  for (;;) {
    if (pause > Clock::duration::zero() && Clock::now() >= next_pause) {
      std::this_thread::sleep_for(pause);
      next_pause = Clock::now() + 500ms;
    }
    ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    auto now = Clock::now();
    if (now - t0 < warm) continue;
    if (from == Clock::time_point{}) from = now;
    else counted += static_cast<uint64_t>(n);
    if (now - from >= span) return static_cast<double>(counted) / std::chrono::duration<double>(now - from).count();
  }
}

struct SetupFigures {
  double rate = 0;  // tunnels per second
  double p50_ms = 0, p99_ms = 0;
  size_t failures = 0;
  std::string first_failure;  // what the first failed attempt got
};

// `clients` threads open tunnels one after another for `duration`: connect,
// CONNECT, the 200; then close. Client i uses lane i.
SetupFigures setup_rate(const Target& t, int clients, std::chrono::milliseconds duration) {
  std::mutex m;
  std::vector<double> latencies;
  std::atomic<size_t> failures{0};
  std::string first_failure;
  std::vector<std::thread> threads;
  auto t0 = Clock::now();
  auto until = t0 + duration;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      std::vector<double> mine;
      while (Clock::now() < until) {
        auto s = Clock::now();
        auto o = t.open(i);
        if (o.fd < 0) {
          if (failures++ == 0) {
            std::lock_guard lock(m);
            first_failure = o.failure;
          }
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
        ::close(o.fd);
      }
      std::lock_guard lock(m);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& th : threads) th.join();
  double elapsed = seconds_since(t0);
  std::sort(latencies.begin(), latencies.end());
  SetupFigures f;
  f.rate = static_cast<double>(latencies.size()) / elapsed;
  f.p50_ms = percentile(latencies, 0.50);
  f.p99_ms = percentile(latencies, 0.99);
  f.failures = failures;
  f.first_failure = first_failure;
  return f;
}

long memory_kib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  std::getline(in, key);  // the address range line
  long value = 0;
  std::string unit;
  while (in >> key >> value >> unit)
    if (key == field) return value;
  return -1;
}

size_t descriptor_count(pid_t pid) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

struct Held {
  int opened = 0, moving = 0;
  double kib_idle = 0, kib_after_traffic = 0, fds = 0;
  std::string refusal;  // what the first connection past the cap got
};

// Opens tunnels through a proxy process and keeps them all open until one
// is refused (or `attempts` are open); then checks that every one still
// carries data both ways. Memory and descriptors are the proxy process's
// growth, per tunnel.
Held hold_tunnels(const Target& target, int attempts) {
  // Warm up the proxy's threads and allocator first.
  for (int i = 0; i < 50; ++i) {
    auto o = target.open(i);
    if (o.fd >= 0) ::close(o.fd);
  }
  std::this_thread::sleep_for(200ms);
  const long before = memory_kib(target.pid, "Rss:");
  const size_t fds_before = descriptor_count(target.pid);
  std::vector<int> fds;
  Held h;
  for (int i = 0; i < attempts; ++i) {
    auto o = target.open(i);
    if (o.fd < 0) {
      h.refusal = o.failure;
      break;
    }
    fds.push_back(o.fd);
  }
  if (h.refusal.empty()) h.refusal = "none in " + std::to_string(attempts) + " attempts";
  std::this_thread::sleep_for(200ms);
  h.opened = static_cast<int>(fds.size());
  const double n = static_cast<double>(std::max<size_t>(fds.size(), 1));
  h.kib_idle = static_cast<double>(memory_kib(target.pid, "Rss:") - before) / n;
  h.fds = static_cast<double>(descriptor_count(target.pid) - fds_before) / n;
  const std::string msg(1024, 'm');
  for (int fd : fds) {
    std::string back;
    if (send_all(fd, msg.data(), msg.size())) {
      char buf[2048];
      while (back.size() < msg.size()) {
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0) break;
        back.append(buf, static_cast<size_t>(got));
      }
    }
    if (back == msg) ++h.moving;
  }
  h.kib_after_traffic = static_cast<double>(memory_kib(target.pid, "Rss:") - before) / n;
  for (int fd : fds) ::close(fd);
  return h;
}

// Per-round ratios ours/theirs (rounds where both measured something).
std::vector<double> ratios(const std::vector<double>& ours, const std::vector<double>& theirs) {
  std::vector<double> r;
  for (size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i)
    if (ours[i] > 0 && theirs[i] > 0) r.push_back(ours[i] / theirs[i]);
  return r;
}

void print_ratio(const std::string& what, const std::vector<double>& per_round) {
  std::printf("ratio %-46s %s\n", what.c_str(), spread(per_round, 1, 2).c_str());
}

// Runs `measure` for every peer once per round, in an order shuffled anew
// each round (from a fixed seed, so runs repeat): turning one fixed order
// would have each peer always measured right after the same other one,
// whose ending (socat's child exiting, a proxy closing its tunnels) then
// always fell into the same peer's rounds. A short pause before each
// measurement lets the last one's ending settle. Returns each peer's
// figures in round order.
template <class F>
std::vector<std::vector<double>> rounds(size_t peers, int n, F measure) {
  std::vector<std::vector<double>> got(peers);
  std::vector<size_t> order(peers);
  for (size_t i = 0; i < peers; ++i) order[i] = i;
  std::mt19937 shuffle(20261215);
  for (int r = 0; r < n; ++r) {
    std::shuffle(order.begin(), order.end(), shuffle);
    for (size_t i : order) {
      std::this_thread::sleep_for(100ms);
      got[i].push_back(measure(i));
    }
  }
  return got;
}

// A proxy peer asked to CONNECT to `sink`, when it runs.
std::optional<Target> proxy_target(const char* name, const std::unique_ptr<RunningPeer>& p, const Sink& sink) {
  if (!p) return std::nullopt;
  return Target{name, Target::kProxy, &sink, p->port, proxy::basic_auth_value(p->token), p->pid()};
}
const Target* ptr(const std::optional<Target>& t) { return t ? &*t : nullptr; }

// HOLVIK_BENCH_PEERS: the peers measured in the throughput, set-up and
// long-path rounds (holvik always is); all when unset.
bool peer_wanted(std::string_view name) {
  const char* list = std::getenv("HOLVIK_BENCH_PEERS");
  if (!list || !*list || name == "holvik") return true;
  std::string_view rest = list;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    if (rest.substr(0, comma) == name) return true;
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  return false;
}

// The figures of one part: each peer's, in round order, by name.
struct PartFigures {
  std::vector<const Target*> peers;
  std::vector<std::vector<double>> got;
  const std::vector<double>* of(std::string_view name) const {
    for (size_t i = 0; i < peers.size(); ++i)
      if (peers[i]->name == name) return &got[i];
    return nullptr;
  }
  // "<what> a/b" for each pair whose two sides were measured.
  void print_ratios(const std::string& what, std::initializer_list<std::pair<const char*, const char*>> pairs,
                    const char* label_b = nullptr) const {
    for (auto [x, y] : pairs)
      if (of(x) && of(y))
        print_ratio(what + " " + x + "/" + (label_b ? label_b : y), ratios(*of(x), *of(y)));
  }
};

// Runs `measure` over `peers` (those HOLVIK_BENCH_PEERS keeps) in turning
// rounds.
template <class F>
PartFigures measure_part(std::initializer_list<const Target*> candidates, int n, F measure) {
  PartFigures f;
  for (const Target* t : candidates)
    if (t && peer_wanted(t->name)) f.peers.push_back(t);
  f.got = rounds(f.peers.size(), n, [&](size_t i) { return measure(*f.peers[i]); });
  return f;
}

int run_all(const std::vector<std::string>& only) {
  auto wanted = [&](const char* part) { return only.empty() || std::find(only.begin(), only.end(), part) != only.end(); };
  raise_descriptor_limit();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int runs = env_int("HOLVIK_BENCH_RUNS", 5);
  const int held_limit = env_int("HOLVIK_BENCH_NOFILE", 4096);
  const size_t bytes_per_round = static_cast<size_t>(env_int("HOLVIK_BENCH_MIB", 256)) << 20;
  const int setup_runs = std::max(3, runs / 2 + 1);
  double load[3] = {};
  if (::getloadavg(load, 3) < 0) load[0] = load[1] = load[2] = -1;
  std::printf("holvik proxy benchmarks: medians (min-max) of %d rounds (set-up: %d), peers in an order shuffled each round; "
              "loopback, %u visible CPUs, load average %.2f %.2f %.2f; a shared machine makes figures noisy: read "
              "the ratios\n",
              runs, setup_runs, std::thread::hardware_concurrency(), load[0], load[1], load[2]);

  // A holvik proxy in `mode` when the peer `name` is measured (nullptr when
  // it is not); failing to start ends the run.
  bool started_all = true;
  auto start_peer = [&](const char* name, auto start) -> decltype(start()) {
    if (!peer_wanted(name)) return nullptr;
    auto p = start();
    if (!p) {
      std::fprintf(stderr, "bench: the peer %s did not start\n", name);
      started_all = false;
    }
    return p;
  };
  // HOLVIK_BENCH_EARLIER names the holvik_bench of an earlier tree: its
  // proxy joins the throughput and set-up rounds, so that a change to the
  // proxy is measured before and after in one run.
  const char* earlier_path = std::getenv("HOLVIK_BENCH_EARLIER");
  const bool with_earlier = earlier_path && *earlier_path;

  if (wanted("throughput") || wanted("setup")) {
    Sink discard(Sink::kDiscard);
    NameServer names;
    auto splice = start_peer("holvik", [&] { return start_holvik("splice", 0, self_path(), names.address()); });
    auto buffered = start_peer("holvik-buffered", [] { return start_holvik("buffered"); });
    auto unclamped = start_peer("holvik-noclamp", [] { return start_holvik("splice-noclamp"); });
    auto fixed = start_peer("holvik-fixed",
                            [] { return start_holvik("splice", 0, self_path(), "", HOLVIK_FIXED_RCVBUF_SHIM); });
    auto tiny = start_peer("tinyproxy", [] { return start_tinyproxy(4096); });
    rlimit nofile{};
    getrlimit(RLIMIT_NOFILE, &nofile);
    auto squid = start_peer("squid", [&] { return start_squid(static_cast<int>(std::min<rlim_t>(nofile.rlim_cur, 1 << 20))); });
    auto socat = start_peer("socat", [&] { return start_socat(discard); });
    std::unique_ptr<RunningPeer> earlier;
    if (with_earlier) earlier = start_peer("holvik-earlier", [&] { return start_holvik("splice", 0, earlier_path); });
    if (!started_all) return 1;
    auto proxied = [&](const char* name, const std::unique_ptr<RunningPeer>& p) { return proxy_target(name, p, discard); };
    const Target direct{"direct", Target::kDirect, &discard};
    std::optional<Target> relay;
    if (socat) relay = Target{"socat", Target::kRelay, &discard, socat->port, "", socat->pid()};
    const auto ours = proxied("holvik", splice), ours_buffered = proxied("holvik-buffered", buffered),
               tinyproxy = proxied("tinyproxy", tiny), squid_t = proxied("squid", squid),
               ours_unclamped = proxied("holvik-noclamp", unclamped), ours_fixed = proxied("holvik-fixed", fixed),
               ours_earlier = proxied("holvik-earlier", earlier);
    auto ours_by_name = proxied("holvik-by-name", splice);
    ours_by_name->host_name = "sink.bench.test";

    if (wanted("throughput")) {
      std::map<std::string, double> bytes, cpu0;
      auto gbit = [](const std::vector<double>& v) { return spread(v, 8 / 1e9); };
      std::vector<const Target*> measured;
      for (int streams : {1, 4}) {
        auto f = measure_part({&direct, ptr(relay), &*ours, ptr(ours_buffered), ptr(tinyproxy), ptr(squid_t),
                               ptr(ours_unclamped), ptr(ours_fixed), ptr(ours_earlier)},
                              runs, [&](const Target& t) {
                                if (!cpu0.contains(t.name)) cpu0[t.name] = t.pid > 0 ? cpu_seconds(t.pid) : 0;
                                double bps = throughput(t, streams, bytes_per_round / static_cast<size_t>(streams));
                                if (bps > 0) bytes[t.name] += static_cast<double>(bytes_per_round);
                                return bps;
                              });
        measured = f.peers;
        std::printf("throughput %d stream(s), Gbit/s:", streams);
        for (size_t i = 0; i < f.peers.size(); ++i)
          std::printf("%s %s %s", i ? ";" : "", f.peers[i]->name.c_str(), gbit(f.got[i]).c_str());
        std::printf("\n");
        f.print_ratios("throughput " + std::to_string(streams) + "-stream",
                       {{"holvik", "tinyproxy"}, {"holvik", "squid"}, {"holvik", "socat"}, {"holvik", "direct"},
                        {"holvik", "holvik-buffered"}, {"holvik", "holvik-noclamp"}, {"holvik", "holvik-fixed"},
                        {"holvik", "holvik-earlier"}});
      }
      // Relaying costs CPU time the machine could give to the tools.
      std::this_thread::sleep_for(200ms);  // socat's children are reaped
      std::printf("CPU seconds per GB relayed (all throughput rounds):");
      std::map<std::string, double> per_gb;
      for (const Target* t : measured) {
        if (t->pid <= 0 || bytes[t->name] <= 0) continue;
        per_gb[t->name] = (cpu_seconds(t->pid) - cpu0[t->name]) / (bytes[t->name] / 1e9);
        std::printf("%s %s %.2f", per_gb.size() > 1 ? ";" : "", t->name.c_str(), per_gb[t->name]);
      }
      std::printf("\n");
      for (const char* other : {"tinyproxy", "squid", "socat", "holvik-noclamp", "holvik-fixed"})
        if (per_gb.contains(other) && per_gb["holvik"] > 0)
          print_ratio(std::string("cpu-per-GB ") + other + "/holvik", {per_gb[other] / per_gb["holvik"]});
    }

    if (wanted("setup")) {
      for (int clients : {1, 8, 64}) {
        std::map<std::string, std::vector<SetupFigures>> figures;
        auto f = measure_part({&*ours, ptr(tinyproxy), ptr(squid_t), &direct, &*ours_by_name, ptr(ours_earlier)},
                              setup_runs, [&](const Target& t) {
                                figures[t.name].push_back(setup_rate(t, clients, 700ms));
                                return figures[t.name].back().rate;
                              });
        std::printf("set-up %d client(s), tunnels/s and p50/p99 ms:", clients);
        for (size_t i = 0; i < f.peers.size(); ++i) {
          std::vector<double> p50, p99;
          size_t failures = 0;
          std::string first;
          for (auto& s : figures[f.peers[i]->name]) {
            p50.push_back(s.p50_ms), p99.push_back(s.p99_ms), failures += s.failures;
            if (first.empty()) first = s.first_failure;
          }
          std::printf("%s %s %s, %.3f/%.3f", i ? ";" : "", f.peers[i]->name.c_str(), spread(f.got[i], 1, 0).c_str(),
                      median(p50), median(p99));
          if (failures) std::printf(" (%zu failed; the first: %s)", failures, first.c_str());
        }
        std::printf("\n");
        std::string c = "setup-rate " + std::to_string(clients) + "-client";
        f.print_ratios(c, {{"holvik", "tinyproxy"}, {"holvik", "squid"}, {"holvik-by-name", "holvik"},
                           {"holvik", "holvik-earlier"}});
        f.print_ratios(c, {{"holvik", "direct"}}, "direct-connect");
      }
    }
  }

  // Downloads from a far side behind a 50 ms round trip (DelayedPath): each
  // peer's steady rate, so that a window the proxy fixes shows as a cap.
  if (wanted("longpath")) {
    const auto one_way = std::chrono::microseconds(env_int("HOLVIK_BENCH_ONE_WAY_US", 25000));
    DelayedPath path(one_way);
    if (!path.failure().empty()) {
      std::printf("long path: not measured (%s; needs root)\n", path.failure().c_str());
    } else {
      Sink far(Sink::kSource, path.far_address(), path.take_listeners());
      auto splice = start_peer("holvik", [] { return start_holvik("splice"); });
      auto unclamped = start_peer("holvik-noclamp", [] { return start_holvik("splice-noclamp"); });
      auto fixed = start_peer("holvik-fixed",
                              [] { return start_holvik("splice", 0, self_path(), "", HOLVIK_FIXED_RCVBUF_SHIM); });
      auto socat = start_peer("socat", [&] { return start_socat(far); });
      if (!started_all) return 1;
      auto proxied = [&](const char* name, const std::unique_ptr<RunningPeer>& p) { return proxy_target(name, p, far); };
      const Target direct{"direct", Target::kDirect, &far};
      std::optional<Target> relay;
      if (socat) relay = Target{"socat", Target::kRelay, &far, socat->port, "", socat->pid()};
      const auto ours = proxied("holvik", splice), ours_unclamped = proxied("holvik-noclamp", unclamped),
                 ours_fixed = proxied("holvik-fixed", fixed);
      const auto warm = std::chrono::milliseconds(env_int("HOLVIK_BENCH_WARM_MS", 1500));
      const auto span = std::chrono::milliseconds(env_int("HOLVIK_BENCH_SPAN_MS", 2000));
      // A reader that keeps up, then one that pauses (HOLVIK_BENCH_PAUSE_MS,
      // 100 ms every 500 ms): a tunnel whose client only lags must not be
      // treated as one that stopped.
      const auto pause = std::chrono::milliseconds(env_int("HOLVIK_BENCH_PAUSE_MS", 100));
      for (auto reader_pause : {std::chrono::milliseconds(0), pause}) {
        auto f = measure_part({&direct, ptr(relay), &*ours, ptr(ours_unclamped), ptr(ours_fixed)}, runs,
                              [&](const Target& t) { return download_rate(t, warm, span, reader_pause); });
        std::printf("long path (%.1f ms round trip), one download's rate after %.1f s, over %.1f s",
                    2 * static_cast<double>(one_way.count()) / 1000, std::chrono::duration<double>(warm).count(),
                    std::chrono::duration<double>(span).count());
        if (reader_pause.count()) std::printf(", the reader pausing %d ms every 500 ms", int(reader_pause.count()));
        std::printf(", Mbit/s:");
        for (size_t i = 0; i < f.peers.size(); ++i)
          std::printf("%s %s %s", i ? ";" : "", f.peers[i]->name.c_str(), spread(f.got[i], 8 / 1e6, 0).c_str());
        std::printf("\n");
        f.print_ratios(reader_pause.count() ? "long-path-pausing" : "long-path",
                       {{"holvik", "socat"}, {"holvik", "direct"}, {"holvik", "holvik-noclamp"},
                        {"holvik", "holvik-fixed"}});
      }
    }
  }

  // Tunnels held open at once on fresh proxies, each started with the same
  // descriptor limit, until the first refusal.
  if (wanted("held")) {
    Sink echo(Sink::kEcho);
    std::unique_ptr<RunningPeer> mine, tiny, squid;
    mine = start_holvik("splice", held_limit);
    // Each tunnel holds two descriptors: tinyproxy's client cap below its
    // limit, squid told its limit.
    tiny = start_tinyproxy(held_limit / 2 - 16, held_limit);
    squid = start_squid(held_limit, held_limit);
    if (!mine || !tiny || !squid) {
      std::fprintf(stderr, "bench: a proxy for the held-tunnel part did not start\n");
      return 1;
    }
    std::printf("held tunnels: each proxy started with a limit of %d descriptors; tunnels opened until the first "
                "refusal\n",
                held_limit);
    std::vector<std::pair<std::string, Held>> results;
    for (auto* p : {mine.get(), tiny.get(), squid.get()}) {
      std::string name = p == mine.get() ? "holvik" : p == tiny.get() ? "tinyproxy" : "squid";
      Target t{name, Target::kProxy, &echo, p->port, proxy::basic_auth_value(p->token), p->pid()};
      results.emplace_back(name, hold_tunnels(t, held_limit));
    }
    for (const auto& [name, h] : results)
      std::printf("held tunnels, %s: %d open, %d moved 1 KiB both ways; RSS %.1f KiB per tunnel idle, %.1f after "
                  "traffic; %.1f descriptors per tunnel; the next connection: %s\n",
                  name.c_str(), h.opened, h.moving, h.kib_idle, h.kib_after_traffic, h.fds, h.refusal.c_str());
    const Held& o = results[0].second;
    print_ratio("held-tunnels holvik moving/opened", {o.opened ? double(o.moving) / o.opened : 0});
    print_ratio("held-tunnels memory-per-tunnel tinyproxy/holvik", {results[1].second.kib_after_traffic / o.kib_after_traffic});
    print_ratio("held-tunnels memory-per-tunnel squid/holvik", {results[2].second.kib_after_traffic / o.kib_after_traffic});
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc >= 2 && std::string(argv[1]) == "serve-proxy") return serve_proxy(argc >= 3 ? argv[2] : "splice", argc >= 4 ? argv[3] : "");
  // Optional arguments pick parts: throughput, setup, longpath, held.
  return run_all(std::vector<std::string>(argv + 1, argv + argc));
}
