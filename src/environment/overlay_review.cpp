#include "environment/overlay_review.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <set>

#include "environment/store.hpp"
#include "process/run.hpp"
#include "util/format.hpp"
#include "util/log.hpp"
#include "util/sealed_memfd.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace holvik::environment {

namespace fs = std::filesystem;
using util::UniqueFd;

namespace {

constexpr std::string_view kLogTarget = "holvik_desktop_lib::overlay";
constexpr int kMaxDepth = 256;
constexpr int kFolderFd = 3;  // the folder, in rsync
constexpr size_t kNamesInText = 8;

// Lists the entries of the directory behind dir_fd (not "." or ".."), with
// their types as the directory reports them. Empty when it cannot be read.
std::vector<std::pair<std::string, unsigned char>> list_dir(int dir_fd) {
  std::vector<std::pair<std::string, unsigned char>> out;
  UniqueFd fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return out;
  DIR* raw = ::fdopendir(fd.get());
  if (!raw) return out;
  (void)fd.release();  // the stream owns it now
  util::DirStream listing(raw);
  while (dirent* e = ::readdir(listing.get())) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") out.emplace_back(std::string(name), e->d_type);
  }
  return out;
}

// The overlay attributes of an entry that matter here, in the unprivileged
// ("user.") or the privileged ("trusted.") namespace.
struct OverlayAttrs {
  bool opaque = false, redirect = false, metacopy = false;
  const char* space = "user.";  // where "opaque" was found
};

OverlayAttrs overlay_attrs(int dir_fd, const std::string& name) {
  // The handle's magic link names the directory itself; the entry's own
  // name, a link or not, is not followed.
  char path[64 + NAME_MAX];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d/%s", dir_fd, name.c_str());
  OverlayAttrs out;
  std::array<char, 1024> names{};
  ssize_t n = ::llistxattr(path, names.data(), names.size());
  if (n == 0) return out;
  const bool listed = n > 0;  // too many attributes to list: ask for each
  auto has = [&](const std::string& key) {
    if (!listed) return true;
    for (ssize_t i = 0; i < n;) {
      const char* k = names.data() + i;
      if (key == k) return true;
      i += static_cast<ssize_t>(std::strlen(k)) + 1;
    }
    return false;
  };
  for (const char* space : {"user.overlay.", "trusted.overlay."}) {
    auto value = [&](const char* what) -> std::optional<std::string> {
      const std::string key = std::string(space) + what;
      if (!has(key)) return std::nullopt;
      char v[256];
      ssize_t got = ::lgetxattr(path, key.c_str(), v, sizeof v);
      if (got >= 0) return std::string(v, static_cast<size_t>(got));
      if (errno == ERANGE) return std::string("?");  // present, and no value we know
      return std::nullopt;
    };
    if (value("opaque") == "y") {
      out.opaque = true;
      out.space = space[0] == 'u' ? "user." : "trusted.";
    }
    if (value("redirect")) out.redirect = true;
    if (value("metacopy")) out.metacopy = true;
  }
  return out;
}

enum class Kind : uint8_t { directory, file, link, whiteout, special };

// Where in a repository a directory of the mirror lies.
enum class Place : uint8_t {
  worktree,    // an ordinary folder
  git_folder,  // the top of an existing git folder
  git_nested,  // below an existing git folder's modules/ or worktrees/
  git_data,    // objects, refs and logs, and whatever else git keeps
};

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

struct Frame {
  int upper_fd;
  int host_fd;      // the same directory in the folder; -1 when it has none
  bool known;       // false when the folder could not be opened at all
  bool fresh;       // made anew (opaque, or of another kind): no folder entry below counts for git
  bool later;       // in an entry whose kind changed
  Place place;
  const std::string* rel;
  int depth;
};

class MirrorWalk {
 public:
  MirrorWalk(MirrorSink& sink, size_t longest_rel) : sink_(sink), longest_rel_(longest_rel) {}

  bool directory(const Frame& f) {
    const auto entries = list_dir(f.upper_fd);
    // Whether this directory is a git folder that git would enter: HEAD
    // beside objects or refs (or a commondir), in the mirror or the folder.
    std::optional<bool> git_like, host_git_folder;
    auto is_git_like = [&] {
      if (!git_like) {
        bool head = false, store = false;
        for (const auto& [name, type] : entries) {
          head |= name == "HEAD";
          store |= one_of(name, {"objects", "refs", "commondir"});
        }
        const int host = f.fresh ? -1 : f.host_fd;
        struct stat st {};
        if (!head && host >= 0) head = ::fstatat(host, "HEAD", &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!store && host >= 0)
          store = ::fstatat(host, "objects", &st, AT_SYMLINK_NOFOLLOW) == 0 ||
                  ::fstatat(host, "refs", &st, AT_SYMLINK_NOFOLLOW) == 0;
        git_like = head && store;
      }
      return *git_like;
    };
    // A submodule's or worktree's git folder that the folder already has.
    auto is_host_git_folder = [&] {
      if (!host_git_folder) {
        struct stat st {};
        host_git_folder = !f.fresh && f.host_fd >= 0 && ::fstatat(f.host_fd, "HEAD", &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISREG(st.st_mode);
      }
      return *host_git_folder;
    };

    for (const auto& [name, type] : entries) {
      const std::string rel = f.rel->empty() ? name : *f.rel + "/" + name;
      if (rel.size() >= longest_rel_) {
        sink_.unappliable({rel, util::format("a path longer than the system allows ({} bytes)", rel.size())});
        if (!sink_.more()) return false;
        continue;
      }
      Kind kind;
      switch (type) {
        case DT_DIR: kind = Kind::directory; break;
        case DT_REG: kind = Kind::file; break;
        case DT_LNK: kind = Kind::link; break;
        default: {
          struct stat st {};
          if (::fstatat(f.upper_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          if (S_ISDIR(st.st_mode)) kind = Kind::directory;
          else if (S_ISREG(st.st_mode)) kind = Kind::file;
          else if (S_ISLNK(st.st_mode)) kind = Kind::link;
          else if (S_ISCHR(st.st_mode) && st.st_rdev == ::makedev(0, 0)) kind = Kind::whiteout;
          else kind = Kind::special;
          if (kind == Kind::special) {
            const char* what = S_ISFIFO(st.st_mode) ? "a named pipe" : S_ISSOCK(st.st_mode) ? "a socket" : "a device";
            sink_.unappliable({rel, util::format("{}, which a copy cannot carry", what)});
            if (!sink_.more()) return false;
            continue;
          }
        }
      }
      const bool is_dir = kind == Kind::directory;
      OverlayAttrs attrs;
      if (kind == Kind::directory || kind == Kind::file) attrs = overlay_attrs(f.upper_fd, name);

      // The folder's entry at the same place, by the opened directory.
      std::optional<bool> host_is_dir;
      if (f.host_fd >= 0) {
        struct stat st {};
        if (::fstatat(f.host_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) host_is_dir = S_ISDIR(st.st_mode);
      }
      const bool host_has = f.known ? host_is_dir.has_value() : true;
      // For git, what the tool made anew never counts as the folder's own.
      const bool git_existing_dir = !f.fresh && host_is_dir.value_or(false) && is_dir && !attrs.opaque;

      std::optional<Place> child_place;
      std::optional<std::string> held;
      if (name == ".git") {
        if (git_existing_dir) child_place = Place::git_folder;
        else if (kind == Kind::whiteout) held = host_has ? "deletes a git folder" : "";
        else if (is_dir) held = attrs.opaque || host_is_dir ? "a git folder made anew" : "a new git folder";
        else if (kind == Kind::link) held = "a link named .git";
        else held = "a .git file (a gitdir: pointer to a git folder)";
      } else if (name == "commondir") {
        held = kind == Kind::whiteout && !host_has ? "" : "a commondir (git would read another folder's config)";
      } else {
        Place rule = f.place;
        if (rule == Place::worktree &&
            one_of(name, {"config", "config.worktree", "hooks", "info", "modules", "worktrees"}) && is_git_like())
          rule = Place::git_folder;
        switch (rule) {
          case Place::git_folder:
            if (one_of(name, {"config", "config.worktree"})) held = "git configuration";
            else if (name == "hooks") held = "git hooks";
            else if (name == "info") held = "git's info folder (attributes, excludes)";
            else if (one_of(name, {"modules", "worktrees"})) {
              if (git_existing_dir) child_place = Place::git_nested;
              else held = "submodules' or worktrees' git folders";
            } else {
              child_place = Place::git_data;
            }
            break;
          case Place::git_nested:
            if (is_host_git_folder() && is_dir && one_of(name, {"objects", "refs", "logs"})) {
              child_place = Place::git_data;
            } else if (is_host_git_folder() && (kind == Kind::file || kind == Kind::whiteout) &&
                       one_of(name, {"index", "HEAD", "ORIG_HEAD", "FETCH_HEAD", "packed-refs"})) {
              // state of a submodule or worktree the user has: applied
            } else if (git_existing_dir) {
              child_place = Place::git_nested;
            } else {
              held = "in a submodule's or worktree's git folder";
            }
            break;
          case Place::git_data: child_place = Place::git_data; break;
          case Place::worktree: break;
        }
      }
      if (held) {
        if (!held->empty()) sink_.held_back({rel, std::move(*held)});
        if (!sink_.more()) return false;
        continue;
      }

      if (kind == Kind::whiteout) {
        if (host_has && !f.later) sink_.deletion(rel);
        if (!sink_.more()) return false;
        continue;
      }
      if (attrs.redirect) {
        sink_.unappliable({rel, "a renamed directory in the mirror, which cannot be applied as a copy"});
        if (!sink_.more()) return false;
        continue;
      }
      if (attrs.metacopy) {
        sink_.unappliable({rel, "only metadata in the mirror, which cannot be applied as a copy"});
        if (!sink_.more()) return false;
        continue;
      }
      if (is_dir && f.depth >= kMaxDepth) {
        sink_.unappliable({rel, util::format("nested deeper than {} levels", kMaxDepth)});
        if (!sink_.more()) return false;
        continue;
      }
      const bool changed_kind = host_is_dir.has_value() && *host_is_dir != is_dir;
      const bool later = f.later || changed_kind;
      if (changed_kind && !f.later) sink_.replaced(rel);
      sink_.copy(rel, is_dir, later);
      if (is_dir && attrs.opaque && !later) sink_.opaque(rel, host_has);
      if (!sink_.more()) return false;
      if (!is_dir) continue;

      UniqueFd sub(::openat(f.upper_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) continue;
      UniqueFd host_sub;
      if (!later && host_is_dir.value_or(false))
        host_sub = UniqueFd(::openat(f.host_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      Frame child{sub.get(), host_sub ? host_sub.get() : -1, f.known, f.fresh || attrs.opaque || later,
                  later, child_place.value_or(f.place == Place::git_data ? Place::git_data : Place::worktree), &rel,
                  f.depth + 1};
      if (!directory(child)) return false;
    }
    return true;
  }

 private:
  MirrorSink& sink_;
  size_t longest_rel_;
};

// The longest relative path both rsync's ends can name: the source through
// the upper directory's path, the target through /proc/self/fd/N/.
size_t longest_rel_for(const fs::path& upper) {
  const size_t prefix = std::max(upper.native().size() + 1, std::strlen("/proc/self/fd/3/"));
  return PATH_MAX - 1 > prefix ? PATH_MAX - 1 - prefix : 0;
}

// Opens <folder>/<rel> (a directory when `directory`), each directory on
// the way below the folder without following a link and on the folder's
// own file system. Empty with errno ENOENT where a link, a mount or nothing
// stands in the way.
UniqueFd open_in_folder(int folder_fd, dev_t folder_dev, const std::string& rel, std::string* last) {
  UniqueFd dir(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
  if (!dir) return {};
  size_t start = 0;
  for (size_t slash; (slash = rel.find('/', start)) != std::string::npos; start = slash + 1) {
    const std::string part = rel.substr(start, slash - start);
    UniqueFd next(::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      if (errno == ENOTDIR || errno == ELOOP) errno = ENOENT;
      return {};
    }
    struct stat st {};
    if (::fstat(next.get(), &st) != 0 || st.st_dev != folder_dev) {
      util::log::warn(kLogTarget, "not touching {}: another file system is mounted on the way", util::shown_name(rel));
      errno = ENOENT;
      return {};
    }
    dir = std::move(next);
  }
  *last = rel.substr(start);
  return dir;
}

// Removes <folder>/<rel> with everything below it; where a link or a mount
// stands in the way, or the path is already gone, there is nothing of the
// mirror's to delete.
util::Status delete_in_folder(int folder_fd, dev_t folder_dev, const std::string& rel) {
  std::string last;
  UniqueFd dir = open_in_folder(folder_fd, folder_dev, rel, &last);
  auto failed = [&](std::string why) { return util::err(util::format("{}: {}", util::shown_name(rel), why)); };
  if (!dir) return errno == ENOENT ? util::Status{} : failed(util::os_error_text(errno));
  struct stat st {};
  if (::fstatat(dir.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return failed(util::os_error_text(errno));
  }
  if (st.st_dev != folder_dev) {
    util::log::warn(kLogTarget, "not deleting {}: a mount point", util::shown_name(rel));
    return {};
  }
  // Named through its directory's handle, so no link can redirect what
  // remove_tree removes; it does not follow links below either.
  auto removed = remove_tree(util::format("/proc/self/fd/{}/{}", dir.get(), last));
  if (!removed.ok()) return failed(removed.error());
  return {};
}

// Makes the folder's directory at rel hold only what the mirror's holds
// there (the tool made it anew): entries the mirror lacks are deleted, at
// every depth. Adds what it deleted to `done`.
util::Status trim_to_mirror(int folder_fd, dev_t folder_dev, int upper_fd, const std::string& rel, size_t* done) {
  std::string last;
  UniqueFd parent = open_in_folder(folder_fd, folder_dev, rel, &last);
  if (!parent) return {};
  UniqueFd host(::openat(parent.get(), last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  UniqueFd mirror(static_cast<int>(::syscall(SYS_openat2, upper_fd, rel.c_str(), &how, sizeof how)));
  if (!host || !mirror) return {};
  std::function<util::Status(int, int, const std::string&, int)> trim = [&](int h, int m, const std::string& at,
                                                                           int depth) -> util::Status {
    for (const auto& [name, type] : list_dir(h)) {
      const std::string here = at + "/" + name;
      struct stat hs {}, ms {};
      if (::fstatat(h, name.c_str(), &hs, AT_SYMLINK_NOFOLLOW) != 0 || hs.st_dev != folder_dev) continue;
      if (::fstatat(m, name.c_str(), &ms, AT_SYMLINK_NOFOLLOW) != 0) {
        auto removed = remove_tree(util::format("/proc/self/fd/{}/{}", h, name));
        if (!removed.ok()) return util::err(util::format("{}: {}", util::shown_name(here), removed.error()));
        ++*done;
        continue;
      }
      if (!S_ISDIR(hs.st_mode) || !S_ISDIR(ms.st_mode) || depth >= kMaxDepth) continue;
      UniqueFd hsub(::openat(h, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      UniqueFd msub(::openat(m, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!hsub || !msub) continue;
      if (auto s = trim(hsub.get(), msub.get(), here, depth + 1); !s.ok()) return s;
    }
    return {};
  };
  return trim(host.get(), mirror.get(), rel, 1);
}

// An rsync operand: the raw bytes, and never something that starts like an
// option or a remote "host:" (a relative path gets "./").
std::string operand(const std::string& raw) { return raw.starts_with('/') ? raw : "./" + raw; }

// Whether the folder's entry at rel is what the mirror's is (rsync's own
// quick check: kind, size and time, to the nanosecond it keeps; a link's
// target): it was copied.
bool landed(int upper_fd, int folder_fd, const std::string& rel) {
  open_how how{};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  UniqueFd h(static_cast<int>(::syscall(SYS_openat2, folder_fd, rel.c_str(), &how, sizeof how)));
  UniqueFd m(static_cast<int>(::syscall(SYS_openat2, upper_fd, rel.c_str(), &how, sizeof how)));
  struct stat hs {}, ms {};
  if (!h || !m || ::fstat(h.get(), &hs) != 0 || ::fstat(m.get(), &ms) != 0) return false;
  if ((hs.st_mode & S_IFMT) != (ms.st_mode & S_IFMT)) return false;
  if (S_ISDIR(ms.st_mode)) return true;
  if (S_ISLNK(ms.st_mode)) {
    char a[PATH_MAX], b[PATH_MAX];
    ssize_t na = ::readlinkat(h.get(), "", a, sizeof a), nb = ::readlinkat(m.get(), "", b, sizeof b);
    return na >= 0 && na == nb && std::memcmp(a, b, static_cast<size_t>(na)) == 0;
  }
  return hs.st_size == ms.st_size && hs.st_mtim.tv_sec == ms.st_mtim.tv_sec &&
         hs.st_mtim.tv_nsec == ms.st_mtim.tv_nsec;
}

// "  • name" lines, the first few, then how many more.
std::string name_lines(const std::vector<std::string>& rels) {
  std::string out;
  for (size_t i = 0; i < rels.size() && i < kNamesInText; ++i) out += "\n  • " + util::shown_name(rels[i]);
  if (rels.size() > kNamesInText) out += util::format("\n  … and {} more", rels.size() - kNamesInText);
  return out;
}

class PlanSink : public MirrorSink {
 public:
  explicit PlanSink(OverlayPlan& plan) : plan_(plan) {}
  void copy(const std::string& rel, bool, bool later) override {
    (later ? plan_.later_copies : plan_.copies).push_back(rel);
  }
  void replaced(const std::string& rel) override { plan_.replaced.push_back(rel); }
  void deletion(const std::string& rel) override { plan_.deletions.push_back(rel); }
  void opaque(const std::string& rel, bool in_folder) override {
    if (in_folder) plan_.opaque.push_back(rel);
  }
  void held_back(MirrorEntry e) override { plan_.held_back.push_back(std::move(e)); }
  void unappliable(MirrorEntry e) override { plan_.unappliable.push_back(std::move(e)); }

 private:
  OverlayPlan& plan_;
};

// Runs rsync over the listed entries of upper into the folder on kFolderFd.
// Empty on success, else what went wrong.
std::optional<std::string> rsync_entries(const fs::path& upper, int folder_fd, const std::vector<std::string>& rels,
                                         const fs::path& rsync, const fs::path& folder) {
  if (rels.empty()) return std::nullopt;
  std::string list;
  for (const auto& rel : rels) {
    list += rel;
    list += '\0';
  }
  auto listed = util::sealed_memfd("holvik-apply-list", list);
  if (!listed.ok()) return listed.error();
  std::string source = upper.native();
  if (!source.ends_with('/')) source += '/';
  // rsync writes only below the folder that was opened and checked: it
  // gets the descriptor, and the folder's name is never looked up again.
  // Exactly the listed entries (on its standard input), named byte for
  // byte (--from0): none is read as a pattern or an option. Each of them
  // is one the tool wrote, so each is copied: rsync's quick check would
  // skip one that has the folder's size and time to the second.
  const std::vector<std::string> argv = {rsync.native(),
                                         "-a",
                                         "--no-D",
                                         "--ignore-times",
                                         "--from0",
                                         "--files-from=-",
                                         "--",
                                         operand(source),
                                         util::format("/proc/self/fd/{}/", kFolderFd)};
  process::RunOptions options;
  options.fds = {{kFolderFd, folder_fd}};
  options.in = process::Input::Fd;
  options.in_fd = listed->get();
  options.time_limit = kRsyncTimeLimit;
  options.out = process::Output::Inherit;
  options.err = process::Output::Inherit;
  process::RunResult run = process::run(argv, process::current_environment(), options);
  if (!run.started()) return util::format("rsync spawn: {}", util::os_error_text(run.spawn_error));
  if (!run.succeeded()) {
    int code = run.exit ? run.exit->code : -1;
    if (run.timed_out)
      util::log::warn(kLogTarget, "rsync for {} ran longer than {} minutes and was stopped",
                      util::lossy_utf8(folder.native()), kRsyncTimeLimit.count());
    return util::format("rsync exited {} for {} → {}", code, util::lossy_utf8(upper.native()),
                        util::lossy_utf8(folder.native()));
  }
  return std::nullopt;
}

}  // namespace

uint64_t count_files_recursive(const fs::path& dir) {
  UniqueFd top(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) return 0;
  uint64_t n = 0;
  std::function<void(int, int)> count = [&](int fd, int depth) {
    if (depth > kMaxDepth) return;
    for (const auto& [name, type] : list_dir(fd)) {
      bool is_dir = type == DT_DIR;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        is_dir = S_ISDIR(st.st_mode);
      }
      if (!is_dir) {
        ++n;
        continue;
      }
      UniqueFd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) count(sub.get(), depth + 1);
    }
  };
  count(top.get(), 1);
  return n;
}

bool walk_mirror(const fs::path& upper, int folder_fd, MirrorSink& sink) {
  UniqueFd top(::open(upper.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top) return true;
  const std::string root;
  MirrorWalk walk(sink, longest_rel_for(upper));
  return walk.directory(Frame{top.get(), folder_fd, folder_fd >= 0, false, false, Place::worktree, &root, 1});
}

util::Result<OverlayPlan> plan_overlay_apply(const fs::path& upper, int folder_fd) {
  UniqueFd top(::open(upper.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top) return util::err(util::format("cannot read {}: {}", util::lossy_utf8(upper.native()), util::os_error_text(errno)));
  OverlayPlan plan;
  PlanSink sink(plan);
  (void)walk_mirror(upper, folder_fd, sink);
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

std::optional<std::string> unappliable_refusal(const fs::path& folder, const OverlayPlan& plan) {
  if (plan.unappliable.empty()) return std::nullopt;
  std::string text = util::format(
      "nothing was applied: {} {} in the mirror of {} cannot be copied onto it (remove {} in a session, or Discard):",
      plan.unappliable.size(), plan.unappliable.size() == 1 ? "entry" : "entries", util::lossy_utf8(folder.native()),
      plan.unappliable.size() == 1 ? "it" : "them");
  for (size_t i = 0; i < plan.unappliable.size() && i < kNamesInText; ++i)
    text += util::format("\n  • {} — {}", util::shown_name(plan.unappliable[i].rel), plan.unappliable[i].why);
  if (plan.unappliable.size() > kNamesInText)
    text += util::format("\n  … and {} more", plan.unappliable.size() - kNamesInText);
  return text;
}

util::Status apply_overlay_plan(const fs::path& upper, const fs::path& folder, int folder_fd, const OverlayPlan& plan,
                                const fs::path& rsync) {
  struct stat st {};
  if (::fstat(folder_fd, &st) != 0)
    return util::err(util::format("cannot open {}: {}", util::lossy_utf8(folder.native()), util::os_error_text(errno)));
  const std::string shown = util::lossy_utf8(folder.native());
  UniqueFd mirror(::open(upper.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!mirror) return util::err(util::format("cannot read {}: {}", util::lossy_utf8(upper.native()), util::os_error_text(errno)));

  // After a failed copy: how many of its entries did arrive, and which not.
  auto copy_report = [&](const std::vector<std::string>& rels) {
    std::vector<std::string> missing;
    for (const auto& rel : rels)
      if (!landed(mirror.get(), folder_fd, rel)) missing.push_back(rel);
    return util::format("{} of {} entries were copied; not copied:{}", rels.size() - missing.size(), rels.size(),
                        name_lines(missing));
  };

  // 1. The copy: nothing of the folder is deleted before it has succeeded.
  if (auto failed = rsync_entries(upper, folder_fd, plan.copies, rsync, folder)) {
    if (failed->starts_with("rsync spawn:")) return util::err(std::move(*failed));
    return util::err(util::format("{}; {}; nothing was deleted and the mirrored changes are kept", *failed,
                                  copy_report(plan.copies)));
  }
  // 2. The deletions: whiteouts, what a directory made anew no longer
  // holds, and the entries whose kind changed.
  size_t deleted = 0, total = plan.deletions.size() + plan.replaced.size();
  auto stop_deleting = [&](const util::Status& why) {
    return util::err(util::format(
        "every new or changed file was copied into {}, but a deletion failed ({}); {} of {} deletions were applied, "
        "{} entries that replace another kind were not copied; the mirrored changes are kept",
        shown, why.error(), deleted, total, plan.later_copies.size()));
  };
  for (const auto& rel : plan.deletions) {
    if (auto done = delete_in_folder(folder_fd, st.st_dev, rel); !done.ok()) return stop_deleting(done);
    ++deleted;
  }
  size_t trimmed = 0;
  for (const auto& rel : plan.opaque)
    if (auto done = trim_to_mirror(folder_fd, st.st_dev, mirror.get(), rel, &trimmed); !done.ok())
      return stop_deleting(done);
  for (const auto& rel : plan.replaced) {
    if (auto done = delete_in_folder(folder_fd, st.st_dev, rel); !done.ok()) return stop_deleting(done);
    ++deleted;
  }
  // 3. What replaces the entries just deleted.
  if (auto failed = rsync_entries(upper, folder_fd, plan.later_copies, rsync, folder))
    return util::err(util::format(
        "every new or changed file was copied into {} and every deletion applied, but the entries that replace "
        "another kind were not all copied: {}; {}; the mirrored changes are kept",
        shown, *failed, copy_report(plan.later_copies)));
  return {};
}

util::Result<OverlayPlan> apply_overlay_folder(const fs::path& upper, const fs::path& folder, const fs::path& rsync,
                                               const std::optional<sandbox::FolderIdentity>& expected) {
  auto target = open_mirrored_folder(folder, expected);
  if (!target.ok()) return util::err(std::move(target).error());
  auto plan = plan_overlay_apply(upper, target->get());
  if (!plan.ok()) return util::err(std::move(plan).error());
  if (auto refusal = unappliable_refusal(folder, *plan)) return util::err(std::move(*refusal));
  if (auto done = apply_overlay_plan(upper, folder, target->get(), *plan, rsync); !done.ok())
    return util::err(std::move(done).error());
  return plan;
}

void reset_overlay_dirs(const fs::path& upper, const fs::path& work) {
  for (const auto& dir : {upper, work}) {
    (void)remove_tree(dir);
    std::error_code ec;
    fs::create_directories(dir, ec);
  }
}

void keep_only_held_back(const fs::path& upper, const fs::path& work, const std::vector<MirrorEntry>& held_back) {
  if (held_back.empty()) return reset_overlay_dirs(upper, work);
  std::set<std::string> held, holding;
  for (const auto& e : held_back) {
    held.insert(e.rel);
    for (size_t slash = e.rel.find('/'); slash != std::string::npos; slash = e.rel.find('/', slash + 1))
      holding.insert(e.rel.substr(0, slash));
  }
  UniqueFd top(::open(upper.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top) return reset_overlay_dirs(upper, work);
  // `fresh_space`: the attribute namespace of the nearest directory that
  // was made anew, or none. A kept directory below one stays made anew:
  // it must go on hiding what the folder has at its place.
  std::function<void(int, const std::string&, const char*)> prune = [&](int fd, const std::string& rel,
                                                                        const char* fresh_space) {
    for (const auto& [name, type] : list_dir(fd)) {
      const std::string here = rel.empty() ? name : rel + "/" + name;
      const bool is_dir = type == DT_DIR;
      if (held.contains(here)) {
        if (is_dir && fresh_space && !overlay_attrs(fd, name).opaque) {
          const std::string path = util::format("/proc/self/fd/{}/{}", fd, name);
          (void)::lsetxattr(path.c_str(), (std::string(fresh_space) + "overlay.opaque").c_str(), "y", 1, 0);
        }
        continue;
      }
      if (is_dir && holding.contains(here)) {
        const OverlayAttrs attrs = overlay_attrs(fd, name);
        UniqueFd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub) prune(sub.get(), here, attrs.opaque ? attrs.space : fresh_space);
        if (attrs.opaque) {
          // What it replaced is applied: from now on it merges.
          const std::string path = util::format("/proc/self/fd/{}/{}", fd, name);
          (void)::lremovexattr(path.c_str(), (std::string(attrs.space) + "overlay.opaque").c_str());
        }
        continue;
      }
      (void)remove_tree(util::format("/proc/self/fd/{}/{}", fd, name));
    }
  };
  prune(top.get(), "", nullptr);
  (void)remove_tree(work);
  std::error_code ec;
  fs::create_directories(work, ec);
}

}  // namespace holvik::environment
