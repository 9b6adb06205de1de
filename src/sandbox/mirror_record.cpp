/*
 * Writes and parses the one-line text that ties a mirror directory to a folder's device and inode;
 * a record that does not parse in full counts as none.
 */
#include "sandbox/mirror_record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>

#include "util/format.hpp"
#include "util/unique_fd.hpp"

namespace holvik::sandbox {

std::string folder_record_text(dev_t device, ino_t inode) {
  return util::format("{} {}\n", static_cast<unsigned long long>(device), static_cast<unsigned long long>(inode));
}

std::optional<FolderIdentity> read_folder_record(const std::filesystem::path& mirror_dir) {
  const auto path = mirror_dir / kMirroredFolderRecord;
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  // Two 64-bit numbers of at most 20 digits, a space and a newline make 42 bytes, so one read
  // holds the longest record.
  char buf[64];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  const char* p = buf;
  const char* end = buf + n;
  unsigned long long dev = 0, ino = 0;
  auto a = std::from_chars(p, end, dev);
  if (a.ec != std::errc() || a.ptr == end || *a.ptr != ' ') return std::nullopt;
  auto b = std::from_chars(a.ptr + 1, end, ino);
  // Without its newline a record cut short, "2049 131" for "2049 1310", would pass as another
  // inode.
  if (b.ec != std::errc() || b.ptr == end || *b.ptr != '\n') return std::nullopt;
  return FolderIdentity{static_cast<dev_t>(dev), static_cast<ino_t>(ino)};
}

}  // namespace holvik::sandbox
