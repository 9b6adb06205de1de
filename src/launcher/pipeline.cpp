#include "launcher/pipeline.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdlib>
#include <set>
#include <system_error>

#include "discovery/detect.hpp"
#include "frameworks/catalog.hpp"
#include "launcher/event_forwarder.hpp"
#include "launcher/prepare.hpp"
#include "launcher/procfs.hpp"
#include "launcher/scope.hpp"
#include "launcher/spawn.hpp"
#include "launcher/watch.hpp"
#include "profile/profile.hpp"
#include "sandbox/bubblewrap.hpp"
#include "sandbox/policy_paths.hpp"
#include "sandbox/filtered_net.hpp"
#include "sandbox/nested_namespaces.hpp"
#include "sandbox/filtered_net_preflight.hpp"
#include "sandbox/git_controls.hpp"
#include "sandbox/host.hpp"
#include "sandbox/private_key.hpp"
#include "sandbox/probe.hpp"
#include "sandbox/trust.hpp"
#include "util/format.hpp"
#include "async/blocking.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"
#include "workspace_diff/workspace_diff.hpp"

namespace holvik::launcher {

namespace fs = std::filesystem;
using K = LauncherError::Kind;

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr char kWebFilteredText[] =
    "Filtered network is not supported for Web tools yet because inbound guest ports need slirp host forwarding. Use "
    "Shared or Strict for this profile.";

util::Err<LauncherError> fail(K kind, std::string detail) { return util::Err{LauncherError{kind, std::move(detail), {}}}; }

uint64_t now_ms() {
  auto t = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// The session's scope (when systemd-run is usable) and, for a CPU limit, the
// CPUs the sandbox may run on. Blocking: probes systemd-run once.
SpawnScope scope_for(const environment::ResourceLimits& limits, const util::Uuid& id, std::optional<std::string>& unit) {
  ScopedCommand wrapped = maybe_wrap_systemd_run({}, limits, id);
  unit = wrapped.scope_unit;
  SpawnScope scope{std::move(wrapped.argv), {}};
  if (limits.cpu_percent) scope.cpus = first_allowed_cpus(visible_cpu_count(*limits.cpu_percent, host_cpu_count()));
  return scope;
}

std::optional<fs::path> home_dir() {
  const char* h = std::getenv("HOME");
  if (!h) return std::nullopt;
  return fs::path(h);
}

}  // namespace

asio::awaitable<LaunchOutcome> launch_inner(LaunchContext ctx, LaunchInputs in) {
  // The workspace, the profile and its trust check. The profile read
  // here is the one launched, so it cannot change after it was checked.
  {
    std::error_code ec;
    if (!fs::is_directory(in.workspace, ec)) co_return fail(K::WorkspaceMissing, util::lossy_utf8(in.workspace.native()));
  }
  const fs::path config_dir = ctx.app_state->config_dir();
  std::optional<profile::Profile> found;
  for (auto& p : profile::load_all(config_dir))
    if (p.id == in.profile_id) {
      found = std::move(p);
      break;
    }
  if (!found) co_return fail(K::ProfileNotFound, in.profile_id);
  const profile::Profile profile = std::move(*found);
  const std::optional<fs::path> home = home_dir();
  if (auto trust = sandbox::trust::check_launch_trust(profile, home, in.workspace, config_dir); !trust.ok()) {
    LauncherError e{K::TrustRefused, trust.error().message, {}};
    for (const auto& [path, severity] : trust.error().offending) e.offending_paths.push_back(util::lossy_utf8(path.native()));
    co_return util::Err{std::move(e)};
  }

  // The interface and the network mode.
  const profile::ToolUi ui = profile.launch.effective_ui();
  const bool filtered = in.network_isolation == environment::NetworkIsolation::filtered && profile.fs_policy.network;
  if (filtered) {
    if (auto pre = sandbox::filtered_net::preflight(); !pre.ok()) co_return fail(K::Spawn, pre.error());
    if (ui == profile::ToolUi::Web) co_return fail(K::Spawn, kWebFilteredText);
  }

  // One session per workspace for a single-instance tool. The claim is
  // held until this launch registers its session or fails.
  InstanceClaim claim;
  if (profile.launch.effective_single_instance()) {
    auto claimed = co_await ctx.registry->claim_instance(profile.id, in.workspace);
    if (auto* existing = std::get_if<util::Uuid>(&claimed)) {
      LaunchResult dup;
      dup.status = LaunchResult::Status::Duplicate;
      dup.existing_id = *existing;
      co_return dup;
    }
    claim = std::move(std::get<InstanceClaim>(claimed));
  }

  // The executable, found as tool detection finds it. It is not run
  // for its version here: the launch needs only the path, and every run of
  // a tool outside its session's sandbox is one too many.
  // (Named, not written inside the co_await: g++ 12 destroys such a
  // temporary twice.)
  auto find = [&profile] { return discovery::find_tool_executable(profile); };
  // Meanwhile, the workspace's baseline, taken before the tool starts
  // (a commit it makes at once still falls inside its diff).
  auto snapshot = [&in] { return workspace_diff::snapshot_baseline(in.workspace); };
  // Meanwhile, the filtered session bus of a graphical or web tool: it
  // needs nothing found here, so it starts now rather than after the
  // session's proxy. It ends with its owner, also when a later step fails.
  const util::Uuid session_id = util::Uuid::new_v4();
  auto start_bus = [&session_id, ui]() -> std::optional<sandbox::dbus_proxy::DbusProxy> {
    if (ui == profile::ToolUi::Cli) return std::nullopt;
    return sandbox::dbus_proxy::start_for_session(session_id);
  };
  auto [found_binary, baseline, dbus] = co_await (async::on_blocking_pool(find) && async::on_blocking_pool(snapshot) &&
                                                  async::on_blocking_pool(start_bus));
  if (!found_binary) co_return fail(K::BinaryNotResolved, profile.id);
  const fs::path binary = *found_binary;
  if (is_snap_provided(binary))
    co_return fail(K::State,
                   util::format("{} resolved to {} which is installed via snap. snap-confine can't run nested inside "
                                "holvik's sandbox (kernel clips file capabilities in our user namespace). {}",
                                profile.id, util::lossy_utf8(binary.native()), snap_alternative_hint(profile.id)));

  // The secrets. Every requested key counts one vault read.
  std::map<std::string, std::string> secret_env;
  for (const auto& key : profile.launch.env.inject_from_vault) {
    if (in.vault_keys && std::find(in.vault_keys->begin(), in.vault_keys->end(), key) == in.vault_keys->end()) continue;
    ctx.audit->record_global();
    if (!ctx.vault->vault || !ctx.vault->vault->store) continue;
    auto value = co_await ctx.vault->vault->get(key);
    if (value.ok() && value.value()) secret_env[key] = std::move(*value.value());
  }
  for (auto& [name, value] : generate_synthetic_secrets(profile.id)) secret_env[name] = std::move(value);

  // The session's proxy, the browser bridge and the forwarder.
  auto started = network::proxy::start_proxy(profile.network.expected_domains, in.blocked_hosts);
  if (!started.ok()) co_return fail(K::Proxy, started.error().text());
  network::proxy::ProxyHandle proxy = std::move(started).value();
  // In the filtered network the host (and the proxy) is slirp4netns's gateway.
  const std::string proxy_host = filtered ? sandbox::filtered_net::kProxyHost : "127.0.0.1";
  const bool is_browser = profile.id == "browser";
  std::optional<network::browser_bridge::BrowserProxyBridgeHandle> bridge;
  uint16_t tool_port = proxy.port;
  if (is_browser) {
    auto b = network::browser_bridge::start_browser_proxy_bridge(proxy.port, proxy.token);
    if (!b.ok()) co_return fail(K::BrowserBridge, b.error().text());
    bridge = std::move(b).value();
    tool_port = bridge->port;
  }
  util::runtime::spawn(forward_events(ctx.app, session_id, std::move(*proxy.events)));
  proxy.events.reset();

  // The tool's arguments. (The workspace memory is written while the
  // sandbox starts, below.)
  std::string home_text;
  if (home && util::is_valid_utf8(home->native())) home_text = home->native();
  // Without an environment the workspace names the tool's own folders, as
  // it names the sandbox's: never one shared by every workspace.
  std::error_code canonical_error;
  fs::path canonical_workspace = fs::canonical(in.workspace, canonical_error);
  if (canonical_error) canonical_workspace = in.workspace;
  const std::string project_id = sandbox::private_key(in.environment_id, canonical_workspace);
  const std::string proxy_url = is_browser ? util::format("http://{}:{}", proxy_host, tool_port)
                                           : util::format("http://holvik:{}@{}:{}", proxy.token, proxy_host, tool_port);
  std::vector<std::string> args = expand_args(profile.launch.args_template, in.workspace, home_text, project_id, proxy_url);
  // A command line is readable by every local user: the password travels
  // only in HTTPS_PROXY, never as an argument.
  for (const auto& a : args)
    if (a.find(proxy.token) != std::string::npos)
      co_return fail(K::Spawn,
                     "the tool's arguments would show the session's proxy password on its command line; point the "
                     "tool at HTTPS_PROXY instead of {proxy_url}");

  // The sandbox and its redacted preview.
  sandbox::bubblewrap::BwrapSpec spec{profile};
  spec.workspace = in.workspace;
  spec.binary = binary;
  spec.args = std::move(args);
  spec.secret_env = secret_env;
  spec.proxy_host = proxy_host;
  spec.proxy_port = tool_port;
  spec.proxy_token = proxy.token;
  spec.extra_folders = in.extra_folders;
  spec.readonly_folders = in.readonly_folders;
  spec.framework_binds = in.framework_binds;
  spec.overlay_root = in.overlay_root;
  spec.overlay_slug = environment::overlay_slug_for;
  spec.environment_id = in.environment_id;
  if (dbus) spec.dbus_proxy_socket = dbus->socket();
  spec.unshare_net = in.network_isolation != environment::NetworkIsolation::shared;
  // Before the tool starts: what the session reports later is what it added.
  std::vector<std::filesystem::path> git_markers =
      sandbox::git_controls::repository_markers(in.workspace, sandbox::real_host());
  sandbox::bubblewrap::BwrapArgs bwrap = sandbox::bubblewrap::build_argv_impl(spec);
  add_passed_through_variables(bwrap, [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  });
  // A limited session's synthetic /proc and /sys files.
  std::optional<ProcfsOverlay> procfs =
      procfs_overlay(config_dir, session_id, in.resource_limits.cpu_percent, in.resource_limits.memory_mb);
  if (procfs) add_procfs_binds(bwrap, *procfs);
  std::set<std::string> secret_names;
  for (const auto& [name, value] : secret_env) secret_names.insert(name);
  std::vector<std::string> preview = argv_preview(bwrap.argv, secret_names);

  // Start it: the sandbox, in a terminal or not, inside its scope.
  const std::optional<std::string> terminal = ctx.app_state->settings().preferred_terminal;
  // Blocking (the bubblewrap probe, PATH lookups); the pool needs a result
  // it can default-construct.
  // The workspace memory is a durable write (fsync of file and folder), as
  // slow as the sandbox's start on a busy disk: both run at once. Its failure
  // still fails the launch, and the tool that started meanwhile is ended.
  std::vector<std::string> skipped = bwrap.notes;
  std::optional<std::string> scope_unit;
  // A filtered launch starts the helper, which hands the sandbox the
  // network behind the proxy.
  const std::optional<uint16_t> filtered_port = filtered ? std::optional(tool_port) : std::nullopt;
  auto start = [&] {
    return std::optional(spawn_process(std::move(bwrap), ui, terminal, scope_for(in.resource_limits, session_id, scope_unit),
                                       filtered_port));
  };
  auto touch = [&] { return std::optional(ctx.app_state->touch_workspace(profile.id, in.workspace)); };
  auto [touched, spawned] = co_await (async::on_blocking_pool(touch) && async::on_blocking_pool(start));
  if (!touched->ok()) {
    if (spawned->ok()) spawned->value().sandbox->request_stop();  // the child goes with its owner
    co_return fail(K::State, state::error_text(touched->error()));
  }
  if (!spawned->ok()) co_return util::Err{std::move(*spawned).error()};
  SpawnedTool tool = std::move(*spawned).value();
  if (bridge && tool.child.pid() > 0) bridge->arm(static_cast<uint32_t>(tool.child.pid()));
  if (procfs) start_procfs_refreshers(*procfs, scope_unit);

  // A web tool's page opens once its port is the sandbox's own.
  std::optional<std::string> web_url;
  SharedWebHandOff web_hand_off = std::make_shared<util::Guarded<WebHandOff>>("session lock poisoned");
  if (ui == profile::ToolUi::Web && profile.launch.web_url_template && profile.launch.web_port) {
    std::string token;
    if (auto it = secret_env.find("JUPYTER_TOKEN"); it != secret_env.end()) token = it->second;
    std::string url = sandbox::replace_all(*profile.launch.web_url_template, "{port}", std::to_string(*profile.launch.web_port));
    url = sandbox::replace_all(url, "{token}", token);
    util::runtime::spawn(open_web_when_ready(ctx.app, url, *profile.launch.web_port, tool.sandbox, web_hand_off));
    web_url = std::move(url);
  }

  // Count it, register it, watch it.
  ctx.audit->record(session_id);
  auto [stop_tx, stop_rx] = make_stop_signal();
  SessionInfo info;
  info.id = session_id;
  info.profile_id = profile.id;
  info.profile_name = profile.name;
  info.workspace = in.workspace;
  info.binary = binary;
  info.proxy_port = tool_port;
  info.started_at_ms = now_ms();
  info.argv_preview = std::move(preview);
  info.skipped_paths = std::move(skipped);
  info.baseline_ref = std::move(baseline);
  info.environment_id = in.environment_id;
  info.launched_write_mode = in.overlay_root ? environment::WriteMode::overlay : environment::WriteMode::direct;
  for (const auto& name : secret_names) info.injected_vault_keys.push_back(name);
  info.web_url = web_url;
  info.scope_unit = scope_unit;
  info.effective_device_ids = in.effective_device_ids;
  info.git_markers_at_launch = std::move(git_markers);
  auto session = std::make_unique<LaunchSession>(std::move(info));
  *session->bridge.lock() = std::move(bridge);
  *session->proxy.lock() = std::move(proxy);
  if (procfs) session->procfs.lock()->emplace(std::move(*procfs));
  if (dbus) session->dbus_proxy.lock()->emplace(std::move(*dbus));
  *session->stop_tx.lock() = std::move(stop_tx);
  session->web = std::move(web_hand_off);
  LaunchSessionView view = ctx.registry->add(std::move(session), std::move(claim));
  util::runtime::spawn(watch_session(ctx.app, session_id, std::move(tool), std::move(stop_rx)));
  LaunchResult result;
  result.session = std::move(view);
  co_return result;
}

asio::awaitable<LaunchOutcome> launch(LaunchContext ctx, std::string profile_id, fs::path workspace) {
  LaunchInputs in;
  in.profile_id = std::move(profile_id);
  in.workspace = std::move(workspace);
  co_return co_await launch_inner(std::move(ctx), std::move(in));
}

asio::awaitable<LaunchOutcome> launch_in_project(LaunchContext ctx, std::shared_ptr<environment::EnvironmentStore> store,
                                                 util::Uuid environment_id, std::string profile_id) {
  auto env = store->get(environment_id);
  if (!env) co_return fail(K::State, util::format("no environment {}", environment_id.hyphenated()));
  if (env->state != environment::EnvironmentState::secured)
    co_return fail(K::State, "project is closed — reopen it first to launch tools");
  if (std::find(env->tool_profile_ids.begin(), env->tool_profile_ids.end(), profile_id) == env->tool_profile_ids.end())
    co_return fail(K::State, util::format("tool `{}` isn't attached to this project", profile_id));
  std::vector<fs::path> enabled = env->enabled_folders();
  if (enabled.empty())
    co_return fail(K::State, "project has no enabled folders — add one or tick an existing folder's checkbox");
  (void)store->touch(environment_id);

  LaunchInputs in;
  in.profile_id = profile_id;
  in.workspace = enabled.front();
  in.extra_folders.assign(enabled.begin() + 1, enabled.end());
  for (const auto& r : env->readonly_folders)
    for (const auto& f : enabled)
      if (util::same_path(r, f)) {
        in.readonly_folders.push_back(r);
        break;
      }
  if (env->write_mode == environment::WriteMode::overlay) {
    if (auto support = sandbox::nested::mirror_support(); !support.ok())
      co_return fail(K::State, util::format("{}. Switch this project's Write mode to Direct to launch it.", support.error()));
    in.overlay_root = store->overlay_root_for(environment_id);
  }
  // Held until the session is registered (then the session itself keeps an
  // apply or discard away) or the launch failed.
  std::optional<MirrorHold> mirror;
  if (in.overlay_root) {
    mirror = ctx.registry->hold_mirror_for_launch(environment_id);
    if (!mirror)
      co_return fail(K::State, "this project's mirrored changes are being applied or discarded — launch again when that is done");
  }
  const std::set<std::string> granted = ctx.app_state->device_access();
  std::vector<std::string> effective;
  for (const auto& id : env->frameworks) {
    const auto* def = frameworks::find_framework(id);
    bool device = def && def->category == frameworks::Category::Device;
    if (device && !granted.contains(id)) continue;
    effective.push_back(id);
    if (device) in.effective_device_ids.push_back(id);
  }
  in.framework_binds = frameworks::binds_for(effective);
  in.blocked_hosts = env->blocked_hosts;
  in.vault_keys = env->vault_keys;
  in.environment_id = environment_id;
  in.network_isolation = env->network_isolation;
  in.resource_limits = env->resource_limits;

  auto outcome = co_await launch_inner(std::move(ctx), std::move(in));
  if (outcome.ok()) (void)store->set_active_write_mode(environment_id, env->write_mode);
  co_return outcome;
}

}  // namespace holvik::launcher
