#pragma once
// Review of what a tool wrote into an environment's mirror (the overlay's
// upper directory of each folder), and carrying it over onto the user's
// folder or throwing it away.
//
// The upper directory is written by the sandboxed tool, so it is hostile:
// it is walked relative to open directory handles, no symbolic link in it is
// followed, and nothing in it decides a path outside the folder it belongs
// to. What an overlay records there is not all plain files:
// - a deletion is a whiteout, a character device 0:0. rsync run as root
//   copies it over the user's real file (the content is lost and rsync
//   reports success); as an unprivileged user it skips it and the deletion
//   never arrives. Whiteouts are applied here as deletions, and rsync is
//   told never to copy a device or special file (--no-D).
// - a directory the tool removed and made again is opaque (an
//   "overlay.opaque" attribute of "y"): it replaces the folder's directory
//   instead of merging into it, so what the folder holds there and the
//   mirror does not is deleted; an entry whose kind changed (a directory
//   where the folder has a file or a link, or the reverse) replaces the
//   folder's entry.
// - a renamed directory or a metadata-only copy (overlay features that
//   our overlays do not turn on) cannot be reproduced by a copy.
//
// Git's control files are never carried over. The user's own git runs what
// they name (`core.fsmonitor`, hooks, aliases), so a tool that could get a
// config, a hook or a whole new repository applied would run code on the
// host at the next `git status`. These entries are held back: kept in the
// mirror, listed apart, dropped by Discard:
// - any entry named `.git` that is not the folder's existing git folder
//   (a new git folder, a `.git` file with its `gitdir:` pointer, a link, a
//   git folder deleted or made anew);
// - any `commondir` (git would read another folder's config);
// - in a git folder (the folder's existing `.git`, or a folder holding
//   `HEAD` beside `objects` or `refs`, as a bare repository does):
//   `config`, `config.worktree`, `hooks/`, `info/`;
// - below `.git/modules/` and `.git/worktrees/`: everything except the
//   objects, refs, logs, index and HEAD files of a submodule's or worktree's
//   git folder that already exists in the user's folder.
// Whether a git folder already exists is decided on the user's folder as an
// opened object, never by a name the tool could swap.
//
// Applying is all or nothing as far as the file system allows: the mirror
// is checked first for what a copy cannot carry (special files, paths
// longer than the system's limit, trees deeper than the walk goes) and
// nothing is written when anything is found. Then the copy, then the
// deletions, then the entries whose kind changed; a failure after the first
// write says exactly what was applied.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/mirror_record.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace holvik::environment {

// The number of entries below dir that are not directories, at any depth
// (links not followed; a whiteout counts, it is a pending deletion).
// Unreadable parts count 0; it never fails. Gives up below 256 levels.
uint64_t count_files_recursive(const std::filesystem::path& dir);

// An entry of the mirror, relative to the folder (raw bytes), and why it
// is held back or cannot be applied (our own words).
struct MirrorEntry {
  std::string rel;
  std::string why;
};

// What walking a mirror finds, told as it is found, parents before what
// lies below them. `more` answers false to end the walk early.
class MirrorSink {
 public:
  virtual ~MirrorSink() = default;
  // A directory or non-directory to copy; `later` when it lies in (or is)
  // an entry whose kind changed, copied after the folder's entry is deleted.
  virtual void copy(const std::string& rel, bool directory, bool later) = 0;
  // The folder's entry whose kind the mirror changed: deleted before `later` copies.
  virtual void replaced(const std::string& rel) = 0;
  virtual void deletion(const std::string& rel) = 0;        // a whiteout the folder has an entry for
  virtual void opaque(const std::string& rel, bool in_folder) = 0;  // made anew; `in_folder` when the folder has it
  virtual void held_back(MirrorEntry entry) = 0;
  virtual void unappliable(MirrorEntry entry) = 0;
  virtual bool more() { return true; }
};

// Walks upper, judging each entry against the folder behind folder_fd (an
// opened directory; -1 when it could not be opened: every `.git` then
// counts as new). False when the sink ended the walk.
bool walk_mirror(const std::filesystem::path& upper, int folder_fd, MirrorSink& sink);

// The whole plan of one folder's apply.
struct OverlayPlan {
  std::vector<std::string> copies;         // first copy, parents first
  std::vector<std::string> later_copies;   // after the replaced entries are deleted
  std::vector<std::string> replaced;
  std::vector<std::string> deletions;
  std::vector<std::string> opaque;         // those the folder has: trimmed to the mirror
  std::vector<MirrorEntry> held_back;
  std::vector<MirrorEntry> unappliable;
};
util::Result<OverlayPlan> plan_overlay_apply(const std::filesystem::path& upper, int folder_fd = -1);

inline constexpr std::chrono::minutes kRsyncTimeLimit{60};

// The folder, opened without following a symbolic link anywhere on its
// path, and (when `expected` is given) the very object the mirror was
// mounted on. Otherwise an error that names the folder and what changed.
util::Result<util::UniqueFd> open_mirrored_folder(const std::filesystem::path& folder,
                                                  const std::optional<sandbox::FolderIdentity>& expected);

// The refusal when a plan holds entries a copy cannot carry; none when it
// holds none. Names are shown escaped, one per line.
std::optional<std::string> unappliable_refusal(const std::filesystem::path& folder, const OverlayPlan& plan);

// Applies a plan onto the folder behind folder_fd: `rsync -a --no-D
// --files-from` of the copies into /proc/self/fd/N/, then the deletions
// relative to the folder, then the entries whose kind changed. Failures:
// "rsync spawn: {}", or text that names the folder, what was applied and
// what was not (a folder that changed is not touched at all).
util::Status apply_overlay_plan(const std::filesystem::path& upper, const std::filesystem::path& folder,
                                int folder_fd, const OverlayPlan& plan, const std::filesystem::path& rsync);

// Plans and applies one folder: open_mirrored_folder, plan_overlay_apply,
// unappliable_refusal, apply_overlay_plan. The plan is answered for the
// mirror's pruning.
util::Result<OverlayPlan> apply_overlay_folder(const std::filesystem::path& upper, const std::filesystem::path& folder,
                                               const std::filesystem::path& rsync,
                                               const std::optional<sandbox::FolderIdentity>& expected = std::nullopt);

// Removes upper and work with everything in them (work/work of mode 000
// included) and creates both again, empty. Errors are ignored.
void reset_overlay_dirs(const std::filesystem::path& upper, const std::filesystem::path& work);

// After an apply: empties upper except the held-back entries (and the
// directories holding them, which stop being opaque: what they replaced
// has been applied), and resets work.
void keep_only_held_back(const std::filesystem::path& upper, const std::filesystem::path& work,
                         const std::vector<MirrorEntry>& held_back);

}  // namespace holvik::environment
