#include "commands/update_commands.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstring>

#include "sandbox/filtered_net_preflight.hpp"
#include "shell/updater.hpp"
#include "commands/off_thread.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"

extern char** environ;

namespace holvik::commands {
namespace {

// One install at a time, and none after a successful one: the second would
// replace the file the pending restart is about to start.
std::atomic<bool> g_install_running{false};

// The updater service of this call: the one registered for the application
// (tests register theirs), else this build's own settings.
util::Result<std::unique_ptr<shell::Updater>> updater_for(const Call& call) {
  auto registered = call.app().try_state<shell::UpdaterConfig>();
  return shell::Updater::create(registered ? *registered : shell::UpdaterConfig::built_in());
}

Json check_result(const shell::UpdaterConfig& config, const std::optional<update::Offer>& offer) {
  Json out = Json::object();
  out["available"] = offer.has_value();
  out["current_version"] = config.current_version;
  out["latest_version"] = offer ? Json(offer->version) : Json(nullptr);
  out["body"] = offer && offer->notes ? Json(*offer->notes) : Json(nullptr);
  return out;
}

[[noreturn]] void fail(std::string text) { throw CallError{Json(std::move(text))}; }

// Reaps the child once it ends, without holding a thread: the kernel's
// process descriptor becomes readable when the process exits.
void reap_later(pid_t pid) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // No process descriptors: a blocking wait on the pool instead.
    asio::post(util::runtime::blocking(), [pid] {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    });
    return;
  }
  auto sd = std::make_shared<asio::posix::stream_descriptor>(util::runtime::io(), pidfd);
  sd->async_wait(asio::posix::stream_descriptor::wait_read, [sd, pid](const asio::error_code&) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
}

}  // namespace

asio::awaitable<Json> updater_check(Call& call) {
  auto updater = updater_for(call);
  if (!updater.ok()) fail(util::format("updater init: {}", updater.error()));
  std::shared_ptr<shell::Updater> service = std::move(updater).value();
  auto op = off_thread([service] { return service->check(); });
  auto offer = co_await std::move(op);
  if (!offer.ok()) fail(util::format("update check failed: {}", offer.error()));
  co_return check_result(service->config(), offer.value());
}

asio::awaitable<Json> updater_install(Call& call) {
  auto updater = updater_for(call);
  if (!updater.ok()) fail(util::format("updater init: {}", updater.error()));
  std::shared_ptr<shell::Updater> service = std::move(updater).value();

  // The offer of an earlier check is not reused: what this check offers is
  // what gets installed.
  auto check_op = off_thread([service] { return service->check(); });
  auto offer = co_await std::move(check_op);
  if (!offer.ok()) fail(util::format("update check failed: {}", offer.error()));
  if (!offer.value()) fail("no update available");

  if (g_install_running.exchange(true)) fail("install failed: another install is already running");
  update::Offer chosen = *offer.value();
  auto install_op = off_thread([service, chosen] { return service->download_and_install(chosen); });
  auto installed = co_await std::move(install_op);
  if (!installed.ok()) {
    g_install_running = false;
    fail(util::format("install failed: {}", installed.error()));
  }

  // The flag stays set while the restart is pending. The call answers only
  // if the restart does not come.
  call.app().restart();
  asio::steady_timer grace(co_await asio::this_coro::executor, service->config().restart_grace);
  auto wait_op = grace.async_wait(asio::use_awaitable);
  co_await std::move(wait_op);
  // The file holds a complete, verified version: a later install may
  // replace it again.
  g_install_running = false;
  fail(util::format("install failed: version {} is installed, but the application did not restart; quit and "
                    "start it again",
                    chosen.version));
}

Json open_url(Call& call) {
  std::string url = call.text("url");
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) fail("only http(s) URLs are allowed");

  auto program = sandbox::filtered_net::find_on_path("xdg-open", util::env_or_empty("PATH"));
  if (!program) fail(util::format("xdg-open failed: {}", std::strerror(ENOENT)));

  // One argument, no shell: spaces and shell characters reach xdg-open as
  // they are. Standard input is inherited; the output goes nowhere.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::string path = program->string();
  std::vector<char*> argv{path.data(), url.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) fail(util::format("xdg-open failed: {}", std::strerror(rc)));
  reap_later(pid);
  return Json(nullptr);
}

}  // namespace holvik::commands
