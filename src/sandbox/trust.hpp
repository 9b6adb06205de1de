#pragma once
// The trust check run before every launch. Built-in profiles are accepted;
// tiers this version cannot verify are refused; a user-authored profile has
// every read and write entry resolved and classified, and the launch is
// refused when one of them points at a credential store, a whole home or
// system folder, the entire file system, a place the host runs or trusts
// (login files, autostart, executables on PATH, toolchains: Config) or a
// host-only system place or session socket (/proc, /sys, /run, /var/lib,
// /tmp/tmux-UID, our own /tmp/holvik-UID: BroadSystem). A write entry in
// the home outside the workspace that passes is bound from the
// environment's own copy of that folder, never the host's: the host trusts
// more of its home than any table can list. A write entry whose links lead
// into the home from outside it is refused (Config).
//
// An entry is judged in three forms: as resolved, with "." and ".."
// components taken back, and with every symbolic link resolved on the host.
// Any sensitive form refuses it, so neither "{workspace}/../.ssh", "/etc/"
// nor a link in the workspace that points at ~/.ssh gets through. The
// sandbox builder binds exactly the forms judged here.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "profile/profile.hpp"
#include "sandbox/severity.hpp"
#include "util/result.hpp"

namespace holvik::sandbox::trust {

using severity::Severity;
namespace fs = std::filesystem;

// Answers the path with every symbolic link resolved, or nothing when it
// does not exist. The real one asks the file system.
using PathResolver = std::function<std::optional<fs::path>(const fs::path&)>;
PathResolver host_resolver();

struct TrustRefusal {
  std::string message;
  std::vector<std::pair<fs::path, Severity>> offending;
};

// The home locations whose content the host runs, loads or trusts (login
// files, autostart, executables on PATH, toolchain folders, git, editor and
// notebook configuration), joined to `home`.
std::vector<fs::path> host_run_locations(const std::optional<fs::path>& home);
// p equals or lies under one of them, for any of `homes`.
bool runs_on_host(const fs::path& p, const std::vector<fs::path>& homes);
// p lies strictly below a home (any of `homes`) and outside every form of
// the workspace in `workspaces`: a write entry there is bound from the
// environment's own copy of the folder.
bool home_copy(const fs::path& p, const std::vector<fs::path>& homes, const std::vector<fs::path>& workspaces);
// p lies in a home, outside every form of the workspace: the host's own
// folder there is never bound writable for a user-written profile.
bool home_write_refused(const fs::path& p, const std::vector<fs::path>& homes,
                        const std::vector<fs::path>& workspaces);
// p is a host-only system place (/proc, /sys, /dev, /run, /var/lib) or a
// session socket in /tmp (tmux, X11, agents).
bool host_ipc_or_system(const fs::path& p);

// The home-relative and absolute credential locations of the table, in
// table order (home-relative rows joined to `home`; none without it).
std::vector<fs::path> credential_locations(const std::optional<fs::path>& home);

// The first matching rule's severity for one path, or nothing when the path
// is allowed. `homes` are the home directory as given and, when different,
// with its links resolved.
std::optional<Severity> classify(const fs::path& p, const std::vector<fs::path>& homes);

util::Result<void, TrustRefusal> check_launch_trust(const profile::Profile& profile,
                                                    const std::optional<fs::path>& home, const fs::path& workspace,
                                                    const std::optional<fs::path>& config_dir,
                                                    const PathResolver& resolve);
util::Result<void, TrustRefusal> check_launch_trust(const profile::Profile& profile,
                                                    const std::optional<fs::path>& home, const fs::path& workspace,
                                                    const std::optional<fs::path>& config_dir);

}  // namespace holvik::sandbox::trust
