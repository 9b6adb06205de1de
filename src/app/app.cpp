#include "app/app.hpp"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <cstring>
#include <string_view>

#include "audit/audit_ledger.hpp"
#include "commands/dispatcher.hpp"
#include "crash_reporter/crash_reporter.hpp"
#include "environment/store.hpp"
#include "ipc_socket/server.hpp"
#include "launcher/git_report.hpp"
#include "launcher/registry.hpp"
#include "self_exec/self_exec.hpp"
#include "state/app_state.hpp"
#include "state/instance_lock.hpp"
#include "util/log.hpp"
#include "util/panic.hpp"
#include "util/runtime.hpp"
#include "util/version.hpp"
#include "vault/vault.hpp"

namespace holvik::app {
namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  shell::AppConfig config;
  bool failed = false;
};

void* build_context(void* arg) {
  util::runtime::prepare_thread("app-context-gen");
  auto* job = static_cast<ContextJob*>(arg);
  if (!util::run_catching_panic([&] { job->config = app_context(); }, nullptr)) job->failed = true;
  return nullptr;
}

shell::AppConfig app_context_on_own_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  ContextJob job;
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    util::panic(util::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  pthread_join(thread, nullptr);
  if (job.failed) {
    std::fputs("holvik-desktop: failed to create the generated application context\n", stderr);
    std::fflush(nullptr);
    _exit(util::kPanicExitStatus);
  }
  return std::move(job.config);
}

// Held for the life of the process once setup has taken it.
std::optional<state::InstanceLock> g_instance_lock;

// Waits briefly: a previous instance that is shutting down still holds the
// lock for a moment after its window closed.
util::Result<state::InstanceLock> take_instance_lock(const std::filesystem::path& dir) {
  constexpr auto kPatience = std::chrono::seconds(2);
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    auto lock = state::acquire_instance_lock(dir);
    if (lock.ok() || std::chrono::steady_clock::now() >= deadline) return lock;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

shell::AppConfig app_context() {
  shell::AppConfig c;
  c.app_id = kAppId;
  c.name = kAppName;
  c.version = kVersion;
  c.description =
      "holvik Desktop — Sandboxes for AI coding tools: a hub for wrapping the AI tools installed "
      "on this machine";
  c.window.label = "main";
  c.window.title = "holvik Desktop";
  c.window.start_page = "/index.html";
  c.window.width = 1040;
  c.window.height = 720;
  c.window.min_width = 840;
  c.window.min_height = 560;
  return c;
}

util::Result<void, shell::SetupFailure> setup(const shell::AppHandle& app) {
  if (self_exec::binary_was_replaced())
    util::log::warn(util::log::kLib,
                    "the holvik executable on disk was replaced while this process runs (likely a "
                    "rebuild); filtered-network re-execution keeps using the descriptor opened at "
                    "start-up. Quit and relaunch when convenient to pick up the new build.");

  auto loaded = state::AppState::load();
  if (!loaded.ok())
    return util::Err{shell::SetupFailure{
        util::format("failed to load app state: {}", state::error_text(loaded.error()))}};
  auto app_state = std::make_shared<state::AppState>(std::move(loaded).value());

  // Two processes on one configuration directory would overwrite each
  // other's files; the bus normally prevents a second one, this covers the
  // cases without one.
  auto lock = take_instance_lock(app_state->config_dir());
  if (!lock.ok()) return util::Err{shell::SetupFailure{util::format("holvik-desktop: {}", lock.error()), 1}};
  g_instance_lock.emplace(std::move(lock).value());

  // Loaded only once this process owns the directory: loading may rename
  // an older projects.json.
  auto store = environment::EnvironmentStore::load_from(app_state->config_dir());
  if (!store.ok())
    return util::Err{shell::SetupFailure{
        util::format("failed to load projects: {}", environment::error_text(store.error()))}};

  // The shared objects, in their fixed order.
  app.manage(app_state);
  app.manage(std::make_shared<environment::EnvironmentStore>(std::move(store).value()));
  // Holds the main thread for at most the pick limit: the window stays blank
  // meanwhile, and a Secret Service slower than that is not used this run.
  app.manage(std::make_shared<vault::VaultState>(vault::pick_vault_with_timeout()));
  app.manage(std::make_shared<launcher::LaunchRegistry>());
  app.manage(std::make_shared<audit::AuditLedger>());
  auto git_report = std::make_shared<launcher::GitReport>(app_state->config_dir());
  app.manage(git_report);
  // Sessions of an earlier run that did not end with it: their folders are
  // compared now, off the start-up's way.
  std::thread([git_report, app] {
    for (const auto& kept : git_report->recover()) launcher::report_git_findings(app, *git_report, kept);
  }).detach();

  auto crashes = crash_reporter::pending_crashes();
  if (!crashes.empty()) {
    Json list = Json::array();
    for (const auto& report : crashes) list.push_back(crash_reporter::to_json(report));
    (void)app.emit("holvik://crash-detected", list);
  }
  // Every shared object is registered by now; the socket serves on its own.
  ipc_socket::spawn_start(app);
  return {};
}

void run(int argc, char** argv) {
  crash_reporter::install_panic_hook();
  // Before anything can warn: without a sink every diagnostic is dropped.
  util::log::install_standard_sink();
  if (::geteuid() == 0) {
    // Said, not refused: a test machine or a container may have no one else.
    util::log::warn(util::log::kLib, "{}",
                    "holvik-desktop is running as root: its sandboxes and the files they write belong to root. Run "
                    "it as your own user (only installing its dependencies needs root: sudo make deps).");
  }
  shell::AppConfig config = app_context_on_own_thread();
#ifdef HOLVIK_AUTOMATION
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") config.automation = true;
#else
  (void)argc;
  (void)argv;
#endif
  int status = shell::run_application(config, setup, [](shell::Invocation& call) { return commands::invoke_handler(call); });
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace holvik::app
