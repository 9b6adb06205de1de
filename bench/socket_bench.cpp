// The local socket server under many clients, beside a plain C epoll
// line-echo server on the same kind of socket, in one run.
//
//   holvik_socket_bench [CLIENTS[,CLIENTS...]] [ROUNDS]
//
// For each count of CLIENTS (default 1,16,100) the clients connect at once;
// each sends ROUNDS (default 1000) ping requests and as many status
// requests (with the token), alternating, one at a time, and checks every
// reply. The echo server (a separate process: one epoll loop, each read
// written straight back) gets the same clients and the same requests, each
// checked to come back unchanged. The two alternate trial by trial.
// Printed: requests per second and p99 latency of both, their ratios, and
// the load average. Only ratios are meant to be read across machines.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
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

#include "ipc_socket/server.hpp"
#include "process/spawn.hpp"
#include "shell/app_handle.hpp"
#include "util/runtime.hpp"
#include "util/unique_fd.hpp"
#include "vault/vault.hpp"

namespace {

namespace fs = std::filesystem;
namespace ipc = holvik::ipc_socket;
using Clock = std::chrono::steady_clock;

// The application shell is not part of this measurement.
class NullHost : public holvik::shell::Host {
 public:
  void post_to_gui(std::function<void()> fn) override { fn(); }
  bool on_gui_thread() const override { return true; }
  holvik::util::Status deliver_event(const std::string&, const std::string&) override { return {}; }
  void restart() override {}
};

int connect_to(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

// One blocking request and its reply line.
bool round_trip(int fd, const std::string& request, std::string& reply, std::string& pending) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  for (;;) {
    if (auto lf = pending.find('\n'); lf != std::string::npos) {
      reply.assign(pending, 0, lf + 1);
      pending.erase(0, lf + 1);
      return true;
    }
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
  }
}

struct Figures {
  size_t requests = 0;
  size_t wrong = 0;
  double seconds = 0;
  double p99_ms = 0;
  double rate() const { return seconds > 0 ? static_cast<double>(requests) / seconds : 0; }
};

// Each client alternates the two requests for `rounds` pairs and checks
// each reply against what it must be.
Figures run_clients(const fs::path& path, int clients, int rounds, const std::string& a, const std::string& a_reply, const std::string& b,
                    const std::string& b_reply) {
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::atomic<size_t> wrong{0};
  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) fds.push_back(connect_to(path));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&, i] {
      auto& mine = latencies[static_cast<size_t>(i)];
      mine.reserve(static_cast<size_t>(rounds) * 2);
      std::string reply, pending;
      ++ready;
      while (!go) std::this_thread::yield();
      for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 2; ++k) {
          auto t0 = Clock::now();
          bool ok = round_trip(fds[static_cast<size_t>(i)], k ? b : a, reply, pending);
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          if (!ok || reply != (k ? b_reply : a_reply)) ++wrong;
          if (!ok) return;
        }
      }
    });
  while (ready < clients) std::this_thread::yield();
  auto t0 = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  f.requests = all.size();
  f.wrong = wrong;
  if (!all.empty()) {
    size_t i = std::min(all.size() - 1, static_cast<size_t>(0.99 * static_cast<double>(all.size())));
    std::nth_element(all.begin(), all.begin() + static_cast<long>(i), all.end());
    f.p99_ms = all[i];
  }
  for (int fd : fds) ::close(fd);
  return f;
}

std::vector<int> client_counts(const char* text) {
  std::vector<int> counts;
  std::string all(text);
  for (size_t at = 0; at <= all.size();) {
    size_t comma = std::min(all.find(',', at), all.size());
    if (int n = std::atoi(all.substr(at, comma - at).c_str()); n > 0) counts.push_back(n);
    at = comma + 1;
  }
  return counts;
}

// The reference server, started as a process of its own; up once it says so.
std::optional<holvik::process::ChildProcess> start_echo(const fs::path& socket) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  holvik::util::UniqueFd read_end(out[0]), write_end(out[1]);
  auto child = holvik::process::spawn({.argv = {HOLVIK_EPOLL_ECHO, socket.native()}, .fds = {{1, write_end.get()}, {2, 2}}});
  write_end.reset();
  if (!child.ok()) return std::nullopt;
  char said[6] = {};
  if (::read(read_end.get(), said, 5) != 5 || std::string(said) != "ready") return std::nullopt;
  return std::move(child).value();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<int> counts = client_counts(argc > 1 ? argv[1] : "1,16,100");
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 1000;
  if (counts.empty() || rounds <= 0) return std::fprintf(stderr, "usage: %s [CLIENTS[,CLIENTS...]] [ROUNDS]\n", argv[0]), 2;
  char tmpl[] = "/tmp/holvik-socket-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  fs::path dir = tmpl;

  holvik::shell::AppHandle app{std::make_shared<NullHost>()};
  app.manage(std::make_shared<holvik::vault::VaultState>());
  ipc::ServerOptions options;
  options.max_clients = static_cast<size_t>(*std::max_element(counts.begin(), counts.end())) + 8;
  auto server = ipc::serve(ipc::context_of(app), dir / "holvik.sock", options);
  if (!server.ok()) {
    std::fprintf(stderr, "serve: %s\n", server.error().c_str());
    return 1;
  }
  const std::string& token = server->token();
  const std::string ping = "{\"id\":1,\"method\":\"ping\"}\n";
  const std::string status = "{\"id\":2,\"method\":\"status\",\"token\":\"" + token + "\"}\n";
  // The exact status reply, taken once before measuring.
  std::string status_reply, pending;
  {
    int fd = connect_to(server->socket());
    if (!round_trip(fd, status, status_reply, pending)) return 1;
    ::close(fd);
  }
  auto echo = start_echo(dir / "echo.sock");
  if (!echo) return std::fprintf(stderr, "the epoll echo server did not start\n"), 1;

  double load[3] = {0, 0, 0};
  (void)::getloadavg(load, 3);
  std::printf("local socket: ping + status pairs, %d per client; load average %.2f %.2f %.2f\n", rounds, load[0],
              load[1], load[2]);
  bool all_answered = true;
  for (int clients : counts) {
    // Trials alternate the two servers, so that a burst of load from
    // elsewhere on the machine does not fall on one side only; the ratios
    // are taken trial by trial and their median shown.
    constexpr int kTrials = 3;
    std::vector<Figures> ours, bare;
    std::vector<double> rate_ratio, p99_ratio;
    for (int t = 0; t < kTrials; ++t) {
      ours.push_back(run_clients(server->socket(), clients, rounds, ping, "{\"id\":1,\"ok\":{\"pong\":true}}\n",
                                 status, status_reply));
      bare.push_back(run_clients(dir / "echo.sock", clients, rounds, ping, ping, status, status));
      rate_ratio.push_back(bare.back().rate() > 0 ? ours.back().rate() / bare.back().rate() : 0);
      p99_ratio.push_back(bare.back().p99_ms > 0 ? ours.back().p99_ms / bare.back().p99_ms : 0);
    }
    auto median_of = [](std::vector<Figures> v, auto key) {
      std::sort(v.begin(), v.end(), [&](const Figures& a, const Figures& b) { return key(a) < key(b); });
      return key(v[v.size() / 2]);
    };
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    auto rate = [](const Figures& f) { return f.rate(); };
    auto p99 = [](const Figures& f) { return f.p99_ms; };
    size_t wrong = 0, answered = 0, echo_wrong = 0;
    for (const auto& f : ours) wrong += f.wrong, answered += f.requests;
    for (const auto& f : bare) echo_wrong += f.wrong;
    all_answered = all_answered && wrong == 0 && echo_wrong == 0 &&
                   answered == static_cast<size_t>(clients) * static_cast<size_t>(rounds) * 2 * kTrials;
    const bool judged = clients >= 16;  // the goals are set for 16 clients and more
    const double r = median(rate_ratio), q = median(p99_ratio);
    std::printf("  %3d clients: holvik %9.0f req/s p99 %.3f ms | epoll echo %9.0f req/s p99 %.3f ms | rate %.2fx%s  "
                "p99 %.2fx%s  (wrong or unanswered: %zu)\n",
                clients, median_of(ours, rate), median_of(ours, p99), median_of(bare, rate), median_of(bare, p99), r,
                judged ? (r >= 0.8 ? " (goal >= 0.8x met)" : " (goal >= 0.8x NOT MET)") : "", q,
                judged ? (q <= 2.0 ? " (goal <= 2x met)" : " (goal <= 2x NOT MET)") : "", wrong);
  }
  echo.reset();
  fs::remove_all(dir);
  std::fflush(nullptr);
  _exit(all_answered ? 0 : 2);
}
