#pragma once
// The host lookups and the few writes the sandbox builder makes, behind one
// interface, so that deciding what a sandbox sees is a pure function of the
// launch and of these answers. Tests give a host of their own.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/unique_fd.hpp"

namespace holvik::sandbox {

// A bind source opened once, so that what is mounted is the object that
// was checked, whatever happens to its name afterwards.
struct OpenedSource {
  util::UniqueFd fd;            // O_PATH, close-on-exec; -1 from hosts without real files (tests)
  std::filesystem::path where;  // where the kernel says the opened object is
};

class Host {
 public:
  virtual ~Host() = default;
  // The raw value of a variable of this process, or nothing when unset.
  virtual std::optional<std::string> env(const char* name) const = 0;
  virtual uid_t uid() const = 0;
  // Metadata readable, following links; any error counts as missing.
  virtual bool exists(const std::filesystem::path& p) const = 0;
  virtual bool is_dir(const std::filesystem::path& p) const = 0;
  // Every link resolved; nothing when the path does not exist.
  virtual std::optional<std::filesystem::path> canonical(const std::filesystem::path& p) const = 0;
  // Entry names in listing order; nothing when the directory cannot be read.
  virtual std::optional<std::vector<std::string>> list_dir(const std::filesystem::path& dir) const = 0;
  // mkdir -p with 0777 before the umask; failures are the caller's to notice.
  virtual void make_dirs(const std::filesystem::path& dir) = 0;
  // The same with the folders it makes readable by the user alone (what a
  // tool keeps in its per-environment folders: sessions, logins).
  virtual void make_private_dirs(const std::filesystem::path& dir) = 0;
  // Creates or truncates the file with these bytes; false on any failure.
  virtual bool write_file(const std::filesystem::path& p, std::string_view bytes) = 0;
  // At most `limit` bytes from the start of a regular file; nothing on any
  // failure or when the path is a link.
  virtual std::optional<std::string> read_head(const std::filesystem::path& p, size_t limit) const = 0;
  // Opens an absolute path without following any symbolic link on the way
  // (a link anywhere in it fails the open); nothing on any failure.
  virtual std::optional<OpenedSource> open_source(const std::filesystem::path& p) = 0;
  // The kernel's Landlock ABI version (0 without Landlock).
  virtual int landlock_abi() const = 0;
};

// This process and its file system.
Host& real_host();

// The path with every link resolved, nothing when it does not exist. A path
// without links is settled by one open that refuses them; one with links
// by one lookup, after which the kernel says where the opened object is
// (realpath() walks the path again for every component, a system call
// each, and a plan asks this some two hundred times).
std::optional<std::filesystem::path> resolve_links(const std::filesystem::path& p);

}  // namespace holvik::sandbox
