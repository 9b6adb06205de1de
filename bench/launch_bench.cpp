// Benchmarks of the launcher, each measured side by side in one run:
//   launch   the launch command's answer until the tool runs, against a bare
//            bubblewrap of the same vector starting the same tool (a tool
//            whose version probe answers at once)
//   burst    2,000 requests through one session's proxy reach the page's
//            listener complete and in order, while page commands keep
//            being served by the GUI thread
//
//   holvik_launch_bench [launch|burst]...
//
// Run it as an unprivileged user for figures that match a desktop: bubblewrap
// started by root skips the user-namespace set-up. Figures are medians and
// noisy on a shared machine; read the ratios.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "launcher/pipeline.hpp"
#include "launcher/prepare.hpp"
#include "launcher/spawn.hpp"
#include "network/browser_bridge.hpp"
#include "process/find.hpp"
#include "process/spawn.hpp"
#include "profile/profile.hpp"
#include "sandbox/bubblewrap.hpp"
#include "sandbox/seccomp.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

using namespace holvik;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The GUI thread as the shell runs it: one thread serving a queue, events
// delivered there.
class GuiThread : public shell::Host {
 public:
  GuiThread() : thread_([this] { loop(); }) {}
  ~GuiThread() override {
    post_to_gui(nullptr);
    thread_.join();
  }
  void post_to_gui(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    cv_.notify_one();
  }
  bool on_gui_thread() const override { return std::this_thread::get_id() == thread_.get_id(); }
  util::Status deliver_event(const std::string& name, const std::string& payload) override {
    if (name == "holvik://net-event") {
      auto j = Json::parse(payload);
      hosts.push_back(j["event"]["host"].get<std::string>());
    } else if (name == "holvik://sessions-changed") {
      ++ended;
    }
    return {};
  }
  void restart() override {}

  std::vector<std::string> hosts;  // GUI thread only
  std::atomic<int> ended{0};

 private:
  void loop() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      if (!fn) return;
      fn();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::thread thread_;
};

asio::awaitable<std::optional<launcher::LaunchOutcome>> launch_once(launcher::LaunchContext ctx, std::string profile,
                                                                  std::string ws) {
  co_return co_await launcher::launch(std::move(ctx), std::move(profile), std::move(ws));
}

bool wait_for_file(const fs::path& p, double limit_ms) {
  auto t = Clock::now();
  while (ms_since(t) < limit_ms) {
    if (::access(p.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

int bench_launch() {
  char tmpl[] = "/tmp/holvik-launch-bench-XXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  for (const char* d : {"home", "ws", "config", "bin"}) fs::create_directories(root / d);
  fs::path tool = root / "bin/code";
  std::ofstream(tool) << "#!/bin/sh\n[ \"$1\" = --version ] && { echo 1.90.0; exit 0; }\n: > \"$PWD/.running\"\n";
  ::chmod(tool.c_str(), 0755);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  std::string path = (root / "bin").native() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);
  fs::path marker = root / "ws/.running";

  auto host = std::make_shared<GuiThread>();
  shell::AppHandle app(host);
  // A session that ends without its tool having run says why on stderr.
  util::log::set_sink([](util::log::Level, std::string_view, std::string_view m) {
    if (std::getenv("HOLVIK_BENCH_LOG")) std::fprintf(stderr, "%.*s\n", static_cast<int>(m.size()), m.data());
  });
  auto state = state::AppState::load();
  if (!state.ok()) return std::fprintf(stderr, "app state failed\n"), 1;
  auto app_state = std::make_shared<state::AppState>(std::move(state).value());
  auto registry = std::make_shared<launcher::LaunchRegistry>();
  auto audit = std::make_shared<audit::AuditLedger>();
  auto vault = std::make_shared<vault::VaultState>();
  app.manage(app_state);
  app.manage(registry);
  app.manage(audit);
  launcher::LaunchContext ctx{app, registry, vault, app_state, audit};

  constexpr int kRuns = 15;
  std::vector<double> launched, bare;
  for (int i = 0; i < kRuns + 1; ++i) {
    fs::remove(marker);
    int ended_before = host->ended.load();
    auto t = Clock::now();
    auto r = util::runtime::block_on(launch_once(ctx, "vs-code", (root / "ws").native()), std::chrono::seconds(30));
    if (!r || !*r || !(*r)->ok()) return std::fprintf(stderr, "launch failed: %s\n", r && *r && !(*r)->ok() ? (*r)->error().text().c_str() : "?"), 1;
    if (!wait_for_file(marker, 10000)) return std::fprintf(stderr, "the tool never ran (run %d, sessions %zu)\n", i, registry->list().size()), 1;
    if (i > 0) launched.push_back(ms_since(t));  // the first warms caches
    while (host->ended.load() == ended_before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // The same vector, bubblewrap started directly with its filter.
  auto profiles = profile::load_all(root / "config/holvik");
  const profile::Profile* vs = nullptr;
  for (const auto& p : profiles)
    if (p.id == "vs-code") vs = &p;
  if (!vs) return std::fprintf(stderr, "no vs-code profile\n"), 1;
  sandbox::bubblewrap::BwrapSpec spec{*vs};
  spec.workspace = root / "ws";
  spec.binary = tool;
  spec.args = launcher::expand_args(vs->launch.args_template, spec.workspace, (root / "home").native(), "default",
                                    "http://holvik:x@127.0.0.1:1");
  spec.proxy_host = "127.0.0.1";
  spec.proxy_port = 1;
  spec.proxy_token = "0123456789abcdef0123456789abcdef";
  auto built = sandbox::bubblewrap::build_argv_impl(spec);
  auto argv = built.argv;
  auto bwrap = process::find_on_path("bwrap", path);
  if (!bwrap) return std::fprintf(stderr, "no bwrap\n"), 1;
  argv[0] = bwrap->native();
  for (int i = 0; i < kRuns + 1; ++i) {
    fs::remove(marker);
    auto t = Clock::now();
    auto filter = sandbox::seccomp::system_call_filter();
    process::Spec s{argv, {}, {{1, 1}, {2, 2}, {sandbox::seccomp::kFilterFd, filter->get()}}};
    for (const auto& source : built.sources) s.fds.push_back({source.target, source.fd.get()});
    auto child = process::spawn(s);
    if (!child.ok()) return std::fprintf(stderr, "bare bwrap failed: %s\n", child.error().text.c_str()), 1;
    if (!wait_for_file(marker, 10000)) return std::fprintf(stderr, "the bare tool never ran\n"), 1;
    if (i > 0) bare.push_back(ms_since(t));
    (void)child->wait();
  }
  double l = median(launched), b = median(bare);
  std::printf("launch: answer to tool running  median %.1f ms  (bare bwrap %.1f ms)  ratio %.2fx  goal <= 2x  %s\n", l,
              b, l / b, l / b <= 2.0 ? "met" : "NOT MET");
  fs::remove_all(root);
  return 0;
}

int bench_burst() {
  constexpr int kRequests = 2000;
  auto host = std::make_shared<GuiThread>();
  shell::AppHandle app(host);
  auto started = network::proxy::start_proxy({}, {"blocked.test"});
  if (!started.ok()) return std::fprintf(stderr, "proxy: %s\n", started.error().text().c_str()), 1;
  network::proxy::ProxyHandle proxy = std::move(started).value();
  util::runtime::spawn(launcher::forward_events(app, util::Uuid::new_v4(), std::move(*proxy.events)));
  proxy.events.reset();

  // Page commands meanwhile: each is work queued for the GUI thread, timed
  // from the call to its answer.
  std::atomic<bool> done{false};
  std::vector<double> latencies;
  std::thread pinger([&] {
    while (!done) {
      auto t = Clock::now();
      std::promise<void> answered;
      auto f = answered.get_future();
      host->post_to_gui([&] { answered.set_value(); });
      f.wait();
      latencies.push_back(ms_since(t));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  std::string auth = network::browser_bridge::basic_auth_value(proxy.token);
  auto t = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(proxy.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::fprintf(stderr, "connect\n"), 1;
    std::string req = "CONNECT h" + std::to_string(i) + ".blocked.test:443 HTTP/1.1\r\nHost: h" + std::to_string(i) +
                      ".blocked.test:443\r\nProxy-Authorization: " + auth + "\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    char buf[512];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }
  double sent = ms_since(t);
  // Complete: wait until the page has every event (checked on its thread).
  size_t seen = 0;
  while (ms_since(t) < 30000) {
    std::promise<size_t> count;
    auto f = count.get_future();
    host->post_to_gui([&] { count.set_value(host->hosts.size()); });
    seen = f.get();
    if (seen >= kRequests) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  double delivered = ms_since(t);
  done = true;
  pinger.join();
  std::promise<bool> ordered;
  auto f = ordered.get_future();
  host->post_to_gui([&] {
    bool ok = host->hosts.size() == kRequests;
    for (int i = 0; ok && i < kRequests; ++i) ok = host->hosts[static_cast<size_t>(i)] == "h" + std::to_string(i) + ".blocked.test";
    ordered.set_value(ok);
  });
  bool in_order = f.get();
  double worst = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
  std::printf("burst: %d requests sent in %.0f ms, all %zu events at the listener after %.0f ms, %s; page command "
              "latency median %.2f ms, worst %.2f ms (goal < 100 ms: %s)\n",
              kRequests, sent, seen, delivered, in_order ? "complete and in order" : "INCOMPLETE OR OUT OF ORDER",
              median(latencies), worst, worst < 100 ? "met" : "NOT MET");
  return in_order ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = launcher::run_sandbox_exec_from_args(argc, argv)) return *status;
  std::vector<std::string> parts(argv + 1, argv + argc);
  if (parts.empty()) parts = {"launch", "burst"};
  int rc = 0;
  for (const auto& p : parts) {
    if (p == "launch") rc |= bench_launch();
    else if (p == "burst") rc |= bench_burst();
    else return std::fprintf(stderr, "unknown part %s\n", p.c_str()), 2;
  }
  std::fflush(stdout);
  _exit(rc);
}
