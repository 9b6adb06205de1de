// Benchmarks of the filtering proxy against tinyproxy (BasicAuth on) and a
// direct loopback copy, measured side by side in one run.
//
//   holvik_bench [PART...]       run everything (or the parts named:
//                                throughput, setup, held), print figures
//                                and ratios
//   holvik_bench serve-proxy M   (internal) run one proxy in relay mode M
//                                ("splice" or "buffered") until stdin closes
//
// Every proxy runs in a process of its own, as in the application, so that
// the clients and the sink in this process do not share its threads. Each
// figure is the median of repeated runs; only ratios are meant to be read
// across machines. The figures are noisy on a shared machine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "network/proxy.hpp"
#include "network/relay.hpp"
#include "util/runtime.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace proxy = holvik::network::proxy;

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

void raise_descriptor_limit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

// --- Blocking client sockets ------------------------------------------------

int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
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

// Reads a reply head up to its blank line; true for a 200.
bool read_200(int fd) {
  std::string got;
  char c[512];
  while (got.find("\r\n\r\n") == std::string::npos) {
    // Heads are small and nothing follows them before we send: read freely.
    ssize_t n = ::recv(fd, c, sizeof c, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got.append(c, static_cast<size_t>(n));
    if (got.size() > 4096) return false;
  }
  return got.starts_with("HTTP/1.1 200") || got.starts_with("HTTP/1.0 200");
}

// A target for the clients: the sink directly, or a proxy asked to CONNECT.
struct Target {
  std::string name;
  uint16_t port = 0;
  std::string connect_head;  // empty: direct

  // A connection that reaches the sink, or -1.
  int open() const {
    int fd = connect_loopback(port);
    if (fd < 0 || connect_head.empty()) return fd;
    if (!send_all(fd, connect_head.data(), connect_head.size()) || !read_200(fd)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
};

// Where proxies are asked to reach the sink: the proxy refuses loopback
// destinations, so the first other IPv4 address of this machine (traffic to
// it still stays inside the machine).
std::string sink_host() {
  static const std::string host = [] {
    std::string found = "127.0.0.1";
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return found;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      const in_addr& a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
      if ((ntohl(a.s_addr) >> 24) == 127) continue;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &a, text, sizeof text);
      found = text;
      break;
    }
    ::freeifaddrs(list);
    if (found == "127.0.0.1") std::fprintf(stderr, "no non-loopback IPv4 address: holvik's tunnels will be refused\n");
    return found;
  }();
  return host;
}

std::string connect_head_for(uint16_t sink_port, const std::string& token) {
  std::string target = sink_host() + ":" + std::to_string(sink_port);
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
         "\r\nProxy-Authorization: " + proxy::basic_auth_value(token) + "\r\n\r\n";
}

// --- The sink: discards (and acknowledges the end) or echoes -----------------

class Sink {
 public:
  enum Mode { kDiscard, kEcho };
  explicit Sink(Mode mode) : mode_(mode), acceptor_(ctx_) {
    // Every address: directly over loopback, through proxies at sink_host().
    asio::ip::tcp::endpoint ep(asio::ip::address_v4::any(), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen(4096);
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(ctx_, accept_loop(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~Sink() {
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  uint16_t port() const { return port_; }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      asio::error_code ec;
      auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        continue;
      }
      asio::co_spawn(ctx_, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(asio::ip::tcp::socket s) {
    std::vector<char> buf(mode_ == kDiscard ? 256 * 1024 : 16 * 1024);
    asio::error_code ec;
    for (;;) {
      size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      if (mode_ == kEcho) {
        co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
    }
    s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }

  Mode mode_;
  asio::io_context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

// --- Proxy processes ---------------------------------------------------------

class Child {
 public:
  // The child's standard output comes back on a pipe when `talks`, else it
  // goes to /dev/null (nobody would read it, and a full pipe would stall it).
  Child(std::vector<std::string> argv, bool talks) {
    const bool pipe_stdin = talks;
    int out[2], in[2] = {-1, -1};
    pipe2(out, O_CLOEXEC);
    if (pipe_stdin) pipe2(in, O_CLOEXEC);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (talks)
      posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    else
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (pipe_stdin) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    out_ = out[0];
    if (pipe_stdin) {
      ::close(in[0]);
      in_ = in[1];
    }
  }
  ~Child() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }
  pid_t pid() const { return pid_; }
  std::string read_line() {
    std::string line;
    char c;
    pollfd p{out_, POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0 && ::read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
};

struct RunningProxy {
  std::unique_ptr<Child> child;
  std::filesystem::path dir;
  uint16_t port = 0;
  std::string token;
  ~RunningProxy() {
    child.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

std::unique_ptr<RunningProxy> start_holvik(const std::string& mode) {
  auto p = std::make_unique<RunningProxy>();
  p->child = std::make_unique<Child>(std::vector<std::string>{self_path(), "serve-proxy", mode}, true);
  std::istringstream in(p->child->read_line());
  in >> p->port >> p->token;
  if (!p->port) return nullptr;
  return p;
}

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

std::unique_ptr<RunningProxy> start_tinyproxy() {
  auto p = std::make_unique<RunningProxy>();
  char tmpl[] = "/tmp/holvik-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return nullptr;
  p->dir = tmpl;
  p->port = free_port();
  p->token = proxy::generate_token();
  // tinyproxy drops to an unprivileged user when started as root; it must
  // still reach its files.
  std::filesystem::permissions(p->dir, std::filesystem::perms::all & ~std::filesystem::perms::others_write &
                                           ~std::filesystem::perms::group_write);
  std::ofstream(p->dir / "log").close();
  std::filesystem::permissions(p->dir / "log", std::filesystem::perms::all & ~std::filesystem::perms::owner_exec &
                                                   ~std::filesystem::perms::group_exec &
                                                   ~std::filesystem::perms::others_exec);
  std::ofstream conf(p->dir / "tinyproxy.conf");
  conf << "Port " << p->port << "\nListen 127.0.0.1\nTimeout 600\nMaxClients 4096\n"
       << "LogLevel Critical\nLogFile \"" << (p->dir / "log").string() << "\"\n"
       << "PidFile \"" << (p->dir / "pid").string() << "\"\n"
       << "Allow 127.0.0.1\nBasicAuth holvik " << p->token << "\n";
  if (geteuid() == 0) conf << "User nobody\nGroup nogroup\n";
  conf.close();
  p->child = std::make_unique<Child>(std::vector<std::string>{"tinyproxy", "-d", "-c", (p->dir / "tinyproxy.conf").string()},
                                     false);
  if (p->child->pid() <= 0) return nullptr;
  for (int i = 0; i < 200; ++i) {
    int fd = connect_loopback(p->port);
    if (fd >= 0) {
      ::close(fd);
      return p;
    }
    std::this_thread::sleep_for(25ms);
  }
  return nullptr;
}

// The proxy process of `serve-proxy`: prints "port token", forwards nothing,
// drains its events (as the application's forwarder would) and ends when
// its standard input closes.
int serve_proxy(const std::string& mode) {
  raise_descriptor_limit();
  holvik::network::relay::set_mode(mode == "buffered" ? holvik::network::relay::Mode::kBuffered
                                                      : holvik::network::relay::Mode::kSplice);
  auto started = proxy::start_proxy({}, {});
  if (!started.ok()) {
    std::cerr << started.error().text() << "\n";
    return 1;
  }
  proxy::ProxyHandle handle = std::move(started).value();
  auto events = std::move(*handle.events);
  handle.events.reset();
  holvik::util::runtime::spawn([](proxy::EventReceiver rx) -> asio::awaitable<void> {
    while (co_await rx.receive()) {
    }
  }(std::move(events)));
  std::cout << handle.port << " " << handle.token << std::endl;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

// --- Measurements ------------------------------------------------------------

// Bulk transfer through `streams` tunnels at once; bytes per second over all.
double throughput(const Target& t, int streams, size_t bytes_per_stream) {
  std::vector<int> fds;
  for (int i = 0; i < streams; ++i) {
    int fd = t.open();
    if (fd < 0) {
      for (int f : fds) ::close(f);
      return 0;
    }
    fds.push_back(fd);
  }
  std::atomic<bool> ok{true};
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int fd : fds) {
    threads.emplace_back([fd, bytes_per_stream, &ok] {
      std::vector<char> buf(256 * 1024, 'x');
      size_t left = bytes_per_stream;
      while (left > 0) {
        size_t n = std::min(left, buf.size());
        if (!send_all(fd, buf.data(), n)) {
          ok = false;
          return;
        }
        left -= n;
      }
      ::shutdown(fd, SHUT_WR);
      char c;
      while (::recv(fd, &c, 1, 0) > 0) {
      }
    });
  }
  for (auto& th : threads) th.join();
  double elapsed = seconds_since(t0);
  for (int fd : fds) ::close(fd);
  if (!ok) return 0;
  return static_cast<double>(bytes_per_stream) * streams / elapsed;
}

struct SetupFigures {
  double rate = 0;  // tunnels per second
  double p50_ms = 0, p99_ms = 0;
  size_t failures = 0;
};

// `clients` threads open tunnels one after another for `duration`: connect,
// CONNECT, the 200; then close.
SetupFigures setup_rate(const Target& t, int clients, std::chrono::milliseconds duration) {
  std::mutex m;
  std::vector<double> latencies;
  std::atomic<size_t> failures{0};
  std::vector<std::thread> threads;
  auto t0 = Clock::now();
  auto until = t0 + duration;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      std::vector<double> mine;
      while (Clock::now() < until) {
        auto s = Clock::now();
        int fd = t.open();
        if (fd < 0) {
          ++failures;
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
        ::close(fd);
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
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

constexpr int kHeldTunnels = 1000;

struct Held {
  int opened = 0, moving = 0;
  double kib_idle = 0, kib_after_traffic = 0, fds = 0;
};

// Opens kHeldTunnels tunnels through a proxy process and keeps them all
// open; then checks that every one still carries data both ways. Memory and
// descriptors are the proxy process's growth, per tunnel.
Held hold_tunnels(const Target& target, pid_t proxy_pid) {
  // Warm up the proxy's threads and allocator first.
  for (int i = 0; i < 50; ++i) {
    int fd = target.open();
    if (fd >= 0) ::close(fd);
  }
  std::this_thread::sleep_for(200ms);
  const long before = memory_kib(proxy_pid, "Rss:");
  const size_t fds_before = descriptor_count(proxy_pid);
  std::vector<int> fds;
  for (int i = 0; i < kHeldTunnels; ++i) {
    int fd = target.open();
    if (fd >= 0) fds.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);
  Held h;
  h.opened = static_cast<int>(fds.size());
  const double n = static_cast<double>(std::max<size_t>(fds.size(), 1));
  h.kib_idle = static_cast<double>(memory_kib(proxy_pid, "Rss:") - before) / n;
  h.fds = static_cast<double>(descriptor_count(proxy_pid) - fds_before) / n;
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
  h.kib_after_traffic = static_cast<double>(memory_kib(proxy_pid, "Rss:") - before) / n;
  for (int fd : fds) ::close(fd);
  return h;
}

void print_ratio(const std::string& what, double ours, double theirs) {
  std::printf("ratio %-44s %.2f\n", what.c_str(), theirs > 0 ? ours / theirs : 0.0);
}

int run_all(const std::vector<std::string>& only) {
  auto wanted = [&](const char* part) { return only.empty() || std::find(only.begin(), only.end(), part) != only.end(); };
  raise_descriptor_limit();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int runs = std::getenv("HOLVIK_BENCH_RUNS") ? std::atoi(std::getenv("HOLVIK_BENCH_RUNS")) : 5;
  std::printf("holvik proxy benchmarks: medians of %d runs; loopback, shared machine (%u visible CPUs): "
              "figures are noisy, read the ratios\n",
              runs, std::thread::hardware_concurrency());

  Sink discard(Sink::kDiscard);
  auto splice = start_holvik("splice");
  auto buffered = start_holvik("buffered");
  auto tiny = start_tinyproxy();
  if (!splice || !buffered) {
    std::fprintf(stderr, "bench: the holvik proxy did not start\n");
    return 1;
  }
  if (!tiny) {
    std::fprintf(stderr, "bench: tinyproxy did not start (Debian package tinyproxy)\n");
    return 1;
  }
  Target direct{"direct", discard.port(), ""};
  Target ours{"holvik", splice->port, connect_head_for(discard.port(), splice->token)};
  Target ours_buffered{"holvik-buffered", buffered->port, connect_head_for(discard.port(), buffered->token)};
  Target theirs{"tinyproxy", tiny->port, connect_head_for(discard.port(), tiny->token)};

  // Tunnel throughput.
  constexpr size_t kBytes = 256u << 20;
  for (int streams : {1, 4}) {
    if (!wanted("throughput")) break;
    std::vector<double> d, o, b, t;
    for (int r = 0; r < runs; ++r) {
      d.push_back(throughput(direct, streams, kBytes / streams));
      o.push_back(throughput(ours, streams, kBytes / streams));
      b.push_back(throughput(ours_buffered, streams, kBytes / streams));
      t.push_back(throughput(theirs, streams, kBytes / streams));
    }
    auto gbit = [](double bps) { return bps * 8 / 1e9; };
    std::printf("throughput %d stream(s): direct %.1f Gbit/s, holvik %.1f (buffered relay %.1f), tinyproxy %.1f\n",
                streams, gbit(median(d)), gbit(median(o)), gbit(median(b)), gbit(median(t)));
    std::string s = std::to_string(streams) + "-stream";
    print_ratio("throughput " + s + " holvik/tinyproxy", median(o), median(t));
    print_ratio("throughput " + s + " holvik/direct", median(o), median(d));
    print_ratio("throughput " + s + " splice/buffered", median(o), median(b));
  }

  // Tunnel set-up.
  for (int clients : {1, 8, 64}) {
    if (!wanted("setup")) break;
    std::vector<double> orate, trate, drate, o50, o99, t50, t99;
    size_t failures = 0;
    for (int r = 0; r < std::max(3, runs / 2 + 1); ++r) {
      auto o = setup_rate(ours, clients, 700ms);
      auto t = setup_rate(theirs, clients, 700ms);
      // The ceiling: one plain connection to the sink, where a tunnel makes
      // two (client to proxy, proxy to sink) plus the CONNECT exchange.
      drate.push_back(setup_rate(direct, clients, 700ms).rate);
      orate.push_back(o.rate), o50.push_back(o.p50_ms), o99.push_back(o.p99_ms);
      trate.push_back(t.rate), t50.push_back(t.p50_ms), t99.push_back(t.p99_ms);
      failures += o.failures + t.failures;
    }
    std::printf("set-up %d client(s): holvik %.0f/s p50 %.3f ms p99 %.3f ms; tinyproxy %.0f/s p50 %.3f ms p99 %.3f ms; "
                "direct connections %.0f/s%s\n",
                clients, median(orate), median(o50), median(o99), median(trate), median(t50), median(t99), median(drate),
                failures ? (" (" + std::to_string(failures) + " failed attempts)").c_str() : "");
    std::string c = std::to_string(clients) + "-client";
    print_ratio("setup-rate " + c + " holvik/tinyproxy", median(orate), median(trate));
    print_ratio("setup-rate " + c + " holvik/direct-connect", median(orate), median(drate));
    print_ratio("setup-p50 " + c + " tinyproxy/holvik", median(t50), median(o50));
    print_ratio("setup-p99 " + c + " tinyproxy/holvik", median(t99), median(o99));
  }
  tiny.reset();
  buffered.reset();

  // A thousand tunnels held open at once, on fresh proxies.
  if (wanted("held")) {
    Sink echo(Sink::kEcho);
    auto mine = start_holvik("splice");
    auto other = start_tinyproxy();
    if (!mine || !other) return 1;
    Held o = hold_tunnels({"holvik", mine->port, connect_head_for(echo.port(), mine->token)}, mine->child->pid());
    Held t = hold_tunnels({"tinyproxy", other->port, connect_head_for(echo.port(), other->token)},
                          other->child->pid());
    for (const auto& [name, h] : {std::pair{"holvik", o}, std::pair{"tinyproxy", t}})
      std::printf("held tunnels, %s: %d of %d open, %d moved 1 KiB both ways; RSS %.1f KiB per tunnel idle, %.1f after "
                  "traffic; %.1f descriptors per tunnel\n",
                  name, h.opened, kHeldTunnels, h.moving, h.kib_idle, h.kib_after_traffic, h.fds);
    print_ratio("held-tunnels holvik moving/opened", o.moving, kHeldTunnels);
    print_ratio("held-tunnels memory-per-tunnel tinyproxy/holvik", t.kib_after_traffic, o.kib_after_traffic);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc >= 2 && std::string(argv[1]) == "serve-proxy") return serve_proxy(argc >= 3 ? argv[2] : "splice");
  // Optional arguments pick parts: throughput, setup, held.
  return run_all(std::vector<std::string>(argv + 1, argv + argc));
}
