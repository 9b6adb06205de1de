#pragma once
// Read-only files a sandbox binds, from copies bubblewrap cannot lose.
//
// bubblewrap 0.8 mounts a "--ro-bind-fd" source by the path its
// descriptor's link names (it resolves /proc/self/fd/N like any path): a
// file replaced by rename after we opened it (useradd rewrites /etc/group,
// a network change /etc/resolv.conf, git its config) is then
// "… (deleted)" there, and the sandbox fails to start with "Can't find
// source path". A bind of a file holds the inode it was given, so a sandbox
// already sees such a file as it was at its start; binding a copy of the
// very object we opened changes nothing for the tool. The copies live in a
// private folder of the launch that nothing else writes, and go once
// bubblewrap has mounted them (before the tool starts).
#include <filesystem>
#include <vector>

#include "sandbox/bubblewrap.hpp"

namespace holvik::launcher {

// The folder of one launch's copies; removed with this object.
class SourceCopies {
 public:
  SourceCopies() = default;
  explicit SourceCopies(std::filesystem::path dir) : dir_(std::move(dir)) {}
  SourceCopies(SourceCopies&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}
  SourceCopies& operator=(SourceCopies&& other) noexcept;
  ~SourceCopies() { remove(); }
  void remove();

 private:
  std::filesystem::path dir_;
};

// Each read-only regular file among `sources` (up to a size cap; a file we
// cannot read stays as it is) is replaced by a copy of its content made in
// `dir` (created, mode 0700), opened again without following links.
SourceCopies copy_read_only_files(std::vector<sandbox::bubblewrap::HeldSource>& sources, const std::filesystem::path& dir);

}  // namespace holvik::launcher
