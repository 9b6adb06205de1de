#include "launcher/launch_steps.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "discovery/detect.hpp"
#include "launcher/event_forwarder.hpp"
#include "launcher/prepare.hpp"
#include "launcher/scope.hpp"
#include "launcher/watch.hpp"
#include "async/blocking.hpp"
#include "sandbox/filtered_net.hpp"
#include "sandbox/filtered_net_preflight.hpp"
#include "sandbox/git_controls.hpp"
#include "sandbox/host.hpp"
#include "sandbox/policy_paths.hpp"
#include "sandbox/private_key.hpp"
#include "sandbox/trust.hpp"
#include "util/format.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"
#include "workspace_diff/workspace_diff.hpp"

namespace holvik::launcher::steps {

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

std::optional<fs::path> home_dir() {
  const char* h = std::getenv("HOME");
  if (!h) return std::nullopt;
  return fs::path(h);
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

// The tool's arguments, with the proxy's address. A command line is
// readable by every local user: the password travels only in HTTPS_PROXY,
// never as an argument.
util::Result<std::vector<std::string>, LauncherError> tool_arguments(const LaunchInputs& in, const Launch& l) {
  std::string home_text;
  if (l.home && util::is_valid_utf8(l.home->native())) home_text = l.home->native();
  // Without an environment the workspace names the tool's own folders, as
  // it names the sandbox's: never one shared by every workspace.
  std::error_code canonical_error;
  fs::path canonical_workspace = fs::canonical(in.workspace, canonical_error);
  if (canonical_error) canonical_workspace = in.workspace;
  const std::string project_id = sandbox::private_key(in.environment_id, canonical_workspace);
  const bool is_browser = l.profile.id == "browser";
  const std::string& token = l.proxy->token;
  const std::string proxy_url = is_browser ? util::format("http://{}:{}", l.proxy_host, l.tool_port)
                                           : util::format("http://holvik:{}@{}:{}", token, l.proxy_host, l.tool_port);
  std::vector<std::string> args = expand_args(l.profile.launch.args_template, in.workspace, home_text, project_id, proxy_url);
  for (const auto& a : args)
    if (a.find(token) != std::string::npos)
      return fail(K::Spawn,
                  "the tool's arguments would show the session's proxy password on its command line; point the "
                  "tool at HTTPS_PROXY instead of {proxy_url}");
  return args;
}

}  // namespace

// The profile read here is the one launched, so it cannot change after it
// was checked.
Step resolve(const LaunchContext& ctx, const LaunchInputs& in, Launch& l) {
  {
    std::error_code ec;
    if (!fs::is_directory(in.workspace, ec)) return fail(K::WorkspaceMissing, util::lossy_utf8(in.workspace.native()));
  }
  l.config_dir = ctx.app_state->config_dir();
  std::optional<profile::Profile> found;
  for (auto& p : profile::load_all(l.config_dir))
    if (p.id == in.profile_id) {
      found = std::move(p);
      break;
    }
  if (!found) return fail(K::ProfileNotFound, in.profile_id);
  l.profile = std::move(*found);
  l.home = home_dir();
  if (auto trust = sandbox::trust::check_launch_trust(l.profile, l.home, in.workspace, l.config_dir); !trust.ok()) {
    LauncherError e{K::TrustRefused, trust.error().message, {}};
    for (const auto& [path, severity] : trust.error().offending) e.offending_paths.push_back(util::lossy_utf8(path.native()));
    return util::Err{std::move(e)};
  }
  l.ui = l.profile.launch.effective_ui();
  l.filtered = in.network_isolation == environment::NetworkIsolation::filtered && l.profile.fs_policy.network;
  if (l.filtered) {
    if (auto pre = sandbox::filtered_net::preflight(); !pre.ok()) return fail(K::Spawn, pre.error());
    if (l.ui == profile::ToolUi::Web) return fail(K::Spawn, kWebFilteredText);
  }
  l.session_id = util::Uuid::new_v4();
  return {};
}

// The claim is held until this launch registers its session or fails.
asio::awaitable<std::optional<util::Uuid>> claim(const LaunchContext& ctx, const LaunchInputs& in, Launch& l) {
  if (!l.profile.launch.effective_single_instance()) co_return std::nullopt;
  auto claimed = co_await ctx.registry->claim_instance(l.profile.id, in.workspace);
  if (auto* existing = std::get_if<util::Uuid>(&claimed)) co_return *existing;
  l.claim = std::move(std::get<InstanceClaim>(claimed));
  co_return std::nullopt;
}

namespace {

constexpr char kBusDidNotStart[] = "the session bus proxy did not start: {}";

// A graphical or web tool's session bus: its folder, which the plan binds,
// is made, opened and checked, and its proxy's start begun there at once on
// another of the pool's threads. Neither the plan nor the sandbox's start
// waits for the proxy; the tool waits at the gate until it is ready. Its
// start is the heaviest thing a launch does beside bubblewrap's: begun
// this early, it overlaps the plan rather than the sandbox's own start. The
// proxy ends with its owner, also when a later step fails (a proxy started
// for a launch that has ended is dropped with the channel).
Step start_bus_on_host(Launch& l) {
  auto folder = sandbox::dbus_proxy::prepare_for_session(l.session_id);
  if (!folder.ok()) return fail(K::Spawn, util::format(kBusDidNotStart, folder.error()));
  if (!folder.value()) return {};
  // The plan's own hold on the folder, whatever becomes of the proxy's.
  l.bus_folder_for_plan.reset(::fcntl(folder.value()->fd(), F_DUPFD_CLOEXEC, 0));
  if (!l.bus_folder_for_plan) return fail(K::Spawn, util::format(kBusDidNotStart, util::os_error_text(errno)));
  l.bus_folder_path = folder.value()->path();
  l.bus_started = async::begin_on_blocking_pool(
      [folder = std::move(*std::move(folder).value())]() mutable { return sandbox::dbus_proxy::start_in(std::move(folder)); });
  return {};
}

// The session bus proxy's start, once it has ended.
asio::awaitable<Step> bus_started(Launch& l) {
  if (!l.bus_started) co_return Step{};
  auto outcome = co_await l.bus_started->receive();
  l.bus_started.reset();
  if (!outcome) co_return fail(K::Spawn, util::format(kBusDidNotStart, "its start ended without an answer"));
  if (!outcome->ok()) co_return fail(K::Spawn, util::format(kBusDidNotStart, outcome->error()));
  l.dbus.emplace(std::move(*outcome).value());
  co_return Step{};
}

}  // namespace

// File-system work and a process's start: on the blocking pool.
asio::awaitable<Step> start_bus(Launch& l) {
  if (l.ui == profile::ToolUi::Cli) co_return Step{};
  // The plan binds the bus in the sandbox's runtime folder, which it makes
  // only when the host has one: without it the tool could never reach a
  // proxy, so none is started or waited for.
  if (!sandbox::real_host().exists(sandbox::bubblewrap::sandbox_runtime_dir(sandbox::real_host().uid()))) co_return Step{};
  auto start = [&l] { return std::optional(start_bus_on_host(l)); };
  auto started = co_await async::on_blocking_pool(start);
  co_return std::move(*started);
}

asio::awaitable<Step> find_tool(Launch& l) {
  // The executable, found as tool detection finds it. It is not run for its
  // version here: the launch needs only the path, and every run of a tool
  // outside its session's sandbox is one too many. (Named, not written
  // inside the co_await: g++ 12 destroys such a temporary twice.)
  auto find = [&l] { return discovery::find_tool_executable(l.profile); };
  auto found = co_await async::on_blocking_pool(find);
  if (!found) co_return fail(K::BinaryNotResolved, l.profile.id);
  l.binary = *found;
  if (is_snap_provided(l.binary))
    co_return fail(K::State,
                   util::format("{} resolved to {} which is installed via snap. snap-confine can't run nested inside "
                                "holvik's sandbox (kernel clips file capabilities in our user namespace). {}",
                                l.profile.id, util::lossy_utf8(l.binary.native()), snap_alternative_hint(l.profile.id)));
  co_return Step{};
}

namespace {
// How long the launch may walk the writable folders for git entries.
constexpr std::chrono::seconds kLaunchWalkLimit{2};
}  // namespace

asio::awaitable<void> beside_the_plan(const LaunchInputs& in, Launch& l) {
  // The workspace's baseline, taken before the tool starts (a commit it
  // makes at once still falls inside its diff).
  auto snapshot = [&in] { return workspace_diff::snapshot_baseline(in.workspace); };
  // The repository markers the workspace holds before the tool starts:
  // what the session reports later is what it added.
  auto markers = [&in] { return sandbox::git_controls::repository_markers(in.workspace, sandbox::real_host()); };
  // Every folder the tool may write (in Direct; a Mirror's changes stay in
  // the mirror, whose Apply holds git entries back), walked whole for the
  // lasting report: a walk cut short only makes the report lean on the
  // kernel's birth times.
  auto walk = [&in]() -> std::optional<sandbox::git_watch::Snapshot> {
    if (in.overlay_root) return std::nullopt;
    std::vector<fs::path> roots;
    std::vector<fs::path> folders{in.workspace};
    folders.insert(folders.end(), in.extra_folders.begin(), in.extra_folders.end());
    for (const auto& f : folders) {
      if (std::any_of(in.readonly_folders.begin(), in.readonly_folders.end(),
                      [&](const fs::path& r) { return util::same_path(r, f); }))
        continue;
      std::error_code ec;
      fs::path real = fs::canonical(f, ec);
      if (!ec && fs::is_directory(real, ec)) roots.push_back(real);
    }
    return sandbox::git_watch::take(roots, std::chrono::steady_clock::now() + kLaunchWalkLimit);
  };
  auto [baseline, git_markers, git_snapshot] =
      co_await (async::on_blocking_pool(snapshot) && async::on_blocking_pool(markers) && async::on_blocking_pool(walk));
  l.baseline = std::move(baseline);
  l.git_markers = std::move(git_markers);
  if (git_snapshot)
    l.git_record = GitWatchRecord{l.session_id, in.environment_id, in.workspace, l.profile.name, std::move(*git_snapshot)};
}

// The workspace memory is a durable write (fsync of file and folder) that
// on a busy disk takes longer than the plan, and launches side by side
// write it one after the other. It runs beside the plan and the sandbox's
// start; the tool waits at the gate for it, and its failure ends the
// sandbox before the tool ran. The work holds its own copies: a launch
// that ends early leaves it to finish alone.
void record_workspace(const LaunchContext& ctx, const LaunchInputs& in, Launch& l) {
  l.recorded = async::begin_on_blocking_pool([state = ctx.app_state, profile_id = l.profile.id, workspace = in.workspace] {
    auto touched = state->touch_workspace(profile_id, workspace);
    return touched.ok() ? Step{} : fail(K::State, state::error_text(touched.error()));
  });
}

asio::awaitable<Step> workspace_recorded(Launch& l) {
  if (!l.recorded) co_return Step{};
  auto outcome = co_await l.recorded->receive();
  l.recorded.reset();
  if (!outcome) co_return fail(K::State, "the workspace memory's write ended without an answer");
  co_return std::move(*outcome);
}

asio::awaitable<Step> failed_after_record(Launch& l, Step failed) {
  if (auto recorded = co_await workspace_recorded(l); !recorded.ok()) co_return recorded;
  co_return failed;
}

// Every requested key counts one vault read. A key that could not be read
// (a locked keyring whose prompt was dismissed, a failed service) is
// reported; so is a key the environment granted by name that has no item
// or no vault to come from. A key the profile merely asks for and the
// vault does not hold, with every key allowed, is the ordinary case.
asio::awaitable<void> gather_secrets(const LaunchContext& ctx, const LaunchInputs& in, Launch& l) {
  for (const auto& key : l.profile.launch.env.inject_from_vault) {
    const bool granted_by_name = in.vault_keys.has_value();
    if (granted_by_name && std::find(in.vault_keys->begin(), in.vault_keys->end(), key) == in.vault_keys->end())
      continue;
    l.vault_reads += 1;
    if (!ctx.vault->vault || !ctx.vault->vault->store) {
      if (granted_by_name) l.missing_vault_keys.push_back({key, "no Secret Service was reached at start-up"});
      continue;
    }
    auto value = co_await ctx.vault->vault->get(key);
    if (!value.ok())
      l.missing_vault_keys.push_back({key, vault::error_text(value.error())});
    else if (value.value())
      l.secret_env[key] = std::move(*value.value());
    else if (granted_by_name)
      l.missing_vault_keys.push_back({key, "the keyring holds no item for it"});
  }
  for (auto& [name, value] : generate_synthetic_secrets(l.profile.id)) l.secret_env[name] = std::move(value);
}

Step start_network(const LaunchContext& ctx, const LaunchInputs& in, Launch& l) {
  auto started = network::proxy::start_proxy(l.profile.network.expected_domains, in.blocked_hosts);
  if (!started.ok()) return fail(K::Proxy, started.error().text());
  l.proxy = std::move(started).value();
  // In the filtered network the host (and the proxy) is slirp4netns's gateway.
  l.proxy_host = l.filtered ? sandbox::filtered_net::kProxyHost : "127.0.0.1";
  l.tool_port = l.proxy->port;
  if (l.profile.id == "browser") {
    auto b = network::browser_bridge::start_browser_proxy_bridge(l.proxy->port, l.proxy->token);
    if (!b.ok()) return fail(K::BrowserBridge, b.error().text());
    l.bridge = std::move(b).value();
    l.tool_port = l.bridge->port;
  }
  util::runtime::spawn(forward_events(ctx.app, l.session_id, std::move(*l.proxy->events)));
  l.proxy->events.reset();
  return {};
}

namespace {

// Ends a sandbox whose tool waits at its gate: the sandbox's process
// (when reported), then its starter, which takes a sandbox not yet
// reported with it (bubblewrap's --die-with-parent, the helper's own
// ending).
void end_held_sandbox(SpawnedTool& started) {
  started.sandbox->request_stop();
  if (!started.child.reaped()) (void)started.child.kill_and_wait();
}

// Whether the proxy reported ready within the limit. Awaited, not waited
// for on a thread: a proxy that never answers must not hold one of the
// blocking pool's threads that other sessions need.
asio::awaitable<bool> bus_ready(const sandbox::dbus_proxy::DbusProxy& proxy, std::chrono::milliseconds limit) {
  util::UniqueFd signal = proxy.ready_signal();
  if (!signal) co_return false;
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor in(executor, signal.release());
  asio::steady_timer timer(executor, limit);
  char byte = 0;
  size_t got = 0;
  std::error_code error;
  auto read = [&]() -> asio::awaitable<void> {
    got = co_await in.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, error));
  };
  auto first = co_await (read() || timer.async_wait(asio::use_awaitable));
  co_return first.index() == 0 && !error && got == 1;
}

// One byte through the gate lets the tool start; the gate then closes. A
// sandbox that already ended (bubblewrap failed to set it up) has no one
// reading: that alone is no error here, the look at the tool's start that
// follows fails the launch with bubblewrap's own words. Writing there raises SIGPIPE, which would end the
// application: it is held back for this one write on this thread, and
// taken off the thread when it was raised.
Step release_gate(util::UniqueFd& gate) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t wrote;
  do wrote = ::write(gate.get(), "1", 1);
  while (wrote < 0 && errno == EINTR);
  const int error = wrote == 1 ? 0 : errno;
  if (error == EPIPE && !sigismember(&old, SIGPIPE)) {
    timespec zero{};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  gate.reset();
  if (error != 0 && error != EPIPE) return fail(K::Spawn, util::format("release the sandbox: {}", util::os_error_text(error)));
  return {};
}

// After the gate: the tool has started, or the sandbox ended before it
// did. bubblewrap sets the sandbox up before it waits at the gate, and a
// set-up that fails (a bind source it can no longer find, a tool it cannot
// run) ends it there: such a launch has failed, and says so with
// bubblewrap's words where it has them. A sandbox that has not said within
// the limit (a terminal slow to open) counts as started: its session's
// watch tells its end.
asio::awaitable<Step> tool_started(const Launch& l) {
  using Clock = std::chrono::steady_clock;
  using Start = SandboxProcess::ToolStart;
  constexpr auto kLimit = std::chrono::seconds(15);
  const SandboxProcess& sandbox = *l.started->sandbox;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto pause = [&](std::chrono::milliseconds ms) -> asio::awaitable<void> {
    timer.expires_after(ms);
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  };
  const auto deadline = Clock::now() + kLimit;
  std::chrono::milliseconds step{1};
  for (Start now = sandbox.tool_start(); now != Start::NeverStarted; now = sandbox.tool_start()) {
    if (now == Start::Running || now == Start::Ran || Clock::now() >= deadline) co_return Step{};
    co_await pause(step);
    step = std::min(step * 2, std::chrono::milliseconds(25));
  }
  std::string text = "the sandbox ended before its tool started";
  if (l.ui == profile::ToolUi::Cli) co_return fail(K::Spawn, text + " (bubblewrap's message was in the terminal)");
  // Its error output ends with bubblewrap.
  for (int i = 0; i < 100 && !sandbox.error_output_done(); ++i) co_await pause(std::chrono::milliseconds(10));
  std::vector<std::string> lines = sandbox.last_error_lines();
  constexpr size_t kShown = 3;
  if (lines.size() > kShown) lines.erase(lines.begin(), lines.end() - kShown);
  for (size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? ": " : " / ") + lines[i];
  co_return fail(K::Spawn, std::move(text));
}

Step plan_on_host(const LaunchInputs& in, Launch& l) {
  auto args = tool_arguments(in, l);
  if (!args.ok()) return util::Err{std::move(args).error()};
  sandbox::bubblewrap::BwrapSpec spec{l.profile};
  spec.workspace = in.workspace;
  spec.binary = l.binary;
  spec.args = std::move(args).value();
  spec.secret_env = l.secret_env;
  spec.proxy_host = l.proxy_host;
  spec.proxy_port = l.tool_port;
  spec.proxy_token = l.proxy->token;
  spec.extra_folders = in.extra_folders;
  spec.readonly_folders = in.readonly_folders;
  spec.framework_binds = in.framework_binds;
  spec.overlay_root = in.overlay_root;
  spec.overlay_slug = environment::overlay_slug_for;
  spec.environment_id = in.environment_id;
  if (l.bus_folder_for_plan)
    spec.dbus_proxy_folder = sandbox::bubblewrap::BusFolder{l.bus_folder_path, l.bus_folder_for_plan.get()};
  spec.unshare_net = in.network_isolation != environment::NetworkIsolation::shared;
  l.bwrap = sandbox::bubblewrap::build_argv_impl(spec);
  add_passed_through_variables(l.bwrap, [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  });
  // A limited session's synthetic /proc and /sys files.
  if (auto overlay = procfs_overlay(l.config_dir, l.session_id, in.resource_limits.cpu_percent, in.resource_limits.memory_mb))
    l.procfs.emplace(std::move(*overlay));
  if (l.procfs) add_procfs_binds(l.bwrap, *l.procfs);
  for (const auto& [name, value] : l.secret_env) l.secret_names.insert(name);
  l.preview = argv_preview(l.bwrap.argv, l.secret_names);
  l.skipped = l.bwrap.notes;
  l.bus_folder_for_plan.reset();  // the vector holds its own
  return {};
}

}  // namespace

namespace {

// The proxy's start, on the task's strand, as one of the steps that go side
// by side.
asio::awaitable<Step> network_beside(const LaunchContext& ctx, const LaunchInputs& in, Launch& l) {
  co_return start_network(ctx, in, l);
}

// The sandbox, in a terminal or not, inside its scope, its tool held at a
// gate until release_tool lets it through. Blocking: the bubblewrap probe,
// PATH lookups, the systemd-run probe.
Step start_on_host(const LaunchInputs& in, Launch& l, const std::optional<std::string>& terminal) {
  // A filtered launch starts the helper, which hands the sandbox the network
  // behind the proxy.
  const std::optional<uint16_t> filtered_port = l.filtered ? std::optional(l.tool_port) : std::nullopt;
  util::UniqueFd gate_read;
  {
    int gate[2];
    if (::pipe2(gate, O_CLOEXEC) != 0) return fail(K::Spawn, util::format("pipe: {}", util::os_error_text(errno)));
    gate_read.reset(gate[0]);
    l.gate.reset(gate[1]);
  }
  l.source_copies = copy_read_only_files(l.bwrap.sources, l.config_dir / "ephemeral" / "launch" / l.session_id.hyphenated());
  auto spawned = spawn_process(std::move(l.bwrap), l.ui, terminal, scope_for(in.resource_limits, l.session_id, l.scope_unit),
                               filtered_port, std::move(gate_read));
  if (!spawned.ok()) return util::Err{std::move(spawned).error()};
  l.started = std::move(spawned).value();
  return {};
}

struct PlannedAndStarted {
  Step planned, started;
  StepTimer::Clock::time_point planned_at;
};

}  // namespace

// The session bus and the tool's lookup go to the blocking pool first; the
// session's network proxy starts on the strand while they run. Each writes
// fields of its own.
// Failures are reported in the order the steps had when they ran one after
// the other: bus, network, tool.
asio::awaitable<Step> prepare(const LaunchContext& ctx, const LaunchInputs& in, Launch& l) {
  auto [bus, network, found] = co_await (start_bus(l) && find_tool(l) && network_beside(ctx, in, l));
  if (!bus.ok()) co_return bus;
  if (!network.ok()) co_return network;
  co_return found;
}

// Deciding the sandbox opens its bind sources, resolves links and makes the
// tool's folders; starting it probes and spawns. File-system work for the
// blocking pool, so that launches side by side do not queue behind each
// other on the run time's threads; both in one trip there.
asio::awaitable<Step> plan_and_start(const LaunchContext& ctx, const LaunchInputs& in, Launch& l, StepTimer& timer) {
  co_await gather_secrets(ctx, in, l);
  timer.done("secrets");
  const std::optional<std::string> terminal = ctx.app_state->settings().preferred_terminal;
  auto work = [&] {
    PlannedAndStarted out;
    out.planned = plan_on_host(in, l);
    out.planned_at = StepTimer::Clock::now();
    // Begun after the plan, whose lookups it would slow down, and done
    // while the sandbox starts.
    record_workspace(ctx, in, l);
    if (out.planned.ok()) out.started = start_on_host(in, l, terminal);
    return std::optional(std::move(out));
  };
  auto done = co_await async::on_blocking_pool(work);
  timer.done("plan", done->planned_at);
  if (!done->planned.ok()) co_return co_await failed_after_record(l, std::move(done->planned));
  timer.done("start");
  if (!done->started.ok()) co_return co_await failed_after_record(l, std::move(done->started));
  co_return Step{};
}

void end_held(Launch& l) {
  if (l.started) end_held_sandbox(*l.started);
  l.gate.reset();  // after the sandbox ended: a gate closed without its byte would let the tool start
  l.source_copies.remove();
}

asio::awaitable<Step> release_tool(Launch& l) {
  if (auto recorded = co_await workspace_recorded(l); !recorded.ok()) {
    end_held(l);
    co_return recorded;
  }
  if (auto bus = co_await bus_started(l); !bus.ok()) {
    end_held(l);
    co_return bus;
  }
  if (l.dbus && !co_await bus_ready(*l.dbus, sandbox::dbus_proxy::kReadyLimit)) {
    end_held(l);
    co_return fail(K::Spawn, util::format("the session bus proxy (xdg-dbus-proxy) was not ready within {} ms; the "
                                          "sandbox was ended before the tool started",
                                          sandbox::dbus_proxy::kReadyLimit.count()));
  }
  if (l.git_report && l.git_record) {
    // The moment everything of ours is in place and nothing of the tool's
    // has run: what changes after it is the session's.
    l.git_record->snapshot.started = sandbox::git_watch::now_stamp();
    auto begun = co_await async::on_blocking_pool([&] { return l.git_report->begin(*l.git_record); });
    if (!begun.ok())
      util::log::warn(util::log::kLib, "session {}: its git record could not be written ({}); git entries it creates are "
                                      "not reported",
                      l.session_id.hyphenated(), begun.error());
  }
  if (auto released = release_gate(l.gate); !released.ok()) {
    end_held(l);
    co_return util::Err{std::move(released).error()};
  }
  auto running = co_await tool_started(l);
  l.source_copies.remove();  // mounted by now (or never will be)
  if (!running.ok()) {
    end_held(l);
    co_return running;
  }
  if (l.bridge && l.started->child.pid() > 0) l.bridge->arm(static_cast<uint32_t>(l.started->child.pid()));
  if (l.procfs) start_procfs_refreshers(*l.procfs, l.scope_unit);
  co_return Step{};
}

// Counts the session, registers it and watches it; a web tool's page opens
// once its port is the sandbox's own.
LaunchResult register_session(const LaunchContext& ctx, const LaunchInputs& in, Launch& l) {
  std::optional<std::string> web_url;
  SharedWebHandOff web_hand_off = std::make_shared<util::Guarded<WebHandOff>>("session lock poisoned");
  const profile::Launch& launch = l.profile.launch;
  if (l.ui == profile::ToolUi::Web && launch.web_url_template && launch.web_port) {
    std::string token;
    if (auto it = l.secret_env.find("JUPYTER_TOKEN"); it != l.secret_env.end()) token = it->second;
    std::string url = sandbox::replace_all(*launch.web_url_template, "{port}", std::to_string(*launch.web_port));
    url = sandbox::replace_all(url, "{token}", token);
    web_url = page_label(url);
    {
      auto web = web_hand_off->lock();
      web->url = std::move(url);
      web->port = *launch.web_port;
      web->session_id = l.session_id;
      web->sandbox = l.started->sandbox;
    }
    util::runtime::spawn(open_web_when_ready(ctx.app, web_hand_off));
  }

  ctx.audit->record(l.session_id, std::exchange(l.vault_reads, 0));
  auto [stop_tx, stop_rx] = make_stop_signal();
  SessionInfo info;
  info.id = l.session_id;
  info.profile_id = l.profile.id;
  info.profile_name = l.profile.name;
  info.workspace = in.workspace;
  info.binary = l.binary;
  info.proxy_port = l.tool_port;
  info.started_at_ms = now_ms();
  info.argv_preview = std::move(l.preview);
  info.skipped_paths = std::move(l.skipped);
  info.baseline_ref = std::move(l.baseline);
  info.environment_id = in.environment_id;
  info.launched_write_mode = in.overlay_root ? environment::WriteMode::overlay : environment::WriteMode::direct;
  for (const auto& name : l.secret_names) info.injected_vault_keys.push_back(name);
  info.missing_vault_keys = std::move(l.missing_vault_keys);
  info.web_url = web_url;
  info.scope_unit = l.scope_unit;
  info.effective_device_ids = in.effective_device_ids;
  info.git_markers_at_launch = std::move(l.git_markers);
  auto session = std::make_unique<LaunchSession>(std::move(info));
  *session->bridge.lock() = std::move(l.bridge);
  *session->proxy.lock() = std::move(l.proxy);
  if (l.procfs) session->procfs.lock()->emplace(std::move(*l.procfs));
  if (l.dbus) session->dbus_proxy.lock()->emplace(std::move(*l.dbus));
  *session->stop_tx.lock() = std::move(stop_tx);
  session->web = std::move(web_hand_off);
  session->workspace = std::move(l.workspace_watch);
  LaunchSessionView view = ctx.registry->add(std::move(session), std::move(l.claim));
  util::runtime::spawn(watch_session(ctx.app, l.session_id, std::move(*l.started), std::move(stop_rx)));
  LaunchResult result;
  result.session = std::move(view);
  return result;
}

}  // namespace holvik::launcher::steps
