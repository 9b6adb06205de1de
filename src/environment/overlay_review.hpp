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
//   instead of merging into it. It is removed from the folder first.
// - a renamed directory or a metadata-only copy (overlay features that
//   bubblewrap's overlays do not turn on) cannot be reproduced by a copy:
//   apply refuses them before it touches anything.
// The deletions walk the user's folder one component at a time without
// following a symbolic link or crossing into another mount, and rsync gets
// its paths after "--" (a folder named "--delete" is a path, not an option)
// as their raw bytes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace holvik::environment {

// The number of entries below dir that are not directories, at any depth
// (links not followed; a whiteout counts, it is a pending deletion).
// Unreadable parts count 0; it never fails. Gives up below 256 levels.
uint64_t count_files_recursive(const std::filesystem::path& dir);

// What a copy of upper cannot carry: paths relative to the folder (raw
// bytes), parents before what lies below them.
struct OverlayPlan {
  std::vector<std::string> deletions;  // whiteouts and opaque directories
};
util::Result<OverlayPlan> plan_overlay_apply(const std::filesystem::path& upper);

inline constexpr std::chrono::minutes kRsyncTimeLimit{60};

// Applies upper onto folder: the plan's deletions, then
// `rsync -a --no-D -- <upper>/ <folder>`. Failures: "rsync spawn: {}",
// "rsync exited {} for {} → {}", or what stopped a deletion or the plan.
util::Status apply_overlay_folder(const std::filesystem::path& upper, const std::filesystem::path& folder,
                                  const std::filesystem::path& rsync);

// Removes upper and work with everything in them (work/work of mode 000
// included) and creates both again, empty. Errors are ignored.
void reset_overlay_dirs(const std::filesystem::path& upper, const std::filesystem::path& work);

}  // namespace holvik::environment
