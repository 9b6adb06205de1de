#pragma once
// Git's control files inside the folders a sandbox may write.
//
// The user's own git on the host runs what a repository's control files
// name: `core.fsmonitor`, `core.hooksPath`, filters, `diff.external` and
// aliases in its config, the scripts in its hooks folder, the attributes in
// its info folder. A tool that can write them makes the user's next
// `git status` run its commands, and git never lists `.git/` in a diff. So
// in every writable folder the sandbox gets:
//   - each git folder (`.git`, a submodule's folder under `.git/modules`, a
//     worktree's folder under `.git/worktrees`) is bound at its own place,
//     read-write: a mount point can be neither renamed nor removed, so the
//     tool cannot set it aside and put a copy with a planted config there;
//   - inside it, `config`, `config.worktree`, `commondir` (which would move
//     git to another folder's config), `hooks/` and `info/` are read-only,
//     `hooks/` and `info/` made first when missing;
//   - a `.git` file (a worktree's or a submodule's pointer) is read-only
//     itself, and the git folder it names gets the same treatment when it
//     lies in a writable folder of the sandbox;
//   - a git folder whose control files cannot be bound on their own (one of
//     them is a link, say) is bound read-only as a whole.
// Commits, branches, fetches, stashes and rebases write objects, refs, the
// index and logs, which stay writable.
//
// Two things cannot be prevented this way and are reported by the session
// instead (created_since): a `.git` the tool creates during the session (it
// did not exist to be bound), and a `commondir` file it adds to a `.git`
// folder (git reads the config of the folder it names; the file did not
// exist to be bound, and git needs the folder writable).
#include <filesystem>
#include <string>
#include <vector>

#include "sandbox/host.hpp"

namespace holvik::sandbox::git_controls {

namespace fs = std::filesystem;

// A folder bound writable: the host object (links resolved) and its mount
// point in the sandbox.
struct WritableRoot {
  fs::path src, dest;
};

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
ControlPlan plan_git_controls(const std::vector<WritableRoot>& roots, Host& host);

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
