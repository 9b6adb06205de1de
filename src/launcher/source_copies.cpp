/*
 * Swaps the descriptors of small read-only regular files for descriptors of private copies, so
 * later changes to the originals do not show through. copy_read_only_files picks the sources and
 * creates the directory, copy_of makes each copy, and the returned SourceCopies owns the directory
 * until remove() deletes it. A source that cannot be copied keeps its original descriptor.
 */
#include "launcher/source_copies.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "util/format.hpp"

namespace holvik::launcher {

namespace {

// Larger files are left to bubblewrap as they are (system files are far
// smaller).
constexpr off_t kCopyCap = 1 << 20;

// Reads to the end rather than trusting the size from fstat, as the file may grow meanwhile.
// Exactly 1048576 bytes pass; one more fails.
bool read_all(int fd, std::string& out) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > static_cast<size_t>(kCopyCap)) return false;
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A copy of the object behind `held` in `dir`, opened O_PATH; none when
// it cannot be made.
util::UniqueFd copy_of(int held, const struct stat& st, const std::filesystem::path& dir, int target) {
  // Reopening through /proc reaches the held object even if its path now names another file, and
  // the new descriptor starts at offset 0.
  util::UniqueFd in(::open(util::format("/proc/self/fd/{}", held).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  std::string content;
  if (!in || !read_all(in.get(), content)) return {};
  const std::filesystem::path copy = dir / std::to_string(target);
  util::UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  // Write bits are dropped and owner read is ensured: 0755 becomes 0555, 0644 becomes 0444, 0200
  // becomes 0400.
  if (!out || !write_all(out.get(), content) || ::fchmod(out.get(), (st.st_mode & 0555) | 0400) != 0) return {};
  // Closes the writer first, since Linux refuses to execute a file still open for writing.
  out.reset();
  return util::UniqueFd(::open(copy.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW));
}

}  // namespace

SourceCopies& SourceCopies::operator=(SourceCopies&& other) noexcept {
  if (this != &other) {
    remove();
    dir_ = std::exchange(other.dir_, {});
  }
  return *this;
}

void SourceCopies::remove() {
  if (dir_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
  // Cleared even when deletion failed, so it is not tried again.
  dir_.clear();
}

SourceCopies copy_read_only_files(std::vector<sandbox::bubblewrap::HeldSource>& sources, const std::filesystem::path& dir) {
  SourceCopies copies;
  bool made = false;
  for (auto& s : sources) {
    struct stat st {};
    if (!s.read_only || !s.fd || ::fstat(s.fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kCopyCap) continue;
    // The directory is made at the first source that qualifies; with none, nothing is created.
    if (!made) {
      std::error_code ec;
      std::filesystem::create_directories(dir.parent_path(), ec);
      if (::mkdir(dir.c_str(), 0700) != 0) return copies;  // ours alone, or none
      copies = SourceCopies(dir);
      made = true;
    }
    if (util::UniqueFd copy = copy_of(s.fd.get(), st, dir, s.target)) s.fd = std::move(copy);
  }
  return copies;
}

}  // namespace holvik::launcher
