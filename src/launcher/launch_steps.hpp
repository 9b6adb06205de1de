#pragma once
// The steps of one launch, in the order the pipeline runs and times them:
//   resolve   the workspace, the profile and its trust check, the network mode
//   claim     one session per workspace for a single-instance tool
//   prepare   side by side: the filtered session bus's folder, its proxy's
//             start begun beside the plan (graphical and web tools); the
//             session's network proxy, the browser bridge, the event
//             forwarder; the tool's executable
//   secrets   the vault's values the profile may receive
//   plan      the sandbox's vector, its /proc files and the redacted preview;
//             then the workspace memory's durable write begins
//   start     the sandbox, in its scope, its tool held at a gate
//   beside    what only the tool's release needs, begun with the plan and
//             waited for once the sandbox is starting: the workspace's
//             baseline and repository markers (a confined git in a
//             repository: a sandbox start of its own)
//   release   the tool goes through the gate once the workspace memory is
//             written and the session bus (if any) has started and is
//             ready; a failure ends the sandbox before the tool ran
//   register  the session record, its web page and its watcher
// Each step reads what the earlier ones put into the Launch and adds its
// own. A failed step ends the launch; what earlier steps started (the bus,
// the proxy, a claim, a held sandbox) is released with the Launch.
#include <asio/awaitable.hpp>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "async/channel.hpp"
#include "launcher/git_report.hpp"
#include "launcher/pipeline.hpp"
#include "launcher/procfs.hpp"
#include "launcher/spawn.hpp"
#include "launcher/step_timing.hpp"
#include "network/browser_bridge.hpp"
#include "network/proxy.hpp"
#include "profile/profile.hpp"
#include "launcher/source_copies.hpp"
#include "sandbox/bubblewrap.hpp"
#include "sandbox/dbus_proxy.hpp"

namespace holvik::launcher::steps {

using BusStart = util::Result<sandbox::dbus_proxy::DbusProxy>;

struct Launch {
  // resolve
  std::filesystem::path config_dir;
  std::optional<std::filesystem::path> home;
  profile::Profile profile;
  profile::ToolUi ui = profile::ToolUi::Cli;
  bool filtered = false;
  util::Uuid session_id;
  // claim
  InstanceClaim claim;
  // bus: the folder the plan binds; the proxy serving in it, whose start
  // runs beside the plan until the tool's release takes its outcome
  std::filesystem::path bus_folder_path;
  util::UniqueFd bus_folder_for_plan;
  std::optional<async::Channel<BusStart>::Receiver> bus_started;
  std::optional<sandbox::dbus_proxy::DbusProxy> dbus;
  // tool
  std::filesystem::path binary;
  // beside
  std::optional<std::string> baseline;
  std::vector<std::filesystem::path> git_markers;
  // The writable folders' git entries before the tool starts (Direct), and
  // where the lasting report keeps them.
  std::optional<GitWatchRecord> git_record;
  std::shared_ptr<GitReport> git_report;
  // register: the watch that keeps the view's workspace facts
  std::shared_ptr<WorkspaceWatch> workspace_watch;
  // secrets; the vault keys read, counted for the session once it is
  // registered (register_session moves them into the audit and zeroes this)
  std::map<std::string, std::string> secret_env;
  uint64_t vault_reads = 0;
  // Vault keys the tool should have had and did not get, with why.
  std::vector<MissingVaultKey> missing_vault_keys;
  // the workspace memory's write, until the tool's release (or a failure)
  // takes its outcome
  std::optional<async::Channel<util::Result<void, LauncherError>>::Receiver> recorded;
  // network
  std::optional<network::proxy::ProxyHandle> proxy;
  std::optional<network::browser_bridge::BrowserProxyBridgeHandle> bridge;
  std::string proxy_host;
  uint16_t tool_port = 0;
  // plan
  sandbox::bubblewrap::BwrapArgs bwrap;
  std::optional<ProcfsOverlay> procfs;
  std::set<std::string> secret_names;
  std::vector<std::string> preview;
  std::vector<std::string> skipped;
  // start: the gate's writing end, until the tool goes through. Declared
  // before the sandbox, so that a launch dropped while its tool waits ends
  // the sandbox before the gate closes (a gate closed without its byte
  // lets the tool start).
  util::UniqueFd gate;
  std::optional<SpawnedTool> started;
  std::optional<std::string> scope_unit;
  // Copies of the read-only files the sandbox binds, until it has mounted
  // them (see source_copies.hpp).
  SourceCopies source_copies;
};

using Step = util::Result<void, LauncherError>;

Step resolve(const LaunchContext& ctx, const LaunchInputs& in, Launch& l);
// The running session of the pair when there is one (the launch answers
// "duplicate").
asio::awaitable<std::optional<util::Uuid>> claim(const LaunchContext& ctx, const LaunchInputs& in, Launch& l);
asio::awaitable<Step> start_bus(Launch& l);
asio::awaitable<Step> find_tool(Launch& l);
// Run alongside the steps from secrets to start: it touches none of theirs.
asio::awaitable<void> beside_the_plan(const LaunchInputs& in, Launch& l);
asio::awaitable<void> gather_secrets(const LaunchContext& ctx, const LaunchInputs& in, Launch& l);
// Begins the workspace memory's write on the blocking pool; its outcome is
// taken by workspace_recorded.
void record_workspace(const LaunchContext& ctx, const LaunchInputs& in, Launch& l);
asio::awaitable<util::Result<void, LauncherError>> workspace_recorded(Launch& l);
// A launch failing both here and in the workspace memory's write reports the
// write's failure, as when the memory was written first.
asio::awaitable<util::Result<void, LauncherError>> failed_after_record(Launch& l,
                                                                       util::Result<void, LauncherError> failed);
Step start_network(const LaunchContext& ctx, const LaunchInputs& in, Launch& l);
// start_bus, find_tool and start_network side by side.
asio::awaitable<Step> prepare(const LaunchContext& ctx, const LaunchInputs& in, Launch& l);
// gather_secrets, the sandbox's plan and its start, each timed.
asio::awaitable<Step> plan_and_start(const LaunchContext& ctx, const LaunchInputs& in, Launch& l, StepTimer& timer);
asio::awaitable<Step> release_tool(Launch& l);
// Ends a sandbox held at its gate (if one was started) before the gate goes.
void end_held(Launch& l);
LaunchResult register_session(const LaunchContext& ctx, const LaunchInputs& in, Launch& l);

}  // namespace holvik::launcher::steps
