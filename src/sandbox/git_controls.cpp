#include "sandbox/git_controls.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <string_view>

#include "sandbox/path_ops.hpp"
#include "util/format.hpp"
#include "util/text.hpp"

namespace holvik::sandbox::git_controls {

namespace {

// A `.git` file names its git folder on one short line.
constexpr size_t kGitFileBytes = 4096;
// Submodule folders nest (a submodule's own submodules, names with "/").
constexpr int kModuleDepth = 6;

std::string text_of(const fs::path& p) { return util::lossy_utf8(p.native()); }

fs::path join(const fs::path& base, const fs::path& rest) { return rest.empty() ? base : base / rest; }

// The entry is where its name says (no link on the last step).
bool plain(const Host& host, const fs::path& p) {
  auto c = host.canonical(p);
  return c && util::same_path(*c, p);
}

std::vector<std::string> sorted_listing(const Host& host, const fs::path& dir) {
  auto names = host.list_dir(dir).value_or(std::vector<std::string>{});
  std::sort(names.begin(), names.end());
  return names;
}

bool listed(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The folder named by a `.git` file ("gitdir: <path>", relative to the
// file's folder), or nothing.
std::optional<fs::path> gitdir_of_file(const Host& host, const fs::path& file) {
  auto text = host.read_head(file, kGitFileBytes);
  constexpr std::string_view kPrefix = "gitdir: ";
  if (!text || !text->starts_with(kPrefix)) return std::nullopt;
  std::string target = text->substr(kPrefix.size());
  target = target.substr(0, target.find('\n'));
  while (!target.empty() && (target.back() == '\r' || target.back() == ' ')) target.pop_back();
  if (target.empty() || target.find('\0') != std::string::npos) return std::nullopt;
  fs::path p(target);
  return p.is_absolute() ? p : file.parent_path() / p;
}

class Planner {
 public:
  Planner(const std::vector<WritableRoot>& roots, Host& host) : roots_(roots), host_(host) {}

  ControlPlan run() {
    for (const auto& root : roots_)
      for (const auto& git : find_git_entries(root.src, host_))
        entry(git, join(root.dest, remainder_under(git, root.src)));
    return std::move(out_);
  }

 private:
  enum class Folder { Repository, Worktree };

  // Where a host object shows up in the sandbox, when a writable folder
  // holds it.
  std::optional<fs::path> dest_of(const fs::path& src) const {
    for (const auto& root : roots_)
      if (path_at_or_under(src, root.src)) return join(root.dest, remainder_under(src, root.src));
    return std::nullopt;
  }

  void entry(const fs::path& git, const fs::path& dest) {
    auto real = host_.canonical(git);
    if (!real) {
      out_.notes.push_back(util::format("git: {} (a link that leads nowhere; left as it is)", text_of(dest)));
      return;
    }
    if (!util::same_path(*real, git)) {
      // A `.git` link: its git folder is protected where it really is.
      if (auto at = dest_of(*real); at && host_.is_dir(*real)) folder(*real, *at, Folder::Repository, 0);
      return;
    }
    if (host_.is_dir(git)) {
      folder(git, dest, Folder::Repository, 0);
      return;
    }
    // A worktree's or submodule's pointer: rewritten, it would lead the
    // host's git to a folder with a planted config.
    out_.binds.push_back({git, dest, false});
    auto target = gitdir_of_file(host_, git);
    if (!target) return;
    auto real_target = host_.canonical(*target);
    if (!real_target || !host_.is_dir(*real_target)) return;
    if (auto at = dest_of(*real_target)) folder(*real_target, *at, Folder::Repository, 0);
  }

  // Binds one git folder at its own place and its control files
  // read-only; the folder as a whole read-only when that cannot be done
  // file by file.
  void folder(const fs::path& src, const fs::path& dest, Folder kind, int depth) {
    if (std::any_of(done_.begin(), done_.end(), [&](const fs::path& d) { return util::same_path(d, src); })) return;
    done_.push_back(src);
    if (++folders_ > kProtectedRepositories) {
      out_.binds.push_back({src, dest, false});
      out_.notes.push_back(util::format("git: {} (bound read-only: too many git folders)", text_of(dest)));
      return;
    }
    std::vector<ControlBind> binds{{src, dest, true}};
    bool whole = false;
    std::vector<std::string> names = sorted_listing(host_, src);
    auto control = [&](std::string_view name, bool make) {
      fs::path p = src / std::string(name);
      bool present = listed(names, name);
      if (!present && make) {
        if (name == "config")
          (void)host_.write_file(p, "");
        else
          host_.make_dirs(p);
        present = host_.exists(p);
        if (!present) whole = true;
      }
      if (!present) return;
      // A link (even one leading nowhere yet) would let the tool decide
      // what the host's git reads there.
      if (!plain(host_, p)) {
        whole = true;
        return;
      }
      binds.push_back({p, dest / std::string(name), false});
    };
    bool repository = kind == Folder::Repository;
    control("config", repository);
    control("config.worktree", false);
    control("commondir", false);
    if (repository) {
      control("hooks", true);
      control("info", true);
    }
    if (whole) {
      out_.binds.push_back({src, dest, false});
      out_.notes.push_back(
          util::format("git: {} (bound read-only: its control files could not be protected one by one)", text_of(dest)));
      return;
    }
    out_.binds.insert(out_.binds.end(), binds.begin(), binds.end());
    if (!repository) return;
    if (listed(names, "worktrees") && plain(host_, src / "worktrees") && host_.is_dir(src / "worktrees"))
      for (const auto& name : sorted_listing(host_, src / "worktrees")) {
        fs::path w = src / "worktrees" / name;
        if (plain(host_, w) && host_.is_dir(w)) folder(w, dest / "worktrees" / name, Folder::Worktree, depth);
      }
    if (listed(names, "modules")) modules(src / "modules", dest / "modules", depth + 1);
  }

  // Submodules' git folders: "modules/<name>", where a name may hold "/".
  void modules(const fs::path& src, const fs::path& dest, int depth) {
    if (depth > kModuleDepth || !plain(host_, src) || !host_.is_dir(src)) return;
    for (const auto& name : sorted_listing(host_, src)) {
      fs::path m = src / name;
      if (!plain(host_, m) || !host_.is_dir(m)) continue;
      if (host_.exists(m / "HEAD"))
        folder(m, dest / name, Folder::Repository, depth);
      else
        modules(m, dest / name, depth + 1);
    }
  }

  const std::vector<WritableRoot>& roots_;
  Host& host_;
  ControlPlan out_;
  std::vector<fs::path> done_;
  size_t folders_ = 0;
};

}  // namespace

ControlPlan plan_git_controls(const std::vector<WritableRoot>& roots, Host& host) { return Planner(roots, host).run(); }

std::vector<fs::path> find_git_entries(const fs::path& root, const Host& host) {
  std::vector<fs::path> found;
  std::deque<std::pair<fs::path, int>> queue{{root, 0}};
  size_t listed_folders = 0;
  while (!queue.empty() && listed_folders < kSearchedFolders) {
    auto [dir, depth] = queue.front();
    queue.pop_front();
    ++listed_folders;
    for (const auto& name : sorted_listing(host, dir)) {
      fs::path p = dir / name;
      if (name == ".git") {
        found.push_back(p);
        continue;
      }
      if (depth < kSearchDepth && host.is_dir(p) && plain(host, p)) queue.emplace_back(p, depth + 1);
    }
  }
  return found;
}

std::vector<fs::path> repository_markers(const fs::path& root, const Host& host) {
  std::vector<fs::path> out;
  for (const auto& git : find_git_entries(root, host)) {
    out.push_back(git);
    if (fs::path commondir = git / "commondir"; plain(host, git) && host.is_dir(git) && host.exists(commondir))
      out.push_back(commondir);
  }
  return out;
}

std::vector<fs::path> created_since(const fs::path& root, const std::vector<fs::path>& at_launch, const Host& host) {
  std::vector<fs::path> out;
  for (const auto& p : repository_markers(root, host))
    if (std::none_of(at_launch.begin(), at_launch.end(), [&](const fs::path& q) { return util::same_path(p, q); }))
      out.push_back(p);
  return out;
}

}  // namespace holvik::sandbox::git_controls
