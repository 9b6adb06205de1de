#include "sandbox/git_watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>

#include "sandbox/git_includes.hpp"
#include "sandbox/path_ops.hpp"
#include "util/format.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace holvik::sandbox::git_watch {

namespace {

// A `.git` file names its folder on one short line; an index larger than
// this is not read for gitlinks (and says so).
constexpr size_t kGitFileBytes = 4096;
constexpr size_t kIndexBytes = size_t{256} << 20;
constexpr size_t kConfigBytes = size_t{1} << 20;
constexpr int kModuleDepth = 6;
// Names are shown whole up to this many characters, cut in the middle beyond.
constexpr size_t kShownUnits = 400;

struct Meta {
  bool ok = false;
  mode_t mode = 0;
  uint64_t dev = 0, ino = 0;
  Stamp ctime;
  std::optional<Stamp> btime;  // when the file system keeps one
};

Meta meta_of(const fs::path& p) {
  struct statx sx {};
  Meta m;
  if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_CTIME | STATX_BTIME, &sx) != 0)
    return m;
  m.ok = true;
  m.mode = sx.stx_mode;
  m.dev = (uint64_t{sx.stx_dev_major} << 32) | sx.stx_dev_minor;
  m.ino = sx.stx_ino;
  m.ctime = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
  if (sx.stx_mask & STATX_BTIME) m.btime = Stamp{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
  return m;
}

std::optional<std::string> read_file(const fs::path& p, size_t limit) {
  util::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<size_t>(st.st_size) > limit) return std::nullopt;
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

// Entry names and whether each is a folder (not through a link).
std::vector<std::pair<std::string, bool>> listing(const fs::path& dir) {
  std::vector<std::pair<std::string, bool>> out;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.emplace_back(std::string(name), is_dir);
  }
  ::closedir(d);
  return out;
}

std::string text_of(const fs::path& p) { return util::lossy_utf8(p.native()); }

// Every `.git` entry below the roots, folder by folder, never into a `.git`
// folder and never through a link; false when the deadline ended it.
template <class OnGit>
bool walk(const std::vector<fs::path>& roots, Clock::time_point deadline, OnGit&& on_git) {
  std::vector<fs::path> stack(roots.rbegin(), roots.rend());
  size_t listed = 0;
  while (!stack.empty()) {
    // The clock is read once per few folders: most are listed in microseconds.
    if (++listed % 64 == 0 && Clock::now() > deadline) return false;
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    for (auto& [name, is_dir] : listing(dir)) {
      if (name == ".git")
        on_git(dir / name);
      else if (is_dir)
        stack.push_back(dir / name);
    }
  }
  return true;
}

// The git folders under "<git>/modules": "modules/<name>" with "/" in names.
void module_folders(const fs::path& dir, int depth, std::vector<fs::path>& out) {
  if (depth > kModuleDepth) return;
  for (auto& [name, is_dir] : listing(dir)) {
    if (!is_dir) continue;
    fs::path m = dir / name;
    if (meta_of(m / "HEAD").ok) {
      out.push_back(m);
      module_folders(m / "modules", depth + 1, out);
    } else {
      module_folders(m, depth + 1, out);
    }
  }
}

std::string link_key(const fs::path& git, std::string_view path) {
  // As kept on disk (text), so that a record read back compares alike.
  std::string key = text_of(git);
  key += '\n';
  key += util::lossy_utf8(path);
  return key;
}

uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

std::optional<std::vector<std::string>> parse_index(std::string_view bytes, size_t hash) {
  auto u = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t size = bytes.size();
  if (size < 12 + hash || bytes.substr(0, 4) != "DIRC") return std::nullopt;
  const uint32_t version = be32(u + 4), count = be32(u + 8);
  if (version < 2 || version > 4) return std::nullopt;
  std::vector<std::string> out;
  std::string name;  // the previous name, for version 4's shared prefixes
  size_t at = 12;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t start = at;
    if (at + 40 + hash + 2 > size) return std::nullopt;
    const uint32_t mode = be32(u + at + 24);
    at += 40 + hash;
    const uint16_t flags = static_cast<uint16_t>((u[at] << 8) | u[at + 1]);
    at += 2;
    if (version >= 3 && (flags & 0x4000)) at += 2;
    if (version == 4) {
      if (at >= size) return std::nullopt;
      uint64_t strip = u[at] & 127;
      while (u[at++] & 128) {
        if (at >= size || strip > size) return std::nullopt;
        strip = ((strip + 1) << 7) | (u[at] & 127);
      }
      if (strip > name.size()) return std::nullopt;
      size_t end = bytes.find('\0', at);
      if (end == std::string_view::npos) return std::nullopt;
      name.resize(name.size() - strip);
      name.append(bytes.substr(at, end - at));
      at = end + 1;
    } else {
      size_t end = bytes.find('\0', at);
      if (end == std::string_view::npos) return std::nullopt;
      name.assign(bytes.substr(at, end - at));
      if ((flags & 0xFFF) != 0xFFF && name.size() != (flags & 0xFFFu)) return std::nullopt;
      at = start + ((at - start + name.size() + 8) & ~size_t{7});
      if (at > size) return std::nullopt;
    }
    if ((mode & 0170000) == 0160000) out.push_back(name);
  }
  // Extensions ("XXXX" and a length each), then the checksum.
  while (at + hash < size) {
    if (at + 8 > size) return std::nullopt;
    at += 8 + be32(u + at + 4);
  }
  if (at + hash != size) return std::nullopt;
  return out;
}

class Compare {
 public:
  Compare(const Snapshot& s) : s_(s) {}

  void git_entry(const fs::path& git) {
    Meta m = meta_of(git);
    if (!m.ok) return;
    // A `.git` file's pointer, shown as data.
    std::string pointer;
    if (S_ISREG(m.mode))
      if (auto text = read_file(git, kGitFileBytes))
        pointer = util::format(" ({})", util::shown_name(text->substr(0, text->find('\n')), kShownUnits));
    if (unknown(m)) {
      // Everything in a new one is new: it is named once.
      std::string kind = S_ISDIR(m.mode) ? "folder" : S_ISLNK(m.mode) ? "link" : "file";
      add(git, new_at_session(m)
                   ? util::format("a new .git {}{}: the host's git runs what the config it leads to names", kind, pointer)
                   : util::format("a .git {}{} put in place of the one there at launch", kind, pointer));
      return;
    }
    if (!S_ISDIR(m.mode)) {
      if (changed(m)) add(git, util::format("a .git file or link{} written during the session: it points git at another folder", pointer));
      return;
    }
    folder(git, true);
  }

  Report done(bool complete) {
    report_.complete = complete && !index_unread_;
    return std::move(report_);
  }

 private:
  void folder(const fs::path& git, bool repository) {
    for (const char* name : {"config", "config.worktree", "commondir"}) {
      fs::path p = git / name;
      Meta m = meta_of(p);
      if (!m.ok) continue;
      if (std::string_view(name) == "commondir" && (new_at_session(m) || changed(m)))
        add(p, "a commondir added or written during the session: git reads the config of the folder it names");
      else if (changed(m))
        add(p, "changed during the session");
      if (std::string_view(name) != "commondir") includes(p, 0);
    }
    for (const char* sub : {"hooks", "info"})
      for (auto& [name, is_dir] : listing(git / sub)) {
        fs::path p = git / sub / name;
        if (Meta m = meta_of(p); m.ok && (changed(m) || new_at_session(m))) add(p, "changed during the session");
      }
    for (auto& [name, is_dir] : listing(git / "worktrees"))
      if (is_dir) folder(git / "worktrees" / name, false);
    if (!repository) return;
    gitlinks(git);
    std::vector<fs::path> modules;
    module_folders(git / "modules", 0, modules);
    for (const auto& m : modules) {
      Meta mm = meta_of(m);
      if (unknown(mm)) add(m, "a new repository under .git/modules: the host's git enters it through a gitlink");
      folder(m, true);
    }
  }

  void gitlinks(const fs::path& git) {
    auto bytes = read_file(git / "index", kIndexBytes);
    if (!bytes) {
      if (meta_of(git / "index").ok) index_unread_ = true;
      return;
    }
    const bool seen = std::binary_search(s_.gitlinks.begin(), s_.gitlinks.end(), link_key(git, ""));
    if (!seen) return;  // a new repository is reported as such
    for (const auto& path : gitlinks_of_index(*bytes))
      if (!std::binary_search(s_.gitlinks.begin(), s_.gitlinks.end(), link_key(git, path)))
        add(git.parent_path() / path, "a new gitlink (a submodule entry) in the index: git enters the repository it names");
  }

  void includes(const fs::path& config, int depth) {
    if (depth >= git_includes::kIncludeDepth) return;
    auto text = read_file(config, kConfigBytes);
    if (!text) return;
    for (const auto& value : git_includes::include_values(*text)) {
      auto target = git_includes::include_target(value, config, std::nullopt);
      if (!target) continue;
      fs::path t = normalise_lexically(*target);
      if (std::none_of(s_.roots.begin(), s_.roots.end(), [&](const fs::path& r) { return path_at_or_under(t, r); }))
        continue;
      Meta m = meta_of(t);
      if (m.ok && (changed(m) || new_at_session(m))) add(t, "a config file included by a repository's config, written during the session");
      if (m.ok && depth + 1 < git_includes::kIncludeDepth) includes(t, depth + 1);
    }
  }

  bool changed(const Meta& m) const { return m.ctime >= s_.started; }
  bool new_at_session(const Meta& m) const { return m.btime && *m.btime >= s_.started; }
  // Not one of the objects found at launch. When the launch walk did not
  // finish, only an object born during the session counts.
  bool unknown(const Meta& m) const {
    if (std::binary_search(s_.objects.begin(), s_.objects.end(), std::pair{m.dev, m.ino})) return false;
    return s_.complete || !m.btime || new_at_session(m);
  }
  void add(const fs::path& p, std::string what) {
    Finding f{p, std::move(what)};
    if (std::find(report_.findings.begin(), report_.findings.end(), f) == report_.findings.end())
      report_.findings.push_back(std::move(f));
  }

  const Snapshot& s_;
  Report report_;
  bool index_unread_ = false;
};

}  // namespace

Stamp now_stamp() {
  // The precise time: a file written just before may carry a precise
  // change time (newer kernels) that a coarse reading would lag behind.
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const Stamp at{ts.tv_sec, ts.tv_nsec};
  // Files written from now on may carry the coarse time, which lags by up
  // to a tick: return once it has caught up (a few milliseconds), so that
  // every later write is stamped at or after the returned moment.
  for (int i = 0; i < 100; ++i) {
    timespec coarse{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
    if (Stamp{coarse.tv_sec, coarse.tv_nsec} >= at) break;
    timespec nap{0, 1'000'000};
    ::nanosleep(&nap, nullptr);
  }
  return at;
}

std::vector<std::string> gitlinks_of_index(std::string_view bytes) {
  // The object ids' length is the repository's choice (SHA-1 or SHA-256):
  // the one that reads the whole file consistently is it.
  for (size_t hash : {size_t{20}, size_t{32}})
    if (auto links = parse_index(bytes, hash)) return *links;
  return {};
}

Snapshot take(const std::vector<fs::path>& roots, Clock::time_point deadline) {
  Snapshot s;
  s.roots = roots;
  std::set<std::pair<uint64_t, uint64_t>> objects;
  std::set<std::string> links;
  s.complete = walk(roots, deadline, [&](const fs::path& git) {
    Meta m = meta_of(git);
    if (!m.ok) return;
    objects.insert({m.dev, m.ino});
    if (!S_ISDIR(m.mode)) return;
    std::vector<fs::path> folders{git};
    module_folders(git / "modules", 0, folders);
    for (size_t i = 0; i < folders.size(); ++i) {
      if (i > 0)
        if (Meta mm = meta_of(folders[i]); mm.ok) objects.insert({mm.dev, mm.ino});
      auto bytes = read_file(folders[i] / "index", kIndexBytes);
      links.insert(link_key(folders[i], ""));
      if (bytes)
        for (const auto& path : gitlinks_of_index(*bytes)) links.insert(link_key(folders[i], path));
    }
  });
  s.objects.assign(objects.begin(), objects.end());
  s.gitlinks.assign(links.begin(), links.end());
  return s;
}

Report compare(const Snapshot& at_launch, Clock::time_point deadline) {
  Compare c(at_launch);
  bool complete = walk(at_launch.roots, deadline, [&](const fs::path& git) { c.git_entry(git); });
  return c.done(complete);
}

Json snapshot_json(const Snapshot& s) {
  Json j = Json::object();
  j["started"] = {s.started.sec, s.started.nsec};
  Json roots = Json::array();
  for (const auto& r : s.roots) roots.push_back(text_of(r));
  j["roots"] = std::move(roots);
  Json objects = Json::array();
  for (const auto& [dev, ino] : s.objects) objects.push_back({dev, ino});
  j["objects"] = std::move(objects);
  Json links = Json::array();
  for (const auto& l : s.gitlinks) links.push_back(util::lossy_utf8(l));
  j["gitlinks"] = std::move(links);
  j["complete"] = s.complete;
  return j;
}

util::Result<Snapshot> snapshot_from_json(const Json& j) {
  try {
    Snapshot s;
    s.started = {j.at("started").at(0).get<int64_t>(), j.at("started").at(1).get<int64_t>()};
    for (const auto& r : j.at("roots")) s.roots.emplace_back(r.get<std::string>());
    for (const auto& o : j.at("objects")) s.objects.emplace_back(o.at(0).get<uint64_t>(), o.at(1).get<uint64_t>());
    for (const auto& l : j.at("gitlinks")) s.gitlinks.push_back(l.get<std::string>());
    s.complete = j.at("complete").get<bool>();
    std::sort(s.objects.begin(), s.objects.end());
    std::sort(s.gitlinks.begin(), s.gitlinks.end());
    return s;
  } catch (const std::exception& e) {
    return util::err(util::format("git watch record: {}", e.what()));
  }
}

}  // namespace holvik::sandbox::git_watch
