#pragma once
// What a session did to git's entries in the folders it could write,
// found by comparing each folder with its state at launch once the session
// is over.
//
// The binds (git_controls) keep the control files of every git folder
// found at launch read-only. What a bind cannot stop is reported here:
//   - a `.git` folder, file or link anywhere below a writable folder that
//     is new, or was replaced (another object than at launch: compared by
//     device and inode, so a repository moved aside and a new one made in
//     its place is found, and the moved one is not);
//   - a `.git` file written during the session (a `gitdir:` pointer), a
//     `commondir` added or written, any control file (`config`,
//     `config.worktree`, `commondir`, hooks, info) changed during the
//     session, also in git folders too deep for the launch to protect;
//   - a new repository under `.git/modules/`, a new gitlink (a submodule
//     entry) in an index, and an included config file written during the
//     session.
// "During the session" is judged by the kernel's change and birth times,
// which a process cannot set, against the moment the sandbox started.
//
// Every folder is walked whole, in no name order that a tool could use to
// hide something behind many folders; only a time limit ends a walk, and a
// walk it ended says so ("not fully checked").
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace holvik::sandbox::git_watch {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A wall-clock moment, compared with files' change and birth times.
struct Stamp {
  int64_t sec = 0;
  int64_t nsec = 0;
  auto operator<=>(const Stamp&) const = default;
};
// Now, returned once every file written later is stamped at or after it.
Stamp now_stamp();

struct Snapshot {
  Stamp started;                 // set when the sandbox starts
  std::vector<fs::path> roots;   // the writable folders, links resolved
  // Device and inode of every `.git` entry and every repository under a
  // `.git/modules`, sorted.
  std::vector<std::pair<uint64_t, uint64_t>> objects;
  // "<git folder>\n<path>" for every gitlink of every index, sorted.
  std::vector<std::string> gitlinks;
  bool complete = true;          // the launch walk reached everything
};

// Walks the folders as they are before the tool starts.
Snapshot take(const std::vector<fs::path>& roots, Clock::time_point deadline);

struct Finding {
  fs::path path;
  std::string what;
  bool operator==(const Finding&) const = default;
};
struct Report {
  std::vector<Finding> findings;
  bool complete = true;  // false: the time limit ended a walk
};

// The folders now, against the snapshot.
Report compare(const Snapshot& at_launch, Clock::time_point deadline);

// The gitlink paths (mode 160000) of a git index file's bytes; nothing
// for an index this reader does not know.
std::vector<std::string> gitlinks_of_index(std::string_view bytes);

Json snapshot_json(const Snapshot& s);
util::Result<Snapshot> snapshot_from_json(const Json& j);

}  // namespace holvik::sandbox::git_watch
