#pragma once
// Git's control files inside the folders a sandbox may write.
//
// The user's own git on the host runs what a repository's control files
// name: `core.fsmonitor`, `core.hooksPath`, filters, `diff.external` and
// aliases in its config, the scripts in its hooks folder, the attributes in
// its info folder. A tool that can write them makes the user's next
// `git status` run its commands, and git never lists `.git/` in a diff. So
// in every writable folder the sandbox gets (Direct and Mirror alike):
//   - each git folder (`.git`, a submodule's folder under `.git/modules`, a
//     worktree's folder under `.git/worktrees`) is bound at its own place,
//     read-write: a mount point can be neither renamed nor removed, so the
//     tool cannot set it aside and put a copy with a planted config there
//     (in a Mirror folder every bind is of the merged object, never of the
//     host's: the tool still writes only its copy);
//   - inside it, `config`, `config.worktree`, `commondir` (which would move
//     git to another folder's config), `hooks/`, `info/` and `modules/` are
//     read-only. Missing ones are made first: empty folders, an empty
//     `config.worktree`, and a `commondir` holding "." (git then reads the
//     folder's own config, as without one; an empty `commondir` would stop
//     git altogether). In a Mirror folder the host is left alone and
//     placeholders of our own are bound there instead;
//   - a read-only `modules/` means no new repository appears there that the
//     host's git would enter through a gitlink; the submodules already there
//     keep their own writable git folders. git 2.39 rewrites
//     `core.worktree` in a submodule's config on every `git submodule
//     update` when the key is set, and a read-only config refuses that; a
//     submodule's git folder is found through its `.git` file without the
//     key, so the key is taken out of the host's file before the launch;
//   - the files a protected config includes (`include.path`, `includeIf`)
//     that lie in a writable folder are read-only like the config;
//   - a `.git` file (a worktree's or a submodule's pointer) is read-only
//     itself, and the git folder it names gets the same treatment when it
//     lies in a writable folder of the sandbox;
//   - a git folder whose control files cannot be bound on their own (one of
//     them is a link, say) is bound read-only as a whole.
// Commits, branches, fetches, stashes and rebases write objects, refs, the
// index and logs, which stay writable.
//
// What a bind cannot prevent (a `.git` the tool makes in a new folder, a
// `.git` file pointing elsewhere, a repository set aside and replaced by a
// new one, an included file that did not exist) the session reports when
// it ends (git_watch).
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "sandbox/host.hpp"

namespace holvik::sandbox::git_controls {

namespace fs = std::filesystem;

// A folder bound writable: the host object (links resolved) and its mount
// point in the sandbox.
struct WritableRoot {
  fs::path src, dest;
  // A Mirror folder: nothing is made in the host folder (the caller binds
  // the merged objects at these places, not the host's).
  bool mirrored = false;
};

// What is bound where a Mirror folder lacks a control file: made by the
// caller in a folder of its own, when first needed. Empty paths when it
// could not make them.
struct Placeholders {
  fs::path empty_dir, empty_file, commondir;
};
using PlaceholderMaker = std::function<Placeholders()>;

// The text of a made `commondir`: the git folder itself.
inline constexpr char kOwnCommondir[] = ".\n";

// One bind to add after the writable folders, in this order.
struct ControlBind {
  fs::path src, dest;
  bool writable = false;  // a git folder bound at its own place
};

struct ControlPlan {
  std::vector<ControlBind> binds;
  std::vector<std::string> notes;
};

// How deep below a folder `.git` entries are looked for, and how many
// folders are listed at most while looking.
inline constexpr int kSearchDepth = 3;
inline constexpr size_t kSearchedFolders = 256;
// Repositories whose control files are bound one by one; beyond this a
// repository's git folder is bound read-only as a whole.
inline constexpr size_t kProtectedRepositories = 32;

// The binds that keep git's control files read-only in these folders. May
// make missing `hooks/` and `info/` folders (and an empty `config`) on the
// host.
ControlPlan plan_git_controls(const std::vector<WritableRoot>& roots, Host& host, PlaceholderMaker placeholders = {});

// The text of a config without its `core.worktree` lines, or nothing when
// it has none.
std::optional<std::string> without_core_worktree(std::string_view config_text);

// The `.git` entries (folders, files or links) at or below `root`, within
// the search limits, without following links to folders; host paths.
std::vector<fs::path> find_git_entries(const fs::path& root, const Host& host);

// The `.git` entries under `root` and the `commondir` files of the `.git`
// folders among them: what the host's git would follow to a config.
std::vector<fs::path> repository_markers(const fs::path& root, const Host& host);

// The markers found under `root` now that were not in `at_launch` (a
// repository_markers() list).
std::vector<fs::path> created_since(const fs::path& root, const std::vector<fs::path>& at_launch, const Host& host);

}  // namespace holvik::sandbox::git_controls
