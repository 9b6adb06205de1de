/*
 * Builds the filtered view of environment and root directory that discovery works from, and maps
 * host paths to real ones. Variables are checked once, in Host::with; the file checks all go
 * through stat_path and so through real, which is the one place where the root is applied.
 */
#include "discovery/host.hpp"

#include <cstdlib>

#include "util/text.hpp"

namespace holvik::discovery {

std::optional<std::filesystem::path> absolute_dir_value(const char* value) {
  // An empty string is refused too, as its first character is the terminator.
  if (!value || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::string> plain_component_value(const char* value) {
  if (!value) return std::nullopt;
  std::string_view v(value);
  if (v.empty() || v == "." || v == ".." || v.find('/') != std::string_view::npos || !util::is_valid_utf8(v))
    return std::nullopt;
  return std::string(v);
}

Host Host::with(std::filesystem::path root, const char* home, const char* runtime_dir, const char* user,
                const char* path_list) {
  Host h;
  h.root = std::move(root);
  h.home = absolute_dir_value(home);
  // The null test must come first, since the UTF-8 check needs a string to look at.
  if (runtime_dir && util::is_valid_utf8(runtime_dir)) h.runtime_dir = absolute_dir_value(runtime_dir);
  h.user = plain_component_value(user);
  h.path_list = path_list ? path_list : "";
  return h;
}

Host Host::current() {
  return with("/", std::getenv("HOME"), std::getenv("XDG_RUNTIME_DIR"), std::getenv("USER"), std::getenv("PATH"));
}

std::filesystem::path Host::real(const std::filesystem::path& p) const {
  // With root "/" the mapping would change nothing. Otherwise the leading slash has to go, because
  // joining an absolute path would discard the root: /tmp/fx and /usr/bin/x give
  // /tmp/fx/usr/bin/x.
  if (!p.is_absolute() || root == "/") return p;
  return root / p.relative_path();
}

bool Host::stat_path(const std::filesystem::path& p, struct stat* st) const {
  return ::stat(real(p).c_str(), st) == 0;
}

bool Host::exists(const std::filesystem::path& p) const {
  struct stat st {};
  return stat_path(p, &st);
}

bool Host::is_regular_file(const std::filesystem::path& p) const {
  struct stat st {};
  return stat_path(p, &st) && S_ISREG(st.st_mode);
}

std::optional<std::filesystem::path> Host::home_path(std::string_view rel) const {
  if (!home) return std::nullopt;
  // An absolute argument would replace the home directory in this join, hence the need for a
  // relative one.
  return *home / std::filesystem::path(rel);
}

}  // namespace holvik::discovery
