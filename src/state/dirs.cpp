#include "state/dirs.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace holvik::state {

int make_dirs(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return ENOENT;
  // Mostly there already: asked first, as mkdir on an existing folder
  // locks its parent for writing only to fail.
  struct stat there {};
  if (::stat(dir.c_str(), &there) == 0 && S_ISDIR(there.st_mode)) return 0;
  if (::mkdir(dir.c_str(), mode) == 0) return 0;
  int e = errno;
  if (e == ENOENT) {
    std::filesystem::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
      if (int pe = make_dirs(parent, 0777)) return pe;
      if (::mkdir(dir.c_str(), mode) == 0) return 0;
      e = errno;
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return e;
}

int64_t now_unix_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::max<int64_t>(0, std::chrono::floor<std::chrono::seconds>(since).count());
}

}  // namespace holvik::state
