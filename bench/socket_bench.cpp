// The local socket of the running application under many clients, beside
// a plain C epoll line-echo server, in one run.
//
//   holvik_socket_bench [CLIENTS[,CLIENTS...]] [ROUNDS]
//
// The application is the real holvik-desktop (HOLVIK_BENCH_APP, default the
// build's own), started as the end-to-end tests start it: in a virtual
// display and a session bus of its own, with its own home, configuration
// and runtime folders; its GUI thread, run time and every shared object are
// there. The clients are threads of this process; the application and the
// echo servers are processes of their own. The echo server runs twice, with
// one epoll loop and with HOLVIK_BENCH_ECHO_THREADS loops (default: the
// usable CPUs, at most 8), each read written straight back.
//
// For each count of CLIENTS (default 1,16,100) the clients connect at once;
// each sends ping requests and status requests (with the token),
// alternating, one at a time, and checks every reply: at least ROUNDS
// (default 1000) of each, and on until the trial has lasted
// HOLVIK_BENCH_TRIAL_MS (default 1000; 0 for ROUNDS alone). A trial of a
// few dozen milliseconds with fresh client threads measures mostly where
// the scheduler first puts them: at one client such trials swung between
// 0.3x and 0.9x of the echo server, and their echo ran at up to five times
// its rate a second later. The echo servers get the same clients and the
// same requests, each checked to come back unchanged. The three alternate
// trial by trial.
// Printed: requests per second and p99 latency of each, the application's
// ratios against both echo servers, and the load average. Only ratios are
// meant to be read across machines.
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

#include <sched.h>

#include "real_app.hpp"
#include "process/spawn.hpp"
#include "util/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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

// Each client alternates the two requests for `rounds` pairs, and on until
// `at_least` has passed, and checks each reply against what it must be.
Figures run_clients(const fs::path& path, int clients, int rounds, std::chrono::milliseconds at_least, const std::string& a,
                    const std::string& a_reply, const std::string& b, const std::string& b_reply) {
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::atomic<size_t> wrong{0};
  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) fds.push_back(connect_to(path));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  Clock::time_point until{};  // published to the clients by `go`
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&, i] {
      auto& mine = latencies[static_cast<size_t>(i)];
      mine.reserve(static_cast<size_t>(rounds) * 2);
      std::string reply, pending;
      ++ready;
      while (!go) std::this_thread::yield();
      for (int r = 0; r < rounds || Clock::now() < until; ++r) {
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
  until = t0 + at_least;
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
std::optional<holvik::process::ChildProcess> start_echo(const fs::path& socket, int threads) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  holvik::util::UniqueFd read_end(out[0]), write_end(out[1]);
  auto child = holvik::process::spawn({.argv = {HOLVIK_EPOLL_ECHO, socket.native(), std::to_string(threads)}, .fds = {{1, write_end.get()}, {2, 2}}});
  write_end.reset();
  if (!child.ok()) return std::nullopt;
  char said[6] = {};
  if (::read(read_end.get(), said, 5) != 5 || std::string(said) != "ready") return std::nullopt;
  return std::move(child).value();
}

int echo_threads() {
  if (const char* n = std::getenv("HOLVIK_BENCH_ECHO_THREADS"); n && std::atoi(n) > 0) return std::atoi(n);
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::clamp(cpus, 1, 8);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<int> counts = client_counts(argc > 1 ? argv[1] : "1,16,100");
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 1000;
  const char* trial_ms = std::getenv("HOLVIK_BENCH_TRIAL_MS");
  const std::chrono::milliseconds trial(trial_ms ? std::atoi(trial_ms) : 1000);
  if (counts.empty() || rounds <= 0) return std::fprintf(stderr, "usage: %s [CLIENTS[,CLIENTS...]] [ROUNDS]\n", argv[0]), 2;
  if (*std::max_element(counts.begin(), counts.end()) > 120)
    return std::fprintf(stderr, "the application serves 128 clients at most; ask for 120 or fewer\n"), 2;
  char tmpl[] = "/tmp/holvik-socket-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  fs::path dir = tmpl;
  for (const char* d : {"home", "config", "run"}) fs::create_directories(dir / d);
  fs::permissions(dir / "run", fs::perms::owner_all);

  const char* binary = std::getenv("HOLVIK_BENCH_APP") ? std::getenv("HOLVIK_BENCH_APP") : HOLVIK_APP_BINARY;
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  auto app = holvik::bench::start_app(dir, path, binary, dir / "app-stderr.log");
  if (!app) return 1;
  const std::string& token = app->token;
  const std::string ping = "{\"id\":1,\"method\":\"ping\"}\n";
  const std::string status = "{\"id\":2,\"method\":\"status\",\"token\":\"" + token + "\"}\n";
  // The exact status reply, taken once before measuring.
  std::string status_reply, pending;
  {
    int fd = connect_to(app->socket);
    if (!round_trip(fd, status, status_reply, pending)) return 1;
    ::close(fd);
  }
  const int threads = echo_threads();
  auto echo_one = start_echo(dir / "echo1.sock", 1);
  auto echo_many = start_echo(dir / "echoN.sock", threads);
  if (!echo_one || !echo_many) return std::fprintf(stderr, "the epoll echo server did not start\n"), 1;

  double load[3] = {0, 0, 0};
  (void)::getloadavg(load, 3);
  std::printf("local socket of the running application (pid %d): ping + status pairs, at least %d per client and "
              "%lld ms per trial; echo with 1 and %d loops; load average %.2f %.2f %.2f\n",
              app->child.pid(), rounds, static_cast<long long>(trial.count()), threads, load[0], load[1], load[2]);
  bool all_answered = true;
  for (int clients : counts) {
    // Trials alternate the servers, so that a burst of load from elsewhere
    // on the machine does not fall on one side only; the ratios are taken
    // trial by trial and their median shown.
    constexpr int kTrials = 5;
    std::vector<Figures> ours, one, many;
    std::vector<double> rate_one, p99_one, rate_many, p99_many;
    for (int t = 0; t < kTrials; ++t) {
      ours.push_back(run_clients(app->socket, clients, rounds, trial, ping, "{\"id\":1,\"ok\":{\"pong\":true}}\n", status,
                                 status_reply));
      one.push_back(run_clients(dir / "echo1.sock", clients, rounds, trial, ping, ping, status, status));
      many.push_back(run_clients(dir / "echoN.sock", clients, rounds, trial, ping, ping, status, status));
      auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
      rate_one.push_back(ratio(ours.back().rate(), one.back().rate()));
      p99_one.push_back(ratio(ours.back().p99_ms, one.back().p99_ms));
      rate_many.push_back(ratio(ours.back().rate(), many.back().rate()));
      p99_many.push_back(ratio(ours.back().p99_ms, many.back().p99_ms));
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
    for (const auto& f : one) echo_wrong += f.wrong;
    for (const auto& f : many) echo_wrong += f.wrong;
    all_answered = all_answered && wrong == 0 && echo_wrong == 0 &&
                   answered >= static_cast<size_t>(clients) * static_cast<size_t>(rounds) * 2 * kTrials;
    auto verdict = [](double r, double q) {
      return std::string(r >= 0.8 ? "rate goal >= 0.8x met" : "rate goal >= 0.8x NOT MET") + ", " +
             (q <= 2.0 ? "p99 goal <= 2x met" : "p99 goal <= 2x NOT MET");
    };
    std::printf("  %3d clients: holvik %8.0f req/s p99 %.3f ms | echo x1 %8.0f req/s p99 %.3f ms | echo x%d %8.0f "
                "req/s p99 %.3f ms  (wrong or unanswered: %zu)\n",
                clients, median_of(ours, rate), median_of(ours, p99), median_of(one, rate), median_of(one, p99),
                threads, median_of(many, rate), median_of(many, p99), wrong);
    std::printf("               against echo x1: rate %.2fx, p99 %.2fx (%s); against echo x%d: rate %.2fx, p99 "
                "%.2fx (%s)\n",
                median(rate_one), median(p99_one), verdict(median(rate_one), median(p99_one)).c_str(), threads,
                median(rate_many), median(p99_many), verdict(median(rate_many), median(p99_many)).c_str());
  }
  echo_one.reset();
  echo_many.reset();
  app.reset();
  fs::remove_all(dir);
  std::fflush(nullptr);
  _exit(all_answered ? 0 : 2);
}
