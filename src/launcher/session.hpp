#pragma once
// One running sandboxed tool as the registry keeps it, its outward view and
// the JSON forms the page and the launch commands read.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "environment/environment.hpp"
#include "launcher/procfs.hpp"
#include "launcher/stop_signal.hpp"
#include "launcher/web_page.hpp"
#include "launcher/workspace_watch.hpp"
#include "network/browser_bridge.hpp"
#include "network/proxy.hpp"
#include "sandbox/dbus_proxy.hpp"
#include "shell/app_handle.hpp"
#include "util/guarded.hpp"
#include "util/result.hpp"
#include "util/uuid.hpp"

namespace holvik::launcher {

// A vault key the tool was to receive and did not: the keyring was locked
// and its unlock prompt dismissed, the service failed, or a key granted by
// name has no item. Shown on the session and in the launch's answer, never
// as if the tool had been given nothing on purpose.
struct MissingVaultKey {
  std::string key;
  std::string reason;
  bool operator==(const MissingVaultKey&) const = default;
};

// "Vault key {key} was not given to the tool: {reason}".
std::string missing_vault_key_text(const MissingVaultKey& missing);

// What a session is, fixed at launch.
struct SessionInfo {
  util::Uuid id;
  std::string profile_id;
  std::string profile_name;
  std::filesystem::path workspace;
  std::filesystem::path binary;
  uint16_t proxy_port = 0;
  uint64_t started_at_ms = 0;
  std::vector<std::string> argv_preview;  // redacted
  std::vector<std::string> skipped_paths;
  std::optional<std::string> baseline_ref;
  std::optional<util::Uuid> environment_id;
  environment::WriteMode launched_write_mode = environment::WriteMode::direct;
  std::vector<std::string> injected_vault_keys;
  std::vector<MissingVaultKey> missing_vault_keys;
  std::optional<std::string> web_url;
  std::optional<std::string> scope_unit;
  std::vector<std::string> effective_device_ids;
  // The workspace's `.git` entries and their `commondir` files at launch:
  // the ones the tool adds are reported (the host's git would run what a
  // config they lead to says).
  std::vector<std::filesystem::path> git_markers_at_launch;
};

class SandboxProcess;

// A web tool's page, decided after the launch: offered (the view's web_url,
// the address without its token) once its port is proven the sandbox's
// own, or a notice says why not.
struct WebHandOff {
  bool opened = false;
  std::optional<std::string> notice;
  // Fixed at launch: the page's address as the profile writes it, with the
  // session's token (it goes only into the private page file), its port,
  // and the sandbox whose listeners must be the only ones there.
  std::string url;
  uint16_t port = 0;
  util::Uuid session_id;
  std::weak_ptr<SandboxProcess> sandbox;
  // Once opened: what the chip shows, the page file and the address it
  // redirects to.
  std::string label;
  PageFile page;
  std::string page_url;
};
using SharedWebHandOff = std::shared_ptr<util::Guarded<WebHandOff>>;

// The session with what runs beside the tool. Each part has its own lock
// and is taken out (emptied) when it is stopped, so it is stopped once.
struct LaunchSession {
  explicit LaunchSession(SessionInfo info) : info(std::move(info)) {}
  SessionInfo info;
  util::Guarded<std::optional<network::browser_bridge::BrowserProxyBridgeHandle>> bridge{"session lock"};
  util::Guarded<std::optional<network::proxy::ProxyHandle>> proxy{"session lock"};
  // The synthetic /proc files with their refreshers.
  util::Guarded<std::optional<ProcfsOverlay>> procfs{"session lock poisoned"};
  util::Guarded<std::optional<sandbox::dbus_proxy::DbusProxy>> dbus_proxy{"session lock poisoned"};
  util::Guarded<std::optional<StopSender>> stop_tx{"session lock poisoned"};
  SharedWebHandOff web = std::make_shared<util::Guarded<WebHandOff>>("session lock poisoned");
  // What the view says about the workspace, kept current off the lists'
  // way; none for a session registered without one (its view says no git).
  std::shared_ptr<WorkspaceWatch> workspace;
};

struct LaunchSessionView {
  SessionInfo info;
  bool is_git_workspace = false;  // ".git" exists in the workspace now
  // `.git` entries and `commondir` files in the workspace now that were not
  // there at launch.
  std::vector<std::filesystem::path> git_created_in_session;
  std::optional<std::string> web_notice;
};

// The view with the workspace looked at now, on the calling thread (a
// bounded walk of its top folders).
LaunchSessionView view_of(const SessionInfo& info);
// What the registry copies under its lock: the record with the web page's
// state (its address only once it was opened) and the workspace's last
// answer from its watch. Touches no file.
LaunchSessionView snapshot_of(const LaunchSession& session);

// Keys in their fixed order, absent optional values left out. Fails with
// "path contains invalid UTF-8 characters" for a workspace or executable
// path that is not UTF-8.
util::Result<Json> view_json(const LaunchSessionView& view);

struct LaunchResult {
  enum class Status { Launched, Duplicate };
  Status status = Status::Launched;
  std::optional<LaunchSessionView> session;  // Launched
  util::Uuid existing_id;                    // Duplicate
};

// {"status":"launched","session":{…}} (with "warnings", one text each, when
// a vault key is missing) or {"status":"duplicate","existing_id":…}.
util::Result<Json> launch_result_json(const LaunchResult& result);

// Logs a warning naming each `.git` entry or `commondir` file the session
// added to its workspace (`created`); for the session's end.
void warn_of_git_created(const SessionInfo& info, const std::vector<std::filesystem::path>& created);

// Stops the bridge, then the proxy (which ends the session's event
// forwarder), then the /proc refreshers (removing the session's files),
// then the workspace's watch; each taken out under its own lock, one lock
// at a time.
void stop_session_sidecars(LaunchSession& session);

}  // namespace holvik::launcher
