#include "workspace_diff/confined_git.hpp"

#include "process/find.hpp"
#include "process/run.hpp"
#include "sandbox/minimal.hpp"
#include "sandbox/seccomp.hpp"
#include "util/format.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace holvik::workspace_diff {
namespace {

// Where the workspace is mounted inside; git is asked for paths relative
// to it, so the host path never matters.
constexpr char kMount[] = "/workspace";
constexpr int kWorkspaceFd = 10;

// Configuration from nowhere but the repository (itself read-only), no
// lock files, no prompts, no fetching of missing objects, no replacement
// objects rewriting what the diff shows.
constexpr const char* kVariables[][2] = {
    {"GIT_CONFIG_NOSYSTEM", "1"},   {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_ATTR_NOSYSTEM", "1"},
    {"GIT_OPTIONAL_LOCKS", "0"},    {"GIT_TERMINAL_PROMPT", "0"},       {"GIT_NO_LAZY_FETCH", "1"},
    {"GIT_NO_REPLACE_OBJECTS", "1"}, {"GIT_PAGER", "cat"},
};

// The hooks a repository's configuration may name that flags can switch off.
// (External diffs and textconv drivers are switched off by the diff's own
// flags.)
constexpr const char* kSettings[] = {"core.fsmonitor=false", "core.hooksPath=/dev/null", "core.pager=cat",
                                     "protocol.allow=never"};

}  // namespace

util::Result<std::string> run_confined_git(int workspace_fd, const std::vector<std::string>& args, GitLimits limits) {
  auto bwrap = sandbox::find_bwrap();
  if (!bwrap) return util::err("bubblewrap not found on PATH: git is never run outside a sandbox");
  auto git = process::find_on_path("git", util::env_or_empty("PATH"));
  if (!git) return util::err("git not found on PATH");
  auto filter = sandbox::seccomp::system_call_filter();
  if (!filter.ok()) return util::Err{std::move(filter).error()};

  std::vector<std::string> options = {"--seccomp", std::to_string(sandbox::seccomp::kFilterFd), "--ro-bind-fd",
                                      std::to_string(kWorkspaceFd), kMount};
  for (const auto& [name, value] : kVariables) options.insert(options.end(), {"--setenv", name, value});
  std::vector<std::string> git_args;
  for (const char* setting : kSettings) git_args.insert(git_args.end(), {"-c", setting});
  git_args.insert(git_args.end(), {"-C", kMount});
  git_args.insert(git_args.end(), args.begin(), args.end());

  auto sandboxed = sandbox::minimal_sandbox_run(*bwrap, *git, git_args, std::nullopt, options);
  auto run = process::run(sandboxed.argv, sandboxed.env,
                          {.time_limit = limits.time_limit,
                           .output_cap = limits.output_cap,
                           .out = process::Output::Capture,
                           .err = process::Output::Null,
                           .fds = {{sandbox::seccomp::kFilterFd, filter.value().get()}, {kWorkspaceFd, workspace_fd}}});
  if (!run.started()) return util::err(util::format("start bubblewrap: {}", util::os_error_text(run.spawn_error)));
  if (run.timed_out) return util::err(util::format("git took longer than {} ms", limits.time_limit.count()));
  if (run.too_large) return util::err(util::format("git wrote more than {} bytes", limits.output_cap));
  if (!run.exit || !run.exit->success())
    return util::err(util::format("git failed (exit {}, signal {})", run.exit ? run.exit->code : -1,
                                  run.exit ? run.exit->signal : 0));
  return std::move(run.out);
}

}  // namespace holvik::workspace_diff
