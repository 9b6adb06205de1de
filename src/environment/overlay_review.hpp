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
//   instead of merging into it. It is removed from the folder first; so is
//   a directory of the folder where the mirror holds a file or a link
//   (rsync would refuse to replace it, and apply could never succeed).
// - a renamed directory or a metadata-only copy (overlay features that
//   bubblewrap's overlays do not turn on) cannot be reproduced by a copy:
//   apply refuses them before it touches anything.
// The user's folder itself is opened once without following a link and,
// when the launch recorded which object it mounted, must still be that
// object: a folder swapped for a link (to ~/.ssh, to "..") or for another
// folder after the session gets nothing.
// The deletions walk the user's folder one component at a time without
// following a symbolic link or crossing into another mount, and rsync gets
// its paths after "--" (a folder named "--delete" is a path, not an option)
// as their raw bytes.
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

// What a copy of upper cannot carry: paths relative to the folder (raw
// bytes), parents before what lies below them.
struct OverlayPlan {
  std::vector<std::string> deletions;  // whiteouts and opaque directories
  std::vector<std::string> non_directories;  // deleted where the folder has a directory
};
util::Result<OverlayPlan> plan_overlay_apply(const std::filesystem::path& upper);

inline constexpr std::chrono::minutes kRsyncTimeLimit{60};

// The folder, opened without following a symbolic link anywhere on its
// path, and (when `expected` is given) the very object the mirror was
// mounted on. Otherwise an error that names the folder and what changed.
util::Result<util::UniqueFd> open_mirrored_folder(const std::filesystem::path& folder,
                                                  const std::optional<sandbox::FolderIdentity>& expected);

// Applies upper onto folder, through the descriptor open_mirrored_folder
// gives: the plan's deletions relative to it, then
// `rsync -a --no-D -- <upper>/ /proc/self/fd/N/` with the folder on N.
// Failures: that function's, "rsync spawn: {}", "rsync exited {} for {} → {}",
// or what stopped a deletion or the plan; a folder that changed is not
// touched at all.
util::Status apply_overlay_folder(const std::filesystem::path& upper, const std::filesystem::path& folder,
                                  const std::filesystem::path& rsync,
                                  const std::optional<sandbox::FolderIdentity>& expected = std::nullopt);

// Removes upper and work with everything in them (work/work of mode 000
// included) and creates both again, empty. Errors are ignored.
void reset_overlay_dirs(const std::filesystem::path& upper, const std::filesystem::path& work);

}  // namespace holvik::environment
