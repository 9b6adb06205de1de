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

namespace holvik::sandbox {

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
  // Creates or truncates the file with these bytes; false on any failure.
  virtual bool write_file(const std::filesystem::path& p, std::string_view bytes) = 0;
};

// This process and its file system.
Host& real_host();

}  // namespace holvik::sandbox
