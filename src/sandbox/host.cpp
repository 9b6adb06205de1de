#include "sandbox/host.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "sandbox/landlock.hpp"
#include "sandbox/path_ops.hpp"
#include "state/dirs.hpp"
#include "util/unique_fd.hpp"

namespace holvik::sandbox {

namespace fs = std::filesystem;

namespace {

// Without openat2 (Linux before 5.6): one component at a time, each opened
// with O_NOFOLLOW relative to the previous one, so that no link is taken.
util::UniqueFd open_by_components(const fs::path& p) {
  util::UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) return at;
  for (const auto& part : p.relative_path()) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    if (name == "..") return util::UniqueFd();
    util::UniqueFd next(::openat(at.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return next;
    struct stat st;
    if (::fstat(next.get(), &st) != 0 || S_ISLNK(st.st_mode)) return util::UniqueFd();
    at = std::move(next);
  }
  return at;
}

// Where the kernel says an opened object is: its /proc/self/fd link, read
// at once (std::filesystem::read_symlink asks lstat for its length first).
// Nothing when it cannot say, or the answer is no absolute path of a
// length a path may have.
std::optional<std::string> where_opened(int fd) {
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  char where[PATH_MAX + 1];
  const ssize_t n = ::readlink(self, where, sizeof where);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof where || where[0] != '/') return std::nullopt;
  return std::string(where, static_cast<size_t>(n));
}

}  // namespace

std::optional<fs::path> resolve_links(const fs::path& p) {
  // Most paths hold no link. Opened refusing every link, such a path is its
  // own answer once "." and ".." are taken out (each ".." then followed a
  // real folder), and the kernel need not be asked where the object is. A
  // missing name or a file taken for a folder met before any link fails the
  // same way whatever links come after it.
  if (p.is_absolute()) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    util::UniqueFd plain(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, p.c_str(), &how, sizeof how)));
    if (plain) return normalise_lexically(p);
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  }
  util::UniqueFd opened(::open(p.c_str(), O_PATH | O_CLOEXEC));
  if (!opened) return std::nullopt;
  std::optional<std::string> said = where_opened(opened.get());
  // No /proc, an object deleted meanwhile, one outside our root or a name
  // longer than a path may be: the walk realpath() makes answers for them.
  if (!said || said->ends_with(" (deleted)")) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
  }
  return fs::path(std::move(*said));
}

namespace {

class RealHost final : public Host {
 public:
  std::optional<std::string> env(const char* name) const override {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  }
  uid_t uid() const override { return ::getuid(); }
  bool exists(const fs::path& p) const override {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
  }
  bool is_dir(const fs::path& p) const override {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  std::optional<fs::path> canonical(const fs::path& p) const override { return resolve_links(p); }
  std::optional<std::vector<std::string>> list_dir(const fs::path& dir) const override {
    util::DirStream d(::opendir(dir.c_str()));
    if (!d) return std::nullopt;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d.get())) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
    return names;
  }
  void make_dirs(const fs::path& dir) override { (void)state::make_dirs(dir, 0777); }
  void make_private_dirs(const fs::path& dir) override { (void)state::make_dirs(dir, 0700); }
  bool write_file(const fs::path& p, std::string_view bytes) override {
    util::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return false;
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return fd.close() == 0;
  }
  std::optional<std::string> read_head(const fs::path& p, size_t limit) const override {
    util::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string out(limit, '\0');
    size_t done = 0;
    while (done < limit) {
      ssize_t n = ::read(fd.get(), out.data() + done, limit - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    out.resize(done);
    return out;
  }
  std::optional<OpenedSource> open_source(const fs::path& p) override {
    if (!p.is_absolute() || p.native().find('\0') != std::string::npos) return std::nullopt;
    // Not O_NOFOLLOW: with O_PATH it would open a link in the last place
    // itself, and mounting that descriptor mounts wherever the link leads.
    // Without it, RESOLVE_NO_SYMLINKS refuses a link anywhere, last place
    // included.
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, AT_FDCWD, p.c_str(), &how, sizeof how);
    util::UniqueFd opened(fd < 0 ? -1 : static_cast<int>(fd));
    if (fd < 0 && errno == ENOSYS) opened = open_by_components(p);
    if (!opened) return std::nullopt;
    struct stat st;
    if (::fstat(opened.get(), &st) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
    // Asked of the object itself: where it is now, not where it was named.
    std::optional<std::string> where = where_opened(opened.get());
    if (!where) return std::nullopt;
    return OpenedSource{std::move(opened), fs::path(std::move(*where))};
  }
  int landlock_abi() const override { return landlock::abi_version(); }
};

}  // namespace

Host& real_host() {
  static RealHost host;
  return host;
}

}  // namespace holvik::sandbox
