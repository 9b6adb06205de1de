// Benchmarks of the launcher, each measured side by side in one run:
//   launch   the real application (holvik-desktop in a virtual display and
//            a session bus of its own) asked over its local socket to start
//            a tool, until the tool has run; beside it, in the same rounds,
//            bare bubblewrap with the vector the application builds (same
//            filter and descriptors), firejail without a profile and
//            firejail with a comparable one. One launch, and eight at once.
//   burst    2,000 requests through one session's proxy reach the page's
//            listener complete and in order, while page commands keep
//            being served by the GUI thread
//
//   holvik_launch_bench [launch|burst]...
//
// Run it as an unprivileged user for figures that match a desktop: bubblewrap
// started by root skips the user-namespace set-up. Figures are noisy on a
// shared machine; read the ratios, which are taken round by round against
// the peer measured in the same round (HOLVIK_BENCH_ROUNDS, default 20: at
// 10 one run's median of one launch moved by a fifth between runs).
// HOLVIK_BENCH_GIT=1 makes each workspace a repository.
// HOLVIK_BENCH_LOG=1 shows the application's own messages; otherwise they
// are read for the application's per-step launch times, printed as medians
// beside the totals.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "real_app.hpp"
#include "ipc_socket/paths.hpp"
#include "launcher/event_forwarder.hpp"
#include "launcher/pipeline.hpp"
#include "launcher/prepare.hpp"
#include "launcher/spawn.hpp"
#include "network/browser_bridge.hpp"
#include "process/find.hpp"
#include "process/run.hpp"
#include "process/spawn.hpp"
#include "profile/profile.hpp"
#include "sandbox/bubblewrap.hpp"
#include "sandbox/dbus_proxy.hpp"
#include "sandbox/seccomp.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/unique_fd.hpp"

using namespace holvik;
using bench::RunningApp;
using bench::SocketClient;
using bench::start_app;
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
      accounted += j.contains("count") ? j["count"].get<size_t>() : 1;
    } else if (name == "holvik://net-events-dropped") {
      accounted += Json::parse(payload)["count"].get<size_t>();
    } else if (name == "holvik://sessions-changed") {
      ++ended;
    }
    return {};
  }
  void restart() override {}

  std::vector<std::string> hosts;  // GUI thread only
  size_t accounted = 0;              // refusals told of: one per row, its count, or dropped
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

bool wait_for_file(const fs::path& p, double limit_ms) {
  auto t = Clock::now();
  while (ms_since(t) < limit_ms) {
    if (::access(p.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

// The processors' busy and total time so far, from /proc/stat.
std::pair<uint64_t, uint64_t> cpu_times() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  uint64_t v[8] = {};
  stat >> cpu;
  for (auto& x : v) stat >> x;
  uint64_t total = 0;
  for (auto x : v) total += x;
  return {total - v[3] - v[4], total};  // all but idle and iowait
}

// Whatever the previous start left running (the application tearing eight
// sessions down, their sandboxes and bus proxies ending) takes processor
// time from the next one: on these machines any work beside a sandbox's
// start slows it. Without this wait, bare bubblewrap, which mostly follows
// the application's eight, measured 25-26 ms instead of 20-21 on a quiet
// machine, and the application's ratio 1.37-1.41x instead of 1.56-1.65x.
// Each contender starts on a quiet machine: once a 20 ms window saw the
// processors less than 5% busy, or after a second.
void settle() {
  for (auto t = Clock::now(); ms_since(t) < 1000;) {
    auto [busy0, total0] = cpu_times();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto [busy1, total1] = cpu_times();
    if (total1 > total0 && (busy1 - busy0) * 20 < total1 - total0) return;
  }
}

// The entries "NAME=value" of a /proc/<pid>/environ.
std::vector<std::string> environment_entries(const std::string& all) {
  std::vector<std::string> out;
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    if (end > at) out.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

void replace_environment(const std::vector<std::string>& entries) {
  ::clearenv();
  for (const auto& entry : entries)
    if (size_t eq = entry.find('='); eq != std::string::npos && eq > 0)
      ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
}

// Takes on the whole environment of process `pid` (ours to read); gives
// back the one we had.
std::optional<std::vector<std::string>> adopt_environment_of(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (all.empty()) return std::nullopt;
  std::vector<std::string> ours;
  for (char** e = environ; *e; ++e) ours.emplace_back(*e);
  replace_environment(environment_entries(all));
  return ours;
}

std::string load_text() {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) < 0) return "?";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

struct Spread {
  double median = 0, low = 0, high = 0;
};

Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// The application's per-step launch times: one line per launch on its
// standard error, "holvik: launch steps (ms): resolve=0.41 … total=31.02",
// read as they come and kept apart for single and concurrent launches.
class StepLog {
 public:
  explicit StepLog(fs::path file) : file_(std::move(file)) {}
  const fs::path& file() const { return file_; }

  // The lines written since the last call, counted as `one` or as eight at once.
  void take_new(bool one) {
    std::ifstream in(file_);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line still being written
      offset_ += line.size() + 1;
      constexpr std::string_view kPrefix = "holvik: launch steps (ms):";
      if (line.rfind(kPrefix, 0) != 0) continue;
      std::istringstream fields(line.substr(kPrefix.size()));
      std::string field;
      while (fields >> field) {
        size_t eq = field.find('=');
        if (eq == std::string::npos) continue;
        auto& times = step(field.substr(0, eq));
        (one ? times.one : times.together).push_back(std::atof(field.c_str() + eq + 1));
      }
    }
  }
  void forget() {
    take_new(true);
    steps_.clear();
  }

  void print(const std::string& name) const {
    if (steps_.empty()) return std::printf("  %s: no step times (a build without them)\n", name.c_str()), void();
    std::printf("  %s steps, median ms (one launch / 8 at once):", name.c_str());
    for (const auto& s : steps_) std::printf(" %s %.1f/%.1f", s.name.c_str(), median(s.one), median(s.together));
    std::printf("\n");
  }

 private:
  struct Times {
    std::string name;
    std::vector<double> one, together;
  };
  Times& step(const std::string& name) {
    for (auto& s : steps_)
      if (s.name == name) return s;
    return steps_.emplace_back(Times{name, {}, {}});
  }
  fs::path file_;
  size_t offset_ = 0;
  std::vector<Times> steps_;
};

// One running application with its clients and its step times.
struct AppUnderTest {
  explicit AppUnderTest(fs::path log) : steps(std::move(log)) {}
  void connect(size_t n) {
    control = std::make_unique<SocketClient>(app->socket, app->token);
    for (size_t i = 0; i < n; ++i) clients.push_back(std::make_unique<SocketClient>(app->socket, app->token));
  }
  size_t sessions_running() {
    std::string error;
    auto list = control->call("sessions_list", nullptr, error);
    return list ? list->size() : size_t{0};
  }
  void wait_until_idle() {
    for (auto t = Clock::now(); sessions_running() > 0 && ms_since(t) < 30'000;)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  StepLog steps;
  std::unique_ptr<RunningApp> app;
  std::unique_ptr<SocketClient> control;
  std::vector<std::unique_ptr<SocketClient>> clients;
};

// One way to start the tool in workspace i; true once it started.
using Starter = std::function<bool(size_t)>;

// Starts the tool in workspaces 0..n-1 at once and times each start until
// the tool has run. Empty when one failed.
std::optional<std::vector<double>> start_together(const Starter& start, const std::vector<fs::path>& markers, size_t n) {
  for (size_t i = 0; i < n; ++i) fs::remove(markers[i]);
  std::vector<double> times(n, -1);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      auto t = Clock::now();
      if (start(i) && wait_for_file(markers[i], 30'000)) times[i] = ms_since(t);
    });
  go = true;
  for (auto& th : threads) th.join();
  if (std::any_of(times.begin(), times.end(), [](double t) { return t < 0; })) return std::nullopt;
  return times;
}

int bench_launch() {
  char tmpl[] = "/tmp/holvik-launch-bench-XXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  constexpr size_t kTogether = 8;
  for (const char* d : {"home", "config", "bin", "run"}) fs::create_directories(root / d);
  fs::permissions(root / "run", fs::perms::owner_all);
  std::vector<fs::path> workspaces, markers;
  for (size_t i = 0; i < kTogether; ++i) {
    workspaces.push_back(root / ("ws" + std::to_string(i)));
    fs::create_directories(workspaces.back());
    markers.push_back(workspaces.back() / ".running");
  }
  // HOLVIK_BENCH_GIT=1: each workspace is a repository with one commit, as
  // most are; the launch then takes the workspace's baseline with a
  // confined git (bare bubblewrap and firejail do nothing of the kind).
  if (const char* git = std::getenv("HOLVIK_BENCH_GIT"); git && std::strcmp(git, "1") == 0) {
    auto found = process::find_on_path("git", "/usr/bin:/bin");
    if (!found) return std::fprintf(stderr, "launch: HOLVIK_BENCH_GIT needs git\n"), 1;
    for (const auto& ws : workspaces) {
      std::ofstream(ws / "README") << "a workspace\n";
      for (const std::vector<std::string>& args :
           {std::vector<std::string>{"init", "-q"}, {"add", "README"},
            {"-c", "user.name=bench", "-c", "user.email=bench@localhost", "commit", "-qm", "start"}}) {
        std::vector<std::string> argv{found->native(), "-C", ws.native()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto done = process::run(argv, {"HOME=" + (root / "home").native(), "PATH=/usr/bin:/bin"}, {});
        if (!done.succeeded()) return std::fprintf(stderr, "launch: git %s failed: %s\n", args[0].c_str(), done.err.c_str()), 1;
      }
    }
  }
  // The tool says it has run by creating a file in its workspace, and ends.
  fs::path tool = root / "bin/code";
  std::ofstream(tool) << "#!/bin/sh\n[ \"$1\" = --version ] && { echo 1.90.0; exit 0; }\n: > \"$PWD/.running\"\n";
  ::chmod(tool.c_str(), 0755);
  const std::string path = (root / "bin").native() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");

  // The application, and with HOLVIK_BENCH_COMPARE another build of it (an
  // earlier one) measured in the same rounds: each with its own home,
  // configuration and runtime folders, on the same workspaces.
  std::vector<std::unique_ptr<AppUnderTest>> apps;
  for (const char* binary : {std::getenv("HOLVIK_BENCH_APP"), std::getenv("HOLVIK_BENCH_COMPARE")}) {
    if (!apps.empty() && !binary) break;
    const fs::path own = apps.empty() ? root : root / "compare";
    for (const char* d : {"home", "config", "run"}) fs::create_directories(own / d);
    fs::permissions(own / "run", fs::perms::owner_all);
    auto app = std::make_unique<AppUnderTest>(own / "app-stderr.log");
    app->app = start_app(own, path, binary ? binary : HOLVIK_APP_BINARY, app->steps.file());
    if (!app->app) return 1;
    app->connect(kTogether);
    apps.push_back(std::move(app));
  }
  auto wait_until_idle = [&] {
    for (auto& a : apps) a->wait_until_idle();
  };

  // holvik: the launch request over the socket, as an editor plugin sends it.
  std::mutex errors_mutex;
  std::string last_error;
  auto launcher = [&](AppUnderTest& app) -> Starter {
    return [&](size_t i) {
      Json params = Json::object();
      params["profile_id"] = "vs-code";
      params["workspace_path"] = workspaces[i].native();
      std::string error;
      if (app.clients[i]->call("shield", std::move(params), error)) return true;
      std::lock_guard lock(errors_mutex);
      last_error = error;
      return false;
    };
  };

  // Bare bubblewrap: the vector the application builds for the same profile
  // and workspace, with the same filter and descriptors. Planned in the
  // application's own environment (its home, configuration, display,
  // runtime folder and bus decide what is bound), and with a session bus
  // folder of its own as the application's sandboxes get one. Planned in
  // ours instead (HOME the caller's, no display), it had 40 fewer mounts and
  // 1,126 system calls to the application's 1,915 before the tool ran.
  auto our_environment = adopt_environment_of(apps[0]->control->peer());
  if (!our_environment) return std::fprintf(stderr, "launch: cannot read the application's environment\n"), 1;
  const fs::path bare_bus = root / "run/bare-bus";
  fs::create_directory(bare_bus);
  fs::permissions(bare_bus, fs::perms::owner_all);
  util::UniqueFd bare_bus_fd(::open(bare_bus.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  auto profiles = profile::load_all(root / "config/holvik-desktop");
  const profile::Profile* vs = nullptr;
  for (const auto& p : profiles)
    if (p.id == "vs-code") vs = &p;
  auto bwrap = process::find_on_path("bwrap", path);
  if (!vs || !bwrap) return std::fprintf(stderr, "launch: no vs-code profile or no bwrap\n"), 1;
  // The bare peer's vector for one workspace: the application's own, with
  // the given bus folder.
  auto bare_vector = [&](size_t i, sandbox::bubblewrap::BusFolder bus) {
    sandbox::bubblewrap::BwrapSpec spec{*vs};
    spec.workspace = workspaces[i];
    spec.binary = tool;
    spec.args = launcher::expand_args(vs->launch.args_template, spec.workspace, (root / "home").native(), "default",
                                      "http://holvik:x@127.0.0.1:1");
    spec.proxy_host = "127.0.0.1";
    spec.proxy_port = 1;
    spec.proxy_token = "0123456789abcdef0123456789abcdef";
    spec.dbus_proxy_folder = std::move(bus);
    auto argv = sandbox::bubblewrap::build_argv_impl(spec);
    argv.argv[0] = bwrap->native();
    return argv;
  };
  std::vector<sandbox::bubblewrap::BwrapArgs> vectors;
  for (size_t i = 0; i < kTogether; ++i)
    vectors.push_back(bare_vector(i, sandbox::bubblewrap::BusFolder{bare_bus, bare_bus_fd.get()}));
  // Where the sandbox gets a session bus (the host has its runtime folder),
  // the application starts xdg-dbus-proxy for each graphical launch and
  // holds the tool until its socket is there: a second bare peer does the
  // same, each launch with a proxy and a bus folder of its own.
  const bool bus_bound = fs::exists(sandbox::bubblewrap::sandbox_runtime_dir(::getuid()));
  auto xdg_dbus_proxy = process::find_on_path("xdg-dbus-proxy", path);
  const std::string bus_address = sandbox::dbus_proxy::session_bus_address();
  std::vector<sandbox::bubblewrap::BwrapArgs> bus_vectors;
  std::vector<fs::path> bus_folders;
  std::vector<util::UniqueFd> bus_folder_fds;
  std::vector<process::ChildProcess> bus_proxies(kTogether);
  if (bus_bound && xdg_dbus_proxy && !bus_address.empty())
    for (size_t i = 0; i < kTogether; ++i) {
      bus_folders.push_back(root / ("run/bare-bus-" + std::to_string(i)));
      fs::create_directory(bus_folders.back());
      fs::permissions(bus_folders.back(), fs::perms::owner_all);
      bus_folder_fds.emplace_back(::open(bus_folders.back().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      bus_vectors.push_back(
          bare_vector(i, sandbox::bubblewrap::BusFolder{bus_folders.back(), bus_folder_fds.back().get()}));
    }
  replace_environment(*our_environment);
  std::vector<process::ChildProcess> bare_children(kTogether);
  // bubblewrap alone, from a planned vector, with its system-call filter.
  auto start_bare = [&](const sandbox::bubblewrap::BwrapArgs& vector, size_t i) {
    auto filter = sandbox::seccomp::system_call_filter();
    if (!filter.ok()) return false;
    process::Spec s{vector.argv, {"HOME=" + (root / "home").native(), "PATH=/usr/bin:/bin"},
                    {{sandbox::seccomp::kFilterFd, filter->get()}}};
    for (const auto& source : vector.sources) s.fds.push_back({source.target, source.fd.get()});
    auto child = process::spawn(s);
    if (!child.ok()) return false;
    bare_children[i] = std::move(child).value();
    return true;
  };
  Starter bare = [&](size_t i) { return start_bare(vectors[i], i); };

  Starter bare_with_bus = [&](size_t i) {
    const fs::path socket = bus_folders[i] / sandbox::dbus_proxy::kSocketName;
    fs::remove(socket);
    std::vector<std::string> argv{xdg_dbus_proxy->native()};
    for (auto& a : sandbox::dbus_proxy::proxy_arguments(bus_address, socket)) argv.push_back(std::move(a));
    auto proxy = process::spawn(process::Spec{argv, {"PATH=/usr/bin:/bin"}});
    if (!proxy.ok()) return false;
    bus_proxies[i] = std::move(proxy).value();
    for (auto t = Clock::now(); !fs::exists(socket); std::this_thread::sleep_for(std::chrono::microseconds(500)))
      if (ms_since(t) > 1000) return false;
    return start_bare(bus_vectors[i], i);
  };

  // firejail, without a profile and with one comparable to the sandbox's
  // (no network, capabilities dropped, a system-call filter, a private
  // /dev and /tmp, of this run's folders only the workspace and the tool's).
  // It refuses system users: run the benchmark as an ordinary one.
  auto firejail = process::find_on_path("firejail", path);
  std::vector<process::ChildProcess> jail_children(kTogether);
  auto jailed = [&](bool comparable) -> Starter {
    return [&, comparable](size_t i) {
      process::Spec s;
      s.argv = {firejail->native(), "--quiet", "--noprofile"};
      if (comparable)
        for (std::string option : std::initializer_list<std::string>{"--net=none", "--caps.drop=all", "--nonewprivs", "--noroot", "--seccomp",
                                   "--private-dev", "--private-tmp", "--whitelist=" + workspaces[i].native(),
                                   "--whitelist=" + tool.parent_path().native()})
          s.argv.push_back(std::move(option));
      s.argv.push_back(tool.native());
      s.env = {"HOME=" + (root / "home").native(), "PATH=/usr/bin:/bin"};
      s.cwd = workspaces[i].native();
      auto child = process::spawn(s);
      if (!child.ok()) return false;
      jail_children[i] = std::move(child).value();
      return true;
    };
  };

  struct Contender {
    std::string name;
    Starter start;
    AppUnderTest* app = nullptr;  // holvik's
    std::vector<double> one, together_median, together_slowest;
  };
  std::vector<Contender> contenders{{"holvik", launcher(*apps[0]), apps[0].get(), {}, {}, {}}};
  if (apps.size() > 1) contenders.push_back({"holvik (compare)", launcher(*apps[1]), apps[1].get(), {}, {}, {}});
  const size_t bare_at = contenders.size();
  contenders.push_back({"bare bwrap", bare, nullptr, {}, {}, {}});
  if (firejail) {
    contenders.push_back({"firejail --noprofile", jailed(false), nullptr, {}, {}, {}});
    contenders.push_back({"firejail comparable", jailed(true), nullptr, {}, {}, {}});
  }
  const size_t bus_at = contenders.size();
  if (!bus_vectors.empty()) contenders.push_back({"bare bwrap + bus proxy", bare_with_bus, nullptr, {}, {}, {}});
  auto reap_all = [&] {
    for (auto& c : bare_children) (void)c.wait();
    for (auto& p : bus_proxies)
      if (!p.reaped()) (void)p.kill_and_wait();
    for (auto& c : jail_children) (void)c.wait();
    wait_until_idle();
    settle();
  };

  // Round by round, each contender in turn (the order rotating), so that
  // load from elsewhere falls on all of them alike. Round 0 warms caches.
  const int rounds = std::getenv("HOLVIK_BENCH_ROUNDS") ? std::atoi(std::getenv("HOLVIK_BENCH_ROUNDS")) : 20;
  for (int round = 0; round <= rounds; ++round) {
    for (size_t k = 0; k < contenders.size(); ++k) {
      Contender& c = contenders[(k + static_cast<size_t>(round)) % contenders.size()];
      auto one = start_together(c.start, markers, 1);
      reap_all();
      if (c.app) c.app->steps.take_new(true);
      auto together = start_together(c.start, markers, kTogether);
      reap_all();
      if (c.app) c.app->steps.take_new(false);
      if (!one || !together)
        return std::fprintf(stderr, "launch: %s: the tool did not run (%s)\n", c.name.c_str(), last_error.c_str()), 1;
      if (round == 0) {
        if (c.app) c.app->steps.forget();  // warm-up
        continue;
      }
      c.one.push_back(one->front());
      c.together_median.push_back(spread(*together).median);
      c.together_slowest.push_back(spread(*together).high);
    }
  }

  std::printf("launch: request to the tool running, %d rounds interleaved, load average %s\n", rounds,
              load_text().c_str());
  // What the bare peer is, exactly: the application's vector with the same
  // filter and descriptors, without the gate that holds the tool, and
  // without a session bus proxy. The application starts one (and holds the
  // tool until it is ready) only when the sandbox gets the bus: when the
  // host has the sandbox's runtime folder.
  const fs::path sandbox_runtime = sandbox::bubblewrap::sandbox_runtime_dir(::getuid());
  if (fs::exists(sandbox_runtime))
    std::printf("  bare bwrap: the application's vector, the same filter and descriptors, no gate, no xdg-dbus-proxy; "
                "the application starts one per launch and waits for it (%s exists, the bus is bound)\n",
                sandbox_runtime.c_str());
  else
    std::printf("  bare bwrap: the application's vector, the same filter and descriptors, no gate; neither side "
                "starts xdg-dbus-proxy (%s is absent: the sandbox gets no bus)\n",
                sandbox_runtime.c_str());
  std::printf("  %-22s %-26s %-26s %s\n", "", "one launch (ms)", "8 at once: median (ms)", "8 at once: slowest (ms)");
  for (const auto& c : contenders) {
    Spread a = spread(c.one), b = spread(c.together_median), d = spread(c.together_slowest);
    std::printf("  %-22s %6.1f (%5.1f-%6.1f)      %6.1f (%5.1f-%6.1f)      %6.1f (%5.1f-%6.1f)\n", c.name.c_str(),
                a.median, a.low, a.high, b.median, b.low, b.high, d.median, d.low, d.high);
  }
  for (const auto& c : contenders)
    if (c.app) c.app->steps.print(c.name);
  // Ratios taken round by round, against the peer measured in the same round.
  auto ratio = [&](size_t of, size_t peer, auto field) {
    std::vector<double> r;
    for (size_t i = 0; i < contenders[of].one.size(); ++i)
      r.push_back(field(contenders[of])[i] / field(contenders[peer])[i]);
    return spread(r);
  };
  auto one = [](const Contender& c) { return c.one; };
  auto slowest = [](const Contender& c) { return c.together_slowest; };
  for (size_t of = 0; of < bare_at; ++of) {
    const char* name = contenders[of].name.c_str();
    Spread vs_bare = ratio(of, bare_at, one), vs_bare8 = ratio(of, bare_at, slowest);
    std::printf("  %s / bare bwrap, one launch:  %.2fx (%.2f-%.2f)  goal <= 1.5x  %s\n", name, vs_bare.median,
                vs_bare.low, vs_bare.high, vs_bare.median <= 1.5 ? "met" : "NOT MET");
    std::printf("  %s / bare bwrap, slowest of 8: %.2fx (%.2f-%.2f)  goal <= 2x  %s\n", name, vs_bare8.median,
                vs_bare8.low, vs_bare8.high, vs_bare8.median <= 2.0 ? "met" : "NOT MET");
    if (firejail) {
      Spread vs_jail = ratio(of, bare_at + 2, one);
      std::printf("  %s / firejail comparable, one launch: %.2fx (%.2f-%.2f)  goal < 1x  %s\n", name, vs_jail.median,
                  vs_jail.low, vs_jail.high, vs_jail.median < 1.0 ? "met" : "NOT MET");
    }
  }
  if (!firejail) std::printf("  firejail not installed: no firejail figures\n");
  if (bus_at < contenders.size())
    for (size_t of = 0; of < bare_at; ++of) {
      Spread a = ratio(of, bus_at, one), b = ratio(of, bus_at, slowest);
      std::printf("  %s / bare bwrap + bus proxy: one launch %.2fx (%.2f-%.2f), slowest of 8 %.2fx (%.2f-%.2f)\n",
                  contenders[of].name.c_str(), a.median, a.low, a.high, b.median, b.low, b.high);
    }
  if (bare_at > 1) {
    Spread a = ratio(0, 1, one), b = ratio(0, 1, slowest);
    std::printf("  holvik / holvik (compare): one launch %.2fx (%.2f-%.2f), slowest of 8 %.2fx (%.2f-%.2f)\n", a.median,
                a.low, a.high, b.median, b.low, b.high);
  }
  apps.clear();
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
  // Complete: refusals are coalesced into rows and, past the rows' cap per
  // window, only counted; wait until every request is told of (as a row, a
  // row's count or the dropped count), checked on the page's thread.
  size_t told = 0;
  while (ms_since(t) < 30000) {
    std::promise<size_t> count;
    auto f = count.get_future();
    host->post_to_gui([&] { count.set_value(host->accounted); });
    told = f.get();
    if (told >= kRequests) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  double delivered = ms_since(t);
  done = true;
  pinger.join();
  // The rows that were sent keep the order the requests came in.
  std::promise<std::pair<size_t, bool>> ordered;
  auto f = ordered.get_future();
  host->post_to_gui([&] {
    bool ok = host->accounted == kRequests;
    int last = -1;
    for (const auto& h : host->hosts) {
      int n = std::atoi(h.c_str() + 1);
      ok = ok && h == "h" + std::to_string(n) + ".blocked.test" && n > last;
      last = n;
    }
    ordered.set_value({host->hosts.size(), ok});
  });
  auto [rows, in_order] = f.get();
  double worst = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
  std::printf("burst: %d refused requests sent in %.0f ms, all told of after %.0f ms (%zu rows, the rest counted), "
              "%s; page command latency median %.2f ms, worst %.2f ms (goal < 100 ms: %s)\n",
              kRequests, sent, delivered, rows, in_order ? "complete and in order" : "INCOMPLETE OR OUT OF ORDER",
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
