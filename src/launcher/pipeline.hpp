#pragma once
// The launch pipeline: a request to run one tool profile on one workspace
// becomes a running, registered session. It checks the request, finds the
// tool, gathers the secrets it may receive, starts the session's filtering
// proxy (and the browser bridge for the browser profile) with the forwarder
// of its request events, has the sandbox built, starts it and registers it
// with its watcher.
//
// Whatever a failed launch had started is released on the way out: the
// proxy and bridge stop when their handles go, a started child is killed
// when its owner goes. Nothing is registered until the end.
#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audit/audit_ledger.hpp"
#include "environment/environment.hpp"
#include "environment/store.hpp"
#include "frameworks/framework_bind.hpp"
#include "launcher/errors.hpp"
#include "launcher/registry.hpp"
#include "launcher/session.hpp"
#include "shell/app_handle.hpp"
#include "state/app_state.hpp"
#include "vault/vault.hpp"

namespace holvik::launcher {

struct LaunchInputs {
  std::string profile_id;
  std::filesystem::path workspace;
  std::vector<std::filesystem::path> extra_folders;
  std::vector<std::filesystem::path> readonly_folders;
  std::vector<std::string> blocked_hosts;
  std::optional<std::vector<std::string>> vault_keys;  // none: every key of the profile
  std::vector<frameworks::FrameworkBind> framework_binds;
  std::optional<std::filesystem::path> overlay_root;
  std::optional<util::Uuid> environment_id;
  environment::NetworkIsolation network_isolation = environment::NetworkIsolation::shared;
  environment::ResourceLimits resource_limits;
  std::vector<std::string> effective_device_ids;
};

struct LaunchContext {
  shell::AppHandle app;
  std::shared_ptr<LaunchRegistry> registry;
  std::shared_ptr<vault::VaultState> vault;
  std::shared_ptr<state::AppState> app_state;
  std::shared_ptr<audit::AuditLedger> audit;
};

using LaunchOutcome = util::Result<LaunchResult, LauncherError>;

asio::awaitable<LaunchOutcome> launch_inner(LaunchContext ctx, LaunchInputs in);
// A bare workspace outside any environment (command launcher_launch).
asio::awaitable<LaunchOutcome> launch(LaunchContext ctx, std::string profile_id, std::filesystem::path workspace);
// A tool attached to an environment.
asio::awaitable<LaunchOutcome> launch_in_project(LaunchContext ctx, std::shared_ptr<environment::EnvironmentStore> store,
                                                 util::Uuid environment_id, std::string profile_id);


}  // namespace holvik::launcher
