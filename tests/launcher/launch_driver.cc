// Runs the real launch pipeline once, outside the window, for tests that
// must run it as an unprivileged user (bubblewrap started by root keeps its
// capabilities). Prints what happened, one line each:
//   RESULT <launch result or LaunchIpcError JSON>
//   EVENT <name> <payload>
//   ENDED <milliseconds from the launch answer to the session's end>
//
//   launch_driver PROFILE WORKSPACE [stop-after-ms|after:FILE|wait] [limit-ms] [shared|filtered]
//                 [replace-self|CPU%,MEMORY-MB,TASKS]   (also "strict" for the network)
// With a number, the session is stopped that long after it started and the
// driver waits for its end; "after:FILE" stops it a second after FILE
// appears; with "wait" it waits for the tool to end; with "web" it waits
// until a web tool's page was opened or refused, prints the session's view
// ("WEB <json>"), opens the page once more when the file named by
// REOPEN_AFTER appears ("REOPEN <0 opened, 1 not yet, 2 refused>") and stops it
// (once the file named by STOP_AFTER appears, when given); "kill-after:FILE" and "exit-after:FILE" end
// the driver itself (SIGKILL, or a plain exit) once FILE appears, leaving the
// session to end with it. With "filtered" the
// launch is in the filtered network, whose helper is this executable again
// (as it is the application's). With resource limits ("-" for none of a
// kind) the launch belongs to a fresh environment id with those limits.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "audit/audit_ledger.hpp"
#include "launcher/pipeline.hpp"
#include "launcher/spawn.hpp"
#include "launcher/watch.hpp"
#include "sandbox/filtered_net.hpp"
#include "self_exec/self_exec.hpp"
#include "shell/app_handle.hpp"
#include "util/runtime.hpp"

using namespace holvik;

namespace {

std::shared_ptr<launcher::LaunchRegistry> g_registry;

class PrintingHost : public shell::Host {
 public:
  void post_to_gui(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    fn();
  }
  bool on_gui_thread() const override { return true; }
  util::Status deliver_event(const std::string& name, const std::string& payload) override {
    std::printf("EVENT %s %s\n", name.c_str(), payload.c_str());
    std::fflush(stdout);
    // A web tool's page changes the list too; the session has ended once
    // it is no longer listed.
    if (name == "holvik://sessions-changed" && g_registry && g_registry->list().empty()) ended_ = true;
    return {};
  }
  void restart() override {}
  bool ended() const { return ended_; }

 private:
  std::recursive_mutex mutex_;
  std::atomic<bool> ended_{false};
};

// co_spawn needs a result it can default-construct.
bool g_filtered = false;
bool g_strict = false;

asio::awaitable<std::optional<launcher::LaunchOutcome>> launch_once(launcher::LaunchContext ctx, std::string profile,
                                                                  std::string workspace) {
  if (!g_filtered && !g_strict)
    co_return co_await launcher::launch(std::move(ctx), std::move(profile), std::move(workspace));
  launcher::LaunchInputs in;
  in.profile_id = std::move(profile);
  in.workspace = std::move(workspace);
  in.network_isolation =
      g_filtered ? environment::NetworkIsolation::filtered : environment::NetworkIsolation::strict;
  co_return co_await launcher::launch_inner(std::move(ctx), std::move(in));
}

asio::awaitable<std::optional<launcher::LaunchOutcome>> launch_limited(launcher::LaunchContext ctx, std::string profile,
                                                                     std::string workspace, std::string limits) {
  launcher::LaunchInputs in;
  in.profile_id = std::move(profile);
  in.workspace = std::move(workspace);
  in.environment_id = util::Uuid::new_v4();
  if (g_filtered) in.network_isolation = environment::NetworkIsolation::filtered;
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t comma = limits.find(',', start);
    parts.push_back(limits.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  parts.resize(3, "-");
  if (parts[0] != "-") in.resource_limits.cpu_percent = static_cast<uint32_t>(std::stoul(parts[0]));
  if (parts[1] != "-") in.resource_limits.memory_mb = std::stoull(parts[1]);
  if (parts[2] != "-") in.resource_limits.max_tasks = static_cast<uint32_t>(std::stoul(parts[2]));
  co_return co_await launcher::launch_inner(std::move(ctx), std::move(in));
}

}  // namespace

int main(int argc, char** argv) {
  // This process stands in for the application: the terminal's shell
  // starts bubblewrap through its executable.
  if (auto status = launcher::run_sandbox_exec_from_args(argc, argv)) return *status;
  self_exec::init_self_exec();
  if (auto status = sandbox::filtered_net::run_helper_from_args(argc, argv)) return *status;
  if (argc < 3) {
    std::fputs("usage: launch_driver PROFILE WORKSPACE [stop-after-ms|wait] [limit-ms]\n", stderr);
    return 2;
  }
  std::string mode = argc > 3 ? argv[3] : "none";
  long limit_ms = argc > 4 ? std::atol(argv[4]) : 20000;
  g_filtered = argc > 5 && std::string(argv[5]) == "filtered";
  g_strict = argc > 5 && std::string(argv[5]) == "strict";
  if (argc > 6 && std::string(argv[6]) == "replace-self") {
    // An update or rebuild replacing our file on disk before the launch.
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::ofstream(self.native() + ".new") << "#!/bin/sh\nexit 99\n";
    std::filesystem::permissions(self.native() + ".new", std::filesystem::perms::owner_all, ec);
    std::filesystem::rename(self.native() + ".new", self, ec);
    if (ec) std::fprintf(stderr, "replace-self: %s\n", ec.message().c_str());
  }
  auto host = std::make_shared<PrintingHost>();
  shell::AppHandle app(host);
  auto loaded = state::AppState::load();
  if (!loaded.ok()) {
    std::fprintf(stderr, "app state: %s\n", state::error_text(loaded.error()).c_str());
    return 2;
  }
  auto app_state = std::make_shared<state::AppState>(std::move(loaded).value());
  auto registry = std::make_shared<launcher::LaunchRegistry>();
  g_registry = registry;
  auto audit = std::make_shared<audit::AuditLedger>();
  auto vault = std::make_shared<vault::VaultState>();
  app.manage(app_state);
  app.manage(vault);
  app.manage(registry);
  app.manage(audit);

  launcher::LaunchContext ctx{app, registry, vault, app_state, audit};
  if (mode == "twice") {
    // Two launches of the same profile on the same workspace at once.
    std::optional<std::optional<launcher::LaunchOutcome>> a, b;
    std::thread other([&] { b = util::runtime::block_on(launch_once(ctx, argv[1], argv[2]), std::chrono::seconds(30)); });
    a = util::runtime::block_on(launch_once(ctx, argv[1], argv[2]), std::chrono::seconds(30));
    other.join();
    for (auto* r : {&a, &b}) {
      if (!*r || !**r || !(**r)->ok()) {
        std::puts("RESULT failed");
        continue;
      }
      auto json = launcher::launch_result_json((**r)->value());
      std::printf("RESULT %s\n", json.ok() ? json.value().dump().c_str() : json.error().c_str());
    }
    std::printf("SESSIONS %zu\n", registry->list().size());
    std::fflush(stdout);
    for (const auto& v : registry->list()) (void)registry->stop(v.info.id);
    while (!host->ended()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 0;
  }
  const bool limited = argc > 6 && std::string(argv[6]) != "replace-self";
  auto done = limited ? util::runtime::block_on(launch_limited(ctx, argv[1], argv[2], argv[6]), std::chrono::seconds(30))
                      : util::runtime::block_on(launch_once(ctx, argv[1], argv[2]), std::chrono::seconds(30));
  if (!done || !*done) {
    std::puts("RESULT none");
    return 1;
  }
  auto& outcome = *done;
  if (!outcome->ok()) {
    std::printf("RESULT %s\n", launcher::launch_ipc_error(outcome->error()).dump().c_str());
    return 0;
  }
  auto json = launcher::launch_result_json(outcome->value());
  std::printf("RESULT %s\n", json.ok() ? json.value().dump().c_str() : json.error().c_str());
  std::printf("AUDIT %llu\n", static_cast<unsigned long long>(audit->get(outcome->value().session->info.id).sandbox_spawns));
  std::fflush(stdout);
  auto start = std::chrono::steady_clock::now();
  for (const char* ending : {"kill-after:", "exit-after:"}) {
    if (mode.rfind(ending, 0) != 0) continue;
    std::string file = mode.substr(std::strlen(ending));
    for (int i = 0; i < 3000 && ::access(file.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::printf("ENDING\n");
    std::fflush(stdout);
    if (mode[0] == 'k') ::raise(SIGKILL);
    std::exit(0);
  }
  if (mode.rfind("after:", 0) == 0) {
    // Stop a second after the tool wrote FILE (at most 30 s): on a busy
    // machine a fixed pause may end before the tool has started.
    std::string file = mode.substr(6);
    for (int i = 0; i < 3000 && ::access(file.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    mode = "1000";
  }
  if (mode == "web") {
    // Until the page was opened or refused (at most 40 s).
    const util::Uuid id = outcome->value().session->info.id;
    std::optional<launcher::LaunchSessionView> view;
    for (int i = 0; i < 4000; ++i) {
      view = registry->find_session(id);
      if (!view || view->info.web_url || view->web_notice) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string text = "session ended";
    if (view) {
      auto json = launcher::view_json(*view);
      text = json.ok() ? json.value().dump() : json.error();
    }
    std::printf("WEB %s\n", text.c_str());
    std::fflush(stdout);
    // A later open, as from the session chip, once REOPEN_AFTER appears.
    if (const char* after = std::getenv("REOPEN_AFTER"); after && *after && view && view->info.web_url) {
      for (int i = 0; i < 3000 && !std::filesystem::exists(after); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      auto opened = util::runtime::block_on(launcher::open_session_page(app, registry->web_hand_off(id)),
                                            std::chrono::seconds(10));
      std::printf("REOPEN %d\n", opened ? static_cast<int>(*opened) : -1);
      std::fflush(stdout);
    }
    // The browser reads the page file while the session runs.
    if (const char* after = std::getenv("STOP_AFTER"); after && *after)
      for (int i = 0; i < 3000 && !std::filesystem::exists(after); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    mode = "0";
  }
  if (mode != "wait" && mode != "none") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(mode.c_str())));
    auto stopped = registry->stop(outcome->value().session->info.id);
    std::printf("STOP %s\n", stopped.ok() ? "ok" : stopped.error().text().c_str());
    start = std::chrono::steady_clock::now();
  }
  if (mode == "none") return 0;
  while (!host->ended() && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(limit_ms))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (!host->ended()) {
    std::puts("TIMEOUT");
    return 1;
  }
  std::printf("ENDED %lld\n", static_cast<long long>(ms));
  std::printf("AUDIT_AFTER %llu\n", static_cast<unsigned long long>(audit->get(outcome->value().session->info.id).sandbox_spawns));
  std::printf("SESSIONS %zu\n", registry->list().size());
  std::fflush(stdout);
  return 0;
}
