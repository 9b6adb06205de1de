// The local socket server under many clients, beside a bare line-echo
// server on the same kind of socket and the same run time, in one run.
//
//   holvik_socket_bench [CLIENTS] [ROUNDS]
//
// CLIENTS (default 100) connect at once; each sends ROUNDS (default 1000)
// ping requests and as many status requests (with the token), alternating,
// one at a time, and checks every reply. The echo server, on the same
// Asio run time and the same kind of socket, then gets the same clients and
// the same requests (each checked to come back unchanged). Printed:
// requests per second and p99 latency of both, and their ratio. Only ratios are meant to be read across
// machines; the figures are noisy on a shared machine.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ipc_socket/server.hpp"
#include "ipc_socket/stream.hpp"
#include "shell/app_handle.hpp"
#include "util/runtime.hpp"
#include "vault/vault.hpp"

namespace {

namespace fs = std::filesystem;
namespace ipc = holvik::ipc_socket;
using Clock = std::chrono::steady_clock;
using local = asio::local::stream_protocol;

// The application shell is not part of this measurement.
class NullHost : public holvik::shell::Host {
 public:
  void post_to_gui(std::function<void()> fn) override { fn(); }
  bool on_gui_thread() const override { return true; }
  holvik::util::Status deliver_event(const std::string&, const std::string&) override { return {}; }
  void restart() override {}
};

// The baseline: the server's own line reader and writer on the same run
// time, writing each line back with no parsing, checking or dispatch. What
// is left between the two figures is the protocol's own cost.
asio::awaitable<void> echo_client(local::socket socket) {
  ipc::LineLimits limits{ipc::kMaxLineBytes, std::chrono::minutes(2), std::chrono::seconds(10), std::chrono::seconds(10)};
  ipc::ClientStream stream(std::move(socket), limits);
  std::string line;
  while (co_await stream.next_line(line) == ipc::ClientStream::Read::Line) {
    line += '\n';
    if (!co_await stream.write_all(line)) co_return;
  }
}

asio::awaitable<void> echo_accept(local::acceptor& acceptor) {
  for (;;) {
    asio::error_code ec;
    auto strand = asio::make_strand(holvik::util::runtime::io());
    local::socket socket(strand);
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(strand, echo_client(std::move(socket)), [](std::exception_ptr) {});
  }
}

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

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 100;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 1000;
  char tmpl[] = "/tmp/holvik-socket-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  fs::path dir = tmpl;

  holvik::shell::AppHandle app{std::make_shared<NullHost>()};
  app.manage(std::make_shared<holvik::vault::VaultState>());
  ipc::ServerOptions options;
  options.max_clients = static_cast<size_t>(clients) + 8;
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
  local::acceptor echo(asio::make_strand(holvik::util::runtime::io()), local::endpoint((dir / "echo.sock").string()));
  asio::co_spawn(echo.get_executor(), echo_accept(echo), [](std::exception_ptr) {});

  // Trials alternate the two servers, so that a burst of load from elsewhere
  // on the machine does not fall on one side only; the medians are shown.
  constexpr int kTrials = 3;
  std::vector<Figures> ours, bare;
  for (int t = 0; t < kTrials; ++t) {
    ours.push_back(run_clients(server->socket(), clients, rounds, ping, "{\"id\":1,\"ok\":{\"pong\":true}}\n",
                               status, status_reply));
    bare.push_back(run_clients(dir / "echo.sock", clients, rounds, ping, ping, status, status));
  }
  auto median_of = [](std::vector<Figures> v, auto key) {
    std::sort(v.begin(), v.end(), [&](const Figures& a, const Figures& b) { return key(a) < key(b); });
    return key(v[v.size() / 2]);
  };
  auto rate = [](const Figures& f) { return f.rate(); };
  auto p99 = [](const Figures& f) { return f.p99_ms; };
  size_t wrong = 0, answered = 0, echo_wrong = 0;
  for (const auto& f : ours) wrong += f.wrong, answered += f.requests;
  for (const auto& f : bare) echo_wrong += f.wrong;

  std::printf("local socket: %d clients x %d ping + %d status, %d trials (medians)\n", clients, rounds, rounds,
              kTrials);
  std::printf("  holvik socket : %9.0f req/s  p99 %.3f ms  (%zu requests, wrong or unanswered %zu)\n",
              median_of(ours, rate), median_of(ours, p99), answered, wrong);
  std::printf("  bare echo     : %9.0f req/s  p99 %.3f ms  (same clients and requests)\n", median_of(bare, rate),
              median_of(bare, p99));
  std::printf("  ratio (holvik / echo requests per second): %.2fx  (goal >= 0.5x)\n",
              median_of(bare, rate) > 0 ? median_of(ours, rate) / median_of(bare, rate) : 0);
  fs::remove_all(dir);
  std::fflush(nullptr);
  const bool all_answered = wrong == 0 && echo_wrong == 0 && answered == static_cast<size_t>(clients) * rounds * 2 * kTrials;
  _exit(all_answered ? 0 : 2);
}
