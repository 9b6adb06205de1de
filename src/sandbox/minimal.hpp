#pragma once
// The minimal sandbox a found tool's executable runs in to tell its
// version. The executable is whatever file sits under the tool's name, and a
// sandboxed tool can write many of those places (~/.local/bin, a version
// manager's folder): run on the host it would run with the application's
// whole environment (API keys) and the user's files. Here it gets the
// system read-only, its own folders read-only, an empty home, /tmp of its
// own, no network, no capabilities, no nested namespaces, a session of its
// own (no terminal to type into), a clean environment with only PATH, HOME,
// LANG and TERM, and bubblewrap itself started with no more than PATH.
//
// Its folders are bound by name: this run has no network and hands back
// only version text, so a folder swapped for a link in between shows the
// executable something it cannot send anywhere.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace holvik::sandbox {

struct MinimalRun {
  std::vector<std::string> argv;  // bubblewrap first
  std::vector<std::string> env;   // for bubblewrap itself, "NAME=value"
};

// The command line that runs `executable` with `args` in the minimal
// sandbox, using the bubblewrap at `bwrap`. `home`: the path the empty home
// is mounted at (the user's, so that tools looking for it find an empty
// one), or nothing for "/home/sandbox". `options`: further bubblewrap
// options, placed after the sandbox's own (a bind of what the run works
// on, more variables, a seccomp filter).
MinimalRun minimal_sandbox_run(const std::filesystem::path& bwrap, const std::filesystem::path& executable,
                               const std::vector<std::string>& args, const std::optional<std::filesystem::path>& home,
                               const std::vector<std::string>& options = {});

// The bubblewrap found on this process's PATH, or nothing.
std::optional<std::filesystem::path> find_bwrap();

}  // namespace holvik::sandbox
