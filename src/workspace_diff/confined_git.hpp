#pragma once
// git on a workspace a sandboxed tool can write. Whatever sits in the
// workspace is the tool's: `.git/config` (core.fsmonitor, diff.external,
// core.pager, hooks), `.gitattributes` with filter and textconv drivers,
// a `.git` that is a link or a file pointing elsewhere. git on the host would
// run the planted commands as the user, with the user's files and network,
// and no set of flags disables filter drivers whose names are unknown.
//
// So git never runs on the host here. It runs in a minimal sandbox: the
// system read-only, the workspace read-only (the very directory opened
// here, bound by descriptor), no network, an empty home, no system or
// global configuration, the usual system-call filter, no capabilities,
// a session of its own. Whatever a planted driver does, it does there,
// and it can change nothing that outlives the run. The flags that switch
// the known hooks off are given too, so most planted commands never start.
// Every run has a time limit and an output cap; standard error is dropped.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace holvik::workspace_diff {

struct GitLimits {
  std::chrono::milliseconds time_limit;
  size_t output_cap;
};

// Runs `git <args>` on the directory `workspace_fd` is open on (O_PATH is
// enough), seen by git as its working directory. Its standard output when
// it exits with 0 within the limits, else why not.
util::Result<std::string> run_confined_git(int workspace_fd, const std::vector<std::string>& args, GitLimits limits);

}  // namespace holvik::workspace_diff
