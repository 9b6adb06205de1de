#pragma once
// The user and mount namespace (and, for the filtered network, the network
// namespace) that bubblewrap runs in when the launcher has to prepare
// something for it that bubblewrap cannot: the filtered network's interface
// and firewall, and the Mirror's overlays.
//
// A Mirror folder is an overlay the kernel mounts in that namespace
// (unprivileged overlays need Linux 5.11 and "userxattr"); bubblewrap then
// binds the merged directory by descriptor at the folder's place. What is
// mounted is what was checked:
//   - the launcher opens each layer (the folder, the mirror's upper and work
//     directories) without following links and hands the descriptors on;
//   - a mount can only take layers of its own namespace, so in the new
//     namespace each layer is opened again by its path, again without
//     following a link anywhere, and must be the very object handed on
//     (device and inode): a folder swapped for another one, or for a link,
//     in between fails the launch instead of mounting it;
//   - the overlay gets these fresh descriptors as "/proc/self/fd/N" layers,
//     and is attached on top of the folder inside the namespace only; the
//     handed-on descriptors are closed before bubblewrap starts.
// All of it runs in the forked child right before it executes bubblewrap,
// from texts prepared beforehand: system calls only.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace holvik::sandbox::nested {

// One Mirror folder: the descriptor numbers the child finds its layers on,
// the number bubblewrap expects the merged directory on, and the layers'
// paths (links resolved, so that opening them follows none).
struct MirrorLayers {
  int lower = -1, upper = -1, work = -1, merged = -1;
  std::string lower_path, upper_path, work_path;
  // Objects inside the merged directory bubblewrap binds on their own (git's
  // control files, read-only): the path under the merged directory and the
  // number the opened object is handed to bubblewrap on.
  std::vector<std::pair<std::string, int>> controls;
  bool operator==(const MirrorLayers&) const = default;
};

// The error number a child reports when a layer is no longer the object
// that was handed on.
inline constexpr int kLayerReplaced = 116;  // ESTALE
// ... and when an object to bind inside a merged directory is missing or
// reached through a link.
inline constexpr int kControlReplaced = 117;  // EUCLEAN

// Prepares what enter() does in the next forked child of this process:
// new user and mount namespaces, mapping `uid`/`gid` to root there, a new
// network namespace with `new_net`, and the mirrors mounted. One process
// prepares one child at a time.
util::Status prepare(unsigned uid, unsigned gid, bool new_net, const std::vector<MirrorLayers>& mirrors);
// The name a Mirror folder's overlay is mounted under ("holvik-mirror:"
// and its upper directory's device and inode), none when it is no
// directory.
std::optional<std::string> mirror_source(const std::filesystem::path& upper);
// Whether any process of ours (of anyone's, for root) still has the
// overlay over `upper` mounted in its mount namespace: a sandbox that
// outlived its session, or is still ending, goes on writing into the
// mirror. Reads /proc/<pid>/mountinfo, one process per mount namespace.
bool mirror_held(const std::filesystem::path& upper);

// For process::Spec::before_exec: 0, or the error number of the first step
// that failed (kLayerReplaced for a swapped layer).
int enter() noexcept;

// The text for a child's failure in enter().
std::string failure_text(int error_number);

// Whether this kernel mounts an overlay for an unprivileged user in a
// namespace of its own (tried for real, once per process, in a scratch
// directory): nothing, or why Mirror cannot run here.
util::Status mirror_support();
util::Status mirror_support_in(const std::string& scratch_dir);

inline constexpr char kMirrorUnsupported[] =
    "Mirror needs a kernel that mounts overlays for unprivileged users (Linux 5.11 or later)";

}  // namespace holvik::sandbox::nested
