// The filtered network against the shared one, measured side by side in
// one run: a client inside a sandbox opens tunnels through the session's
// filtering proxy to a sink on this machine.
//   throughput  one tunnel carries 128 MiB; the sink acknowledges the count
//   set-up      500 tunnels one after the other: connect, CONNECT, the 200, close
// In the shared mode the sandbox shares the host's network and reaches the
// proxy at 127.0.0.1; in the filtered mode the real helper (this executable
// started again, as the application starts itself) puts it behind
// slirp4netns and the firewall, and it reaches the proxy at 10.0.2.2.
//
//   holvik_filtered_bench [ROUNDS]
// Run it as an unprivileged user (slirp4netns needs a TUN device it may
// open: `make bench` makes /dev/net/tun 0666 as a desktop has it). Figures
// are medians over alternating rounds; the ratios are filtered/shared.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "network/proxy.hpp"
#include "network/proxy_text.hpp"
#include "process/find.hpp"
#include "process/spawn.hpp"
#include "sandbox/filtered_net.hpp"
#include "sandbox/filtered_net_preflight.hpp"
#include "self_exec/self_exec.hpp"
#include "util/format.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"

using namespace holvik;
using Clock = std::chrono::steady_clock;
namespace fn = sandbox::filtered_net;

namespace {

constexpr uint64_t kBytes = 128ull << 20;
constexpr int kSetups = 500;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string sink_address() {
  std::string found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return found;
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next)
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && !(i->ifa_flags & IFF_LOOPBACK)) {
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      found = text;
    }
  ::freeifaddrs(list);
  return found;
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// --- Inside the sandbox ------------------------------------------------------

// A tunnel through the proxy to the sink, or -1.
int open_tunnel(const char* proxy, int port, const std::string& auth, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, proxy, &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string head = util::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\nProxy-Authorization: Basic {}\r\n\r\n", target,
                                  target, auth);
  if (!write_all(fd, head.data(), head.size())) {
    ::close(fd);
    return -1;
  }
  std::string reply;
  char c;
  while (reply.size() < 4096 && !reply.ends_with("\r\n\r\n") && ::read(fd, &c, 1) == 1) reply += c;
  if (reply.rfind("HTTP/1.1 200", 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// --client PROXY PORT AUTH TARGET: prints "throughput SECONDS" and "setup SECONDS".
int client_main(char** argv) {
  const char* proxy = argv[0];
  int port = std::atoi(argv[1]);
  std::string auth = argv[2], target = argv[3];
  int fd = open_tunnel(proxy, port, auth, target);
  if (fd < 0) return 1;
  std::vector<char> buf(1 << 20, 'x');
  auto start = Clock::now();
  uint64_t sent = 0;
  if (!write_all(fd, "T", 1)) return 1;
  while (sent < kBytes) {
    size_t n = std::min<uint64_t>(buf.size(), kBytes - sent);
    if (!write_all(fd, buf.data(), n)) return 1;
    sent += n;
  }
  ::shutdown(fd, SHUT_WR);
  uint64_t acked = 0;
  if (::read(fd, &acked, sizeof acked) != sizeof acked || acked != kBytes) return 1;
  std::printf("throughput %.6f\n", seconds_since(start));
  ::close(fd);
  start = Clock::now();
  for (int i = 0; i < kSetups; ++i) {
    int t = open_tunnel(proxy, port, auth, target);
    if (t < 0) return 1;
    ::close(t);
  }
  std::printf("setup %.6f\n", seconds_since(start));
  return 0;
}

// --- The sink ----------------------------------------------------------------

// Counts what a tunnel that starts with "T" carries and answers the count;
// closes any other at once.
void sink_loop(int listener) {
  for (;;) {
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::thread([c] {
      char kind = 0;
      if (::read(c, &kind, 1) == 1 && kind == 'T') {
        std::vector<char> buf(1 << 20);
        uint64_t total = 0;
        for (ssize_t n; (n = ::read(c, buf.data(), buf.size())) > 0;) total += static_cast<uint64_t>(n);
        write_all(c, reinterpret_cast<const char*>(&total), sizeof total);
      }
      ::close(c);
    }).detach();
  }
}

struct Figures {
  double throughput_s = 0, setup_s = 0;
};

// One sandboxed client run; filtered through the helper, else sharing our network.
std::optional<Figures> run_client(bool filtered, uint16_t proxy_port, const std::string& auth, const std::string& target) {
  auto bwrap = process::find_on_path("bwrap", util::env_or_empty("PATH"));
  std::string self = std::filesystem::read_symlink("/proc/self/exe").native();
  std::vector<std::string> v = {bwrap ? bwrap->native() : "bwrap", "--die-with-parent", "--unshare-all",
                                "--unshare-user", "--disable-userns", "--cap-drop", "ALL", "--ro-bind", "/", "/",
                                "--proc", "/proc", "--dev", "/dev"};
  if (!filtered) v.push_back("--share-net");
  size_t end = v.size();
  v.insert(v.end(), {"--", self, "--client", filtered ? fn::kProxyHost : "127.0.0.1", std::to_string(proxy_port), auth,
                     target});
  // The hand-off on 8, as the launcher gives it; the client's report on a pipe.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  util::UniqueFd out_read(out[0]), out_write(out[1]);
  process::Spec spec{v, {}, {{1, out_write.get()}, {2, 2}}};
  util::UniqueFd handoff;
  if (filtered) {
    fn::FilteredLaunchSpec h;
    h.bwrap_argv = v;
    h.options_end = end;
    h.proxy_port = proxy_port;
    h.path = util::env_or_empty("PATH");
    auto fd = fn::launch_spec_memfd(h);
    auto helper = fn::helper_argv(fn::handoff_path(8));
    if (!fd.ok() || !helper.ok()) return std::nullopt;
    handoff = std::move(fd).value();
    spec.argv = helper.value();
    spec.fds.push_back({8, handoff.get()});
  }
  auto child = process::spawn(spec);
  if (!child.ok()) return std::nullopt;
  out_write.reset();
  handoff.reset();
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(out_read.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  auto status = child.value().wait();
  if (!status.success()) {
    std::fprintf(stderr, "bench: %s client failed (%d/%d)\n", filtered ? "filtered" : "shared", status.code, status.signal);
    return std::nullopt;
  }
  Figures f;
  if (std::sscanf(text.c_str(), "throughput %lf\nsetup %lf", &f.throughput_s, &f.setup_s) != 2) return std::nullopt;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 5 && std::strcmp(argv[1], "--client") == 0) return client_main(argv + 2);
  self_exec::init_self_exec();
  if (auto status = fn::run_helper_from_args(argc, argv)) return *status;
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

  if (auto pre = fn::preflight(); !pre.ok()) {
    std::fprintf(stderr, "bench: %s\n", pre.error().c_str());
    return 1;
  }
  std::string address = sink_address();
  if (address.empty()) {
    std::fprintf(stderr, "bench: no IPv4 address but loopback: the proxy refuses loopback destinations\n");
    return 1;
  }
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  socklen_t len = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1024) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("bench: sink");
    return 1;
  }
  std::thread(sink_loop, listener).detach();
  const std::string target = util::format("{}:{}", address, ntohs(a.sin_port));

  auto started = network::proxy::start_proxy({}, {});
  if (!started.ok()) {
    std::fprintf(stderr, "bench: proxy: %s\n", started.error().text().c_str());
    return 1;
  }
  network::proxy::ProxyHandle proxy = std::move(started).value();
  const std::string auth = network::proxy::basic_auth_value(proxy.token).substr(6);  // after "Basic "

  std::vector<double> gbit[2], rate[2], ratio_gbit, ratio_rate;
  for (int round = 0; round < rounds; ++round) {
    std::optional<Figures> f[2];
    // Alternating order: neither mode always runs on a warmer machine.
    for (int k = 0; k < 2; ++k) {
      bool filtered = (k + round) % 2 == 1;
      f[filtered] = run_client(filtered, proxy.port, auth, target);
      if (!f[filtered]) return 1;
    }
    for (int m = 0; m < 2; ++m) {
      gbit[m].push_back(static_cast<double>(kBytes) * 8 / f[m]->throughput_s / 1e9);
      rate[m].push_back(kSetups / f[m]->setup_s);
    }
    ratio_gbit.push_back(gbit[1].back() / gbit[0].back());
    ratio_rate.push_back(rate[1].back() / rate[0].back());
  }
  std::printf("filtered network against shared, %d rounds (medians):\n", rounds);
  std::printf("  throughput, 1 tunnel, Gbit/s   shared %.2f  filtered %.2f  filtered/shared %.2f\n", median(gbit[0]),
              median(gbit[1]), median(ratio_gbit));
  std::printf("  set-up, tunnels/s              shared %.0f  filtered %.0f  filtered/shared %.2f\n", median(rate[0]),
              median(rate[1]), median(ratio_rate));
  return 0;
}
