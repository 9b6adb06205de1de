#pragma once
// The view of the host that tool discovery, credential discovery and the
// framework rules read: where "/" is, and the few environment variables they
// use. Production code takes the running system as it is; tests point `root`
// at a fixture tree and set the variables, so every rule can be checked
// without touching the real machine.
//
// Paths handed in and out are host paths ("/usr/bin/python3"); only the
// file-system calls see them under `root`.
//
// Variables are taken only when they can mean what the rules assume: an
// empty or relative HOME or XDG_RUNTIME_DIR is unset (a relative one would
// resolve against whatever the working directory happens to be), and USER
// must be a single plain path component (it is joined under /media).
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace holvik::discovery {

struct Host {
  std::filesystem::path root = "/";
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> runtime_dir;  // XDG_RUNTIME_DIR
  std::optional<std::string> user;
  std::string path_list;  // PATH; empty when unset

  // The running system: root "/" and this process's variables.
  static Host current();
  // A view over `root` with raw variable values (nothing = unset), filtered
  // by the rules above.
  static Host with(std::filesystem::path root, const char* home, const char* runtime_dir, const char* user,
                   const char* path_list);

  // Where the file system holds the host path `p`: under `root` when p is
  // absolute; a relative p is returned unchanged.
  std::filesystem::path real(const std::filesystem::path& p) const;
  // stat() of the host path, following links; false on any failure.
  bool stat_path(const std::filesystem::path& p, struct stat* st) const;
  // The path has status (following links): a dangling link, a path in an
  // unreadable directory or any other error counts as absent.
  bool exists(const std::filesystem::path& p) const;
  bool is_regular_file(const std::filesystem::path& p) const;
  // ~/rel for a relative `rel`; nothing when HOME is unset.
  std::optional<std::filesystem::path> home_path(std::string_view rel) const;
};

// An absolute, non-empty path value; nothing otherwise.
std::optional<std::filesystem::path> absolute_dir_value(const char* value);
// A non-empty single path component other than "." and ".." that is valid
// UTF-8; nothing otherwise.
std::optional<std::string> plain_component_value(const char* value);

}  // namespace holvik::discovery
