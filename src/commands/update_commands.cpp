#include "commands/update_commands.hpp"

#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstring>

#include "async/blocking.hpp"
#include "process/async_wait.hpp"
#include "process/find.hpp"
#include "shell/updater.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"

namespace holvik::commands {
namespace {

// One install at a time: a second one would replace the file while the
// first writes it, or while the first's restart is about to start it.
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

// Owns xdg-open until it ends, then reaps it, without holding a thread.
asio::awaitable<void> reap(process::ChildProcess child) {
  auto op = process::async_wait(child);
  (void)co_await std::move(op);
}

}  // namespace

asio::awaitable<Json> updater_check(Call& call) {
  auto updater = updater_for(call);
  if (!updater.ok()) fail(util::format("updater init: {}", updater.error()));
  std::shared_ptr<shell::Updater> service = std::move(updater).value();
  // The pool hands back only default-constructible values: hence the optional.
  auto check = [service] { return std::optional(service->check()); };
  auto op = async::on_blocking_pool(check);
  auto offer = co_await std::move(op);
  if (!offer->ok()) fail(util::format("update check failed: {}", offer->error()));
  co_return check_result(service->config(), offer->value());
}

asio::awaitable<Json> updater_install(Call& call) {
  auto updater = updater_for(call);
  if (!updater.ok()) fail(util::format("updater init: {}", updater.error()));
  std::shared_ptr<shell::Updater> service = std::move(updater).value();

  // The offer of an earlier check is not reused: what this check offers is
  // what gets installed.
  auto check = [service] { return std::optional(service->check()); };
  auto check_op = async::on_blocking_pool(check);
  auto offer = co_await std::move(check_op);
  if (!offer->ok()) fail(util::format("update check failed: {}", offer->error()));
  if (!offer->value()) fail("no update available");

  if (g_install_running.exchange(true)) fail("install failed: another install is already running");
  update::Offer chosen = *offer->value();
  auto install = [service, chosen] { return std::optional(service->download_and_install(chosen)); };
  auto install_op = async::on_blocking_pool(install);
  auto installed = co_await std::move(install_op);
  if (!installed->ok()) {
    g_install_running = false;
    fail(util::format("install failed: {}", installed->error()));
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

  auto program = process::find_on_path("xdg-open", util::env_or_empty("PATH"));
  if (!program) fail(util::format("xdg-open failed: {}", std::strerror(ENOENT)));

  // One argument, no shell: spaces and shell characters reach xdg-open as
  // they are. Standard input is inherited; the output goes nowhere.
  process::Spec spec;
  spec.argv = {program->string(), url};
  spec.env = process::current_environment();
  spec.fds = {{0, 0}};
  spec.group = process::Group::Same;
  auto child = process::spawn(spec);
  if (!child.ok()) fail(util::format("xdg-open failed: {}", std::strerror(child.error().error_number)));
  util::runtime::spawn(reap(std::move(child).value()));
  return Json(nullptr);
}

}  // namespace holvik::commands
