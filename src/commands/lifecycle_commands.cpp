// The environment life cycle: pause, resume, close, reopen and destroy stop
// sessions and change the stored state; each tells the page through
// "holvik://sessions-changed" once the change is stored.
//
// A stop only asks a session to end (its watcher gives the tool a grace
// period, then kills it). The store step waits, with a bound, until the
// stopped sessions have really ended: otherwise a Restart (pause, then
// resume) could start a second single-instance tool beside the dying one,
// and destroy could remove the mirror while the old sandbox still writes
// into it.
#include <chrono>

#include "audit/audit_ledger.hpp"
#include "commands/lifecycle_commands.hpp"
#include "environment/store.hpp"
#include "launcher/pipeline.hpp"
#include "launcher/registry.hpp"
#include "state/app_state.hpp"
#include "util/log.hpp"
#include "vault/vault.hpp"

namespace holvik::commands {
namespace {

using environment::EnvironmentStore;
using launcher::LaunchRegistry;

constexpr std::string_view kLogTarget = "holvik_desktop_lib";
// The watcher's grace period (3 s) and its kill, with room to spare.
constexpr std::chrono::seconds kEndLimit{10};

void sessions_changed(const shell::AppHandle& app) { (void)app.emit("holvik://sessions-changed", nullptr); }

std::string environment_id_arg(Call& call) { return call.text("environmentId"); }

// Stops the environment's sessions and waits for them to end; false when
// some had not ended within the limit.
asio::awaitable<bool> stop_and_wait(LaunchRegistry& registry, const util::Uuid& id,
                                    std::vector<std::string>* profile_ids) {
  std::vector<std::string> stopped = registry.stop_all_in_project(id);
  if (profile_ids) *profile_ids = std::move(stopped);
  bool ended = co_await registry.wait_until_ended(id, kEndLimit);
  if (!ended)
    util::log::warn(kLogTarget, "environment {}: stopped sessions had not ended after {} s", id.hyphenated(),
                    kEndLimit.count());
  co_return ended;
}

}  // namespace

asio::awaitable<Json> environment_pause(Call& call) {
  auto registry = call.state<LaunchRegistry>("registry");
  auto projects = call.state<EnvironmentStore>("projects");
  (void)call.state<audit::AuditLedger>("audit");
  const util::Uuid id = parse_id(environment_id_arg(call));
  std::vector<std::string> profile_ids;
  // A session that outlives the limit is still being killed; the pause is
  // stored all the same (its tools are remembered), and resume waits again.
  (void)co_await stop_and_wait(*registry, id, &profile_ids);
  Json out = environment::json_of(unwrap(projects->pause(id, std::move(profile_ids))));
  sessions_changed(call.app());
  co_return out;
}

asio::awaitable<Json> environment_close(Call& call) {
  auto registry = call.state<LaunchRegistry>("registry");
  auto projects = call.state<EnvironmentStore>("projects");
  (void)call.state<audit::AuditLedger>("audit");
  const util::Uuid id = parse_id(environment_id_arg(call));
  (void)co_await stop_and_wait(*registry, id, nullptr);
  Json out = environment::json_of(unwrap(projects->close(id)));
  sessions_changed(call.app());
  co_return out;
}

asio::awaitable<Json> environment_destroy(Call& call) {
  auto registry = call.state<LaunchRegistry>("registry");
  auto projects = call.state<EnvironmentStore>("projects");
  (void)call.state<audit::AuditLedger>("audit");
  const util::Uuid id = parse_id(environment_id_arg(call));
  if (!co_await stop_and_wait(*registry, id, nullptr))
    throw CallError{Json(util::format(
        "this project's sessions have not ended after {} s; nothing was deleted — try again in a moment",
        kEndLimit.count()))};
  unwrap(projects->destroy(id));
  sessions_changed(call.app());
  co_return Json(nullptr);
}

asio::awaitable<Json> environment_reopen(Call& call) {
  auto projects = call.state<EnvironmentStore>("projects");
  const util::Uuid id = parse_id(environment_id_arg(call));
  Json out = environment::json_of(unwrap(projects->set_state(id, environment::EnvironmentState::secured)));
  sessions_changed(call.app());
  co_return out;
}

asio::awaitable<Json> environment_resume(Call& call) {
  launcher::LaunchContext ctx{call.app(), call.state<LaunchRegistry>("registry"), call.state<vault::VaultState>("vault"),
                              call.state<state::AppState>("appState"), nullptr};
  auto projects = call.state<EnvironmentStore>("projects");
  ctx.audit = call.state<audit::AuditLedger>("audit");
  const util::Uuid id = parse_id(environment_id_arg(call));
  auto [environment, profile_ids] = unwrap(projects->resume(id));
  if (!profile_ids.empty() && !co_await ctx.registry->wait_until_ended(id, kEndLimit)) {
    // The tools of the pause are still dying: starting them again now could
    // put a second single-instance tool beside the first.
    util::log::warn(kLogTarget, "environment {}: not relaunching {} tool(s), earlier sessions are still ending",
                    id.hyphenated(), profile_ids.size());
    profile_ids.clear();
  }
  for (const auto& profile_id : profile_ids) {
    // Every outcome is dropped: the page reloads the session list.
    launcher::LaunchContext each = ctx;
    auto outcome = co_await launcher::launch_in_project(std::move(each), projects, id, profile_id);
    if (!outcome.ok())
      util::log::warn(kLogTarget, "environment {}: relaunching {} failed: {}", id.hyphenated(), profile_id,
                      launcher::error_text(outcome.error()));
  }
  sessions_changed(call.app());
  co_return environment::json_of(environment);
}

}  // namespace holvik::commands
