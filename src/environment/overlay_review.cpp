#include "environment/overlay_review.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>

#include "environment/store.hpp"
#include "process/run.hpp"
#include "util/format.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace holvik::environment {

namespace fs = std::filesystem;
using util::UniqueFd;

namespace {

constexpr std::string_view kLogTarget = "holvik_desktop_lib::overlay";
constexpr int kMaxDepth = 256;
constexpr int kFolderFd = 3;  // the folder, in rsync

struct Entry {
  int dir_fd;             // the directory holding it
  const std::string& name;
  const std::string& rel;  // below the walk's root
  const struct stat& st;
};

// Calls visit for every entry below the directory behind dir_fd, parents
// before their contents; visit answers whether to descend into a
// directory. Links are never followed; what cannot be read is skipped.
// False when the tree is deeper than kMaxDepth or visit stopped the walk.
using Visit = std::function<bool(const Entry&, bool* descend)>;

bool walk(int dir_fd, const std::string& rel, int depth, const Visit& visit) {
  if (depth > kMaxDepth) return false;
  UniqueFd fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return true;
  DIR* raw = ::fdopendir(fd.get());
  if (!raw) return true;
  (void)fd.release();  // the stream owns it now
  util::DirStream listing(raw);
  const int here = ::dirfd(raw);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(listing.get())) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(here, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string child = rel.empty() ? name : rel + "/" + name;
    bool descend = S_ISDIR(st.st_mode);
    if (!visit(Entry{here, name, child, st}, &descend)) return false;
    if (!descend || !S_ISDIR(st.st_mode)) continue;
    UniqueFd sub(::openat(here, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub && !walk(sub.get(), child, depth + 1, visit)) return false;
  }
  return true;
}

// The value of an overlay attribute of the entry, in the unprivileged
// ("user.") or the privileged ("trusted.") namespace; none when it has none.
std::optional<std::string> overlay_attr(const Entry& e, std::string_view what) {
  // The handle's magic link names the directory itself; the entry's own
  // name, a link or not, is not followed.
  const std::string path = util::format("/proc/self/fd/{}/{}", e.dir_fd, e.name);
  for (const char* space : {"user.overlay.", "trusted.overlay."}) {
    const std::string key = std::string(space) + std::string(what);
    char value[256];
    ssize_t n = ::lgetxattr(path.c_str(), key.c_str(), value, sizeof value);
    if (n >= 0) return std::string(value, static_cast<size_t>(n));
    if (errno == ERANGE) return std::string("?");  // present, and no value we know
  }
  return std::nullopt;
}

bool is_whiteout(const struct stat& st) { return S_ISCHR(st.st_mode) && st.st_rdev == ::makedev(0, 0); }

// Removes <folder>/<rel> with everything below it. Each directory on the
// way is opened below the folder without following a link and must be on
// the folder's own file system; where a link or a mount stands in the way,
// or the path is already gone, there is nothing of the mirror's to delete.
util::Status delete_in_folder(int folder_fd, dev_t folder_dev, const std::string& rel, const fs::path& folder,
                              bool only_a_directory = false) {
  UniqueFd dir(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
  if (!dir) return util::err(util::os_error_text(errno));
  size_t start = 0;
  for (size_t slash; (slash = rel.find('/', start)) != std::string::npos; start = slash + 1) {
    const std::string part = rel.substr(start, slash - start);
    UniqueFd next(::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return {};
      return util::err(util::format("cannot delete {} in {}: {}", util::lossy_utf8(rel), util::lossy_utf8(folder.native()),
                                    util::os_error_text(errno)));
    }
    struct stat st {};
    if (::fstat(next.get(), &st) != 0 || st.st_dev != folder_dev) {
      util::log::warn(kLogTarget, "not deleting {} in {}: another file system is mounted on the way",
                      util::lossy_utf8(rel), util::lossy_utf8(folder.native()));
      return {};
    }
    dir = std::move(next);
  }
  const std::string last = rel.substr(start);
  struct stat st {};
  if (::fstatat(dir.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return util::err(util::format("cannot delete {} in {}: {}", util::lossy_utf8(rel), util::lossy_utf8(folder.native()),
                                  util::os_error_text(errno)));
  }
  if (only_a_directory && !S_ISDIR(st.st_mode)) return {};
  if (st.st_dev != folder_dev) {
    util::log::warn(kLogTarget, "not deleting {} in {}: a mount point", util::lossy_utf8(rel),
                    util::lossy_utf8(folder.native()));
    return {};
  }
  // The directory is named through its handle, so no link can redirect
  // what remove_tree removes; it does not follow links below either.
  auto removed = remove_tree(util::format("/proc/self/fd/{}/{}", dir.get(), last));
  if (!removed.ok())
    return util::err(util::format("cannot delete {} in {}: {}", util::lossy_utf8(rel), util::lossy_utf8(folder.native()),
                                  removed.error()));
  return {};
}

// An rsync operand: the raw bytes, and never something that starts like an
// option or a remote "host:" (a relative path gets "./").
std::string operand(const std::string& raw) { return raw.starts_with('/') ? raw : "./" + raw; }

}  // namespace

uint64_t count_files_recursive(const fs::path& dir) {
  UniqueFd top(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) return 0;
  uint64_t n = 0;
  (void)walk(top.get(), "", 1, [&](const Entry& e, bool*) {
    if (!S_ISDIR(e.st.st_mode)) ++n;
    return true;
  });
  return n;
}

util::Result<OverlayPlan> plan_overlay_apply(const fs::path& upper) {
  UniqueFd top(::open(upper.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top) return util::err(util::format("cannot read {}: {}", util::lossy_utf8(upper.native()), util::os_error_text(errno)));
  OverlayPlan plan;
  std::string refusal;
  bool whole = walk(top.get(), "", 1, [&](const Entry& e, bool*) {
    if (is_whiteout(e.st)) {
      plan.deletions.push_back(e.rel);
    } else if (S_ISDIR(e.st.st_mode)) {
      if (overlay_attr(e, "redirect")) {
        refusal = util::format("{} is a renamed directory in the mirror, which cannot be applied as a copy",
                               util::lossy_utf8(e.rel));
        return false;
      }
      if (overlay_attr(e, "opaque") == "y") plan.deletions.push_back(e.rel);
    } else if (S_ISREG(e.st.st_mode) && overlay_attr(e, "metacopy")) {
      refusal = util::format("{} holds only metadata in the mirror, which cannot be applied as a copy",
                             util::lossy_utf8(e.rel));
      return false;
    } else {
      plan.non_directories.push_back(e.rel);
    }
    return true;
  });
  if (!refusal.empty()) return util::err(std::move(refusal));
  if (!whole)
    return util::err(util::format("{} is nested deeper than {} levels", util::lossy_utf8(upper.native()), kMaxDepth));
  return plan;
}

util::Result<UniqueFd> open_mirrored_folder(const fs::path& folder, const std::optional<sandbox::FolderIdentity>& expected) {
  const std::string shown = util::lossy_utf8(folder.native());
  auto refuse = [&](std::string what) {
    return util::err(util::format("{} {}; nothing was applied and the mirrored changes are kept", shown, what));
  };
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, folder.c_str(), &how, sizeof how);
  if (fd < 0) {
    if (errno == ELOOP) return refuse("is now reached through a symbolic link");
    if (errno == ENOENT) return refuse("no longer exists");
    if (errno == ENOTDIR) return refuse("is no longer a folder");
    return refuse(util::format("cannot be opened ({})", util::os_error_text(errno)));
  }
  UniqueFd opened(static_cast<int>(fd));
  struct stat st {};
  if (::fstat(opened.get(), &st) != 0) return refuse(util::format("cannot be read ({})", util::os_error_text(errno)));
  if (expected && (expected->device != st.st_dev || expected->inode != st.st_ino))
    return refuse("was replaced by another folder since the mirror was last mounted");
  return opened;
}

util::Status apply_overlay_folder(const fs::path& upper, const fs::path& folder, const fs::path& rsync,
                                  const std::optional<sandbox::FolderIdentity>& expected) {
  auto plan = plan_overlay_apply(upper);
  if (!plan.ok()) return util::err(std::move(plan).error());
  auto target = open_mirrored_folder(folder, expected);
  if (!target.ok()) return util::err(std::move(target).error());
  struct stat st {};
  if (::fstat(target->get(), &st) != 0)
    return util::err(util::format("cannot open {}: {}", util::lossy_utf8(folder.native()), util::os_error_text(errno)));
  for (const auto& rel : plan->deletions)
    if (auto done = delete_in_folder(target->get(), st.st_dev, rel, folder); !done.ok()) return done;
  for (const auto& rel : plan->non_directories)
    if (auto done = delete_in_folder(target->get(), st.st_dev, rel, folder, true); !done.ok()) return done;

  // rsync writes only below the folder that was opened and checked: it
  // gets the descriptor, and the folder's name is never looked up again.
  std::string source = upper.native();
  if (!source.ends_with('/')) source += '/';
  const std::vector<std::string> argv = {rsync.native(), "-a", "--no-D", "--", operand(source),
                                         util::format("/proc/self/fd/{}/", kFolderFd)};
  process::RunOptions options;
  options.fds = {{kFolderFd, target->get()}};
  options.time_limit = kRsyncTimeLimit;
  options.out = process::Output::Inherit;
  options.err = process::Output::Inherit;
  process::RunResult run = process::run(argv, process::current_environment(), options);
  if (!run.started()) return util::err(util::format("rsync spawn: {}", util::os_error_text(run.spawn_error)));
  if (!run.succeeded()) {
    int code = run.exit ? run.exit->code : -1;
    if (run.timed_out)
      util::log::warn(kLogTarget, "rsync for {} ran longer than {} minutes and was stopped",
                      util::lossy_utf8(folder.native()), kRsyncTimeLimit.count());
    return util::err(util::format("rsync exited {} for {} → {}", code, util::lossy_utf8(upper.native()),
                                  util::lossy_utf8(folder.native())));
  }
  return {};
}

void reset_overlay_dirs(const fs::path& upper, const fs::path& work) {
  for (const auto& dir : {upper, work}) {
    (void)remove_tree(dir);
    std::error_code ec;
    fs::create_directories(dir, ec);
  }
}

}  // namespace holvik::environment
