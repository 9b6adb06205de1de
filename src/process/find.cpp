/*
 * Walks the colon-separated entries left to right and tests each absolute one with stat and access
 * until a candidate passes.
 */
#include "process/find.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace holvik::process {

namespace fs = std::filesystem;

std::optional<fs::path> find_on_path(std::string_view name, std::string_view path_var, const fs::path& root) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  size_t i = 0;
  while (i <= path_var.size()) {
    size_t j = path_var.find(':', i);
    if (j == std::string_view::npos) j = path_var.size();
    std::string_view dir = path_var.substr(i, j - i);
    i = j + 1;
    if (dir.empty() || dir.front() != '/') continue;
    fs::path candidate = fs::path(dir) / fs::path(name);
    // Joining an absolute path would discard root, so the leading slash goes first: "/usr/bin/x"
    // under "/fix" is tested as "/fix/usr/bin/x".
    fs::path real = root == "/" ? candidate : root / candidate.relative_path();
    struct stat st {};
    if (::stat(real.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(real.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace holvik::process
