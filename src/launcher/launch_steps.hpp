#pragma once
// The steps of one launch, in the order the pipeline runs and times them:
//   resolve   the workspace, the profile and its trust check, the network mode
//   claim     one session per workspace for a single-instance tool
//   tool      the executable, the workspace's baseline, the start of the
//             filtered session bus and the workspace memory's durable
//             write, side by side
//   secrets   the vault's values the profile may receive
//   network   the session's proxy, the browser bridge, the event forwarder
//   plan      the sandbox's vector, its /proc files and the redacted preview
//   start     the sandbox, in its scope; with a session bus, its tool is
//             held until the bus is ready (or the sandbox is ended)
//   register  the session record, its web page and its watcher
// Each step reads what the earlier ones put into the Launch and adds its
// own. A failed step ends the launch; what earlier steps started (the bus,
// the proxy, a claim) is released with the Launch.
#include <asio/awaitable.hpp>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "launcher/pipeline.hpp"
#include "launcher/procfs.hpp"
#include "launcher/spawn.hpp"
#include "network/browser_bridge.hpp"
#include "network/proxy.hpp"
#include "profile/profile.hpp"
#include "sandbox/bubblewrap.hpp"
#include "sandbox/dbus_proxy.hpp"

namespace holvik::launcher::steps {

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
  // tool
  std::filesystem::path binary;
  std::optional<std::string> baseline;
  std::optional<sandbox::dbus_proxy::DbusProxy> dbus;
  // secrets
  std::map<std::string, std::string> secret_env;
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
  std::vector<std::filesystem::path> git_markers;
  // start
  std::optional<SpawnedTool> started;
  std::optional<std::string> scope_unit;
};

using Step = util::Result<void, LauncherError>;

Step resolve(const LaunchContext& ctx, const LaunchInputs& in, Launch& l);
// The running session of the pair when there is one (the launch answers
// "duplicate").
asio::awaitable<std::optional<util::Uuid>> claim(const LaunchContext& ctx, const LaunchInputs& in, Launch& l);
asio::awaitable<Step> find_tool(const LaunchContext& ctx, const LaunchInputs& in, Launch& l);
asio::awaitable<void> gather_secrets(const LaunchContext& ctx, const LaunchInputs& in, Launch& l);
Step start_network(const LaunchContext& ctx, const LaunchInputs& in, Launch& l);
asio::awaitable<Step> plan_sandbox(const LaunchInputs& in, Launch& l);
asio::awaitable<Step> start_sandbox(const LaunchContext& ctx, const LaunchInputs& in, Launch& l);
LaunchResult register_session(const LaunchContext& ctx, const LaunchInputs& in, Launch& l);

}  // namespace holvik::launcher::steps
