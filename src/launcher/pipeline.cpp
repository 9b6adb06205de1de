#include "launcher/pipeline.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <set>

#include "frameworks/catalog.hpp"
#include "launcher/launch_steps.hpp"
#include "launcher/step_timing.hpp"
#include "sandbox/nested_namespaces.hpp"
#include "util/format.hpp"
#include "util/text.hpp"

namespace holvik::launcher {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using K = LauncherError::Kind;

namespace {

util::Err<LauncherError> fail(K kind, std::string detail) { return util::Err{LauncherError{kind, std::move(detail), {}}}; }

}  // namespace

asio::awaitable<LaunchOutcome> launch_inner(LaunchContext ctx, LaunchInputs in) {
  StepTimer timer;
  steps::Launch l;
  // The vault reads of a launch that ends before its session is registered
  // (a failure, or the launch dropped) still count, in the global set.
  struct UnregisteredReads {
    const LaunchContext& ctx;
    steps::Launch& l;
    ~UnregisteredReads() {
      if (l.vault_reads > 0 && ctx.audit) ctx.audit->record_global(l.vault_reads);
    }
  } unregistered_reads{ctx, l};
  if (auto resolved = steps::resolve(ctx, in, l); !resolved.ok()) co_return util::Err{std::move(resolved).error()};
  timer.done("resolve");
  if (auto existing = co_await steps::claim(ctx, in, l)) {
    LaunchResult dup;
    dup.status = LaunchResult::Status::Duplicate;
    dup.existing_id = *existing;
    co_return dup;
  }
  timer.done("claim");
  if (auto prepared = co_await steps::prepare(ctx, in, l); !prepared.ok()) co_return util::Err{std::move(prepared).error()};
  timer.done("prepare");
  // What only the tool's release needs goes beside the plan and the
  // sandbox's start: in a repository the baseline runs a confined git, a
  // sandbox start of its own. The task's steps take turns on its strand:
  // the plan's lane goes first, as it decides when the sandbox starts, and
  // hands its work to the blocking pool at once.
  auto started = co_await (steps::plan_and_start(ctx, in, l, timer) && steps::beside_the_plan(in, l));
  timer.done("beside");
  if (!started.ok()) co_return util::Err{std::move(started).error()};
  l.git_report = ctx.app.try_state<GitReport>();
  if (auto released = co_await steps::release_tool(l); !released.ok()) co_return util::Err{std::move(released).error()};
  timer.done("release");
  // The workspace is looked at once here, off the lists' way; its watch
  // then keeps the answer current.
  l.workspace_watch = co_await WorkspaceWatch::start(in.workspace, l.git_markers);
  timer.done("workspace");
  LaunchResult result = steps::register_session(ctx, in, l);
  timer.done("register");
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
