#include "sandbox/git_controls.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <optional>
#include <string_view>

#include "sandbox/git_includes.hpp"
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

// A config file is read whole up to this size; git's own are far smaller.
constexpr size_t kConfigBytes = 1 << 20;

bool blank(char c) { return c == ' ' || c == '\t'; }

class Planner {
 public:
  Planner(const std::vector<WritableRoot>& roots, Host& host, PlaceholderMaker placeholders)
      : roots_(roots), host_(host), make_placeholders_(std::move(placeholders)) {
    if (auto h = host.env("HOME"); h && !h->empty() && h->front() == '/') home_ = fs::path(*h);
  }

  ControlPlan run() {
    for (const auto& root : roots_)
      for (const auto& git : find_git_entries(root.src, host_))
        entry(git, join(root.dest, remainder_under(git, root.src)));
    // The user's own configs may include a file in a writable folder too.
    if (home_) {
      auto xdg = host_.env("XDG_CONFIG_HOME");
      fs::path xdg_dir = xdg && !xdg->empty() && xdg->front() == '/' ? fs::path(*xdg) : *home_ / ".config";
      for (const fs::path& global : {*home_ / ".gitconfig", xdg_dir / "git" / "config"}) includes_of(global, 0);
    }
    return std::move(out_);
  }

 private:
  enum class Folder { Repository, Worktree, Module };

  // The writable folder holding a host object.
  const WritableRoot* root_of(const fs::path& src) const {
    for (const auto& root : roots_)
      if (path_at_or_under(src, root.src)) return &root;
    return nullptr;
  }
  // Where a host object shows up in the sandbox, when a writable folder
  // holds it.
  std::optional<fs::path> dest_of(const fs::path& src) const {
    if (const WritableRoot* root = root_of(src)) return join(root->dest, remainder_under(src, root->src));
    return std::nullopt;
  }
  bool mirrored(const fs::path& src) const {
    const WritableRoot* root = root_of(src);
    return root && root->mirrored;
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
    const bool mirror = mirrored(src);
    if (++folders_ > kProtectedRepositories) {
      out_.binds.push_back({src, dest, false});
      out_.notes.push_back(util::format("git: {} (bound read-only: too many git folders)", text_of(dest)));
      return;
    }
    std::vector<ControlBind> binds{{src, dest, true}};
    bool whole = false;
    std::vector<std::string> names = sorted_listing(host_, src);
    enum class Missing { Leave, Dir, EmptyFile, Commondir };
    auto control = [&](std::string_view name, Missing make) {
      fs::path p = src / std::string(name);
      if (!listed(names, name)) {
        if (make == Missing::Leave) return;
        if (mirror) {
          // The host folder stays as it is; ours stands in for the file.
          if (!placeholders_) placeholders_ = make_placeholders_ ? make_placeholders_() : Placeholders{};
          const fs::path& stand_in = make == Missing::Dir         ? placeholders_->empty_dir
                                     : make == Missing::Commondir ? placeholders_->commondir
                                                                  : placeholders_->empty_file;
          if (stand_in.empty())
            whole = true;
          else
            binds.push_back({stand_in, dest / std::string(name), false});
          return;
        }
        if (make == Missing::Dir)
          host_.make_dirs(p);
        else
          (void)host_.write_file(p, make == Missing::Commondir ? kOwnCommondir : "");
        if (!host_.exists(p)) {
          whole = true;
          return;
        }
      }
      // A link (even one leading nowhere yet) would let the tool decide
      // what the host's git reads there.
      if (!plain(host_, p)) {
        whole = true;
        return;
      }
      binds.push_back({p, dest / std::string(name), false});
    };
    const bool repository = kind != Folder::Worktree;
    if (kind == Folder::Module) drop_core_worktree(src / "config");
    control("config", repository ? Missing::EmptyFile : Missing::Leave);
    control("config.worktree", Missing::EmptyFile);
    control("commondir", Missing::Commondir);
    if (repository) {
      control("hooks", Missing::Dir);
      control("info", Missing::Dir);
      control("modules", Missing::Dir);
    }
    if (whole) {
      out_.binds.push_back({src, dest, false});
      out_.notes.push_back(
          util::format("git: {} (bound read-only: its control files could not be protected one by one)", text_of(dest)));
      return;
    }
    out_.binds.insert(out_.binds.end(), binds.begin(), binds.end());
    for (const char* config : {"config", "config.worktree"}) includes_of(src / config, 0);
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
        folder(m, dest / name, Folder::Module, depth);
      else
        modules(m, dest / name, depth + 1);
    }
  }

  // A submodule's `core.worktree` taken out of its config (see the header).
  void drop_core_worktree(const fs::path& config) {
    if (!plain(host_, config)) return;
    auto text = host_.read_head(config, kConfigBytes + 1);
    if (!text || text->size() > kConfigBytes) return;
    if (auto kept = without_core_worktree(*text); kept && !host_.write_file(config, *kept))
      out_.notes.push_back(util::format("git: {} (core.worktree could not be taken out; `git submodule update` "
                                        "will fail inside)",
                                        text_of(config)));
  }

  // The files a config includes, read-only where a writable folder holds
  // them; followed as deep as git follows them.
  void includes_of(const fs::path& config, int depth) {
    if (depth >= git_includes::kIncludeDepth) return;
    auto real = host_.canonical(config);
    if (!real) return;
    auto text = host_.read_head(*real, kConfigBytes);
    if (!text) return;
    for (const auto& value : git_includes::include_values(*text)) {
      auto target = git_includes::include_target(value, *real, home_);
      if (!target) continue;
      auto real_target = host_.canonical(*target);
      if (!real_target) {
        if (fs::path seen = normalise_lexically(*target); dest_of(seen))
          out_.notes.push_back(util::format(
              "git: {} (included by {}; missing: a file made there is not protected, the session reports it)",
              text_of(seen), text_of(*real)));
        continue;
      }
      if (std::any_of(included_.begin(), included_.end(), [&](const fs::path& d) { return util::same_path(d, *real_target); }))
        continue;
      included_.push_back(*real_target);
      if (auto at = dest_of(*real_target); at && !host_.is_dir(*real_target)) out_.binds.push_back({*real_target, *at, false});
      includes_of(*real_target, depth + 1);
    }
  }

  const std::vector<WritableRoot>& roots_;
  Host& host_;
  PlaceholderMaker make_placeholders_;
  std::optional<Placeholders> placeholders_;
  std::optional<fs::path> home_;
  ControlPlan out_;
  std::vector<fs::path> done_, included_;
  size_t folders_ = 0;
};

}  // namespace

ControlPlan plan_git_controls(const std::vector<WritableRoot>& roots, Host& host, PlaceholderMaker placeholders) {
  return Planner(roots, host, std::move(placeholders)).run();
}

std::optional<std::string> without_core_worktree(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_core = false, dropped = false;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(at, next - at);
    at = next;
    size_t i = 0;
    while (i < line.size() && blank(line[i])) ++i;
    if (i < line.size() && line[i] == '[') {
      size_t close = line.find(']', i);
      std::string head(line.substr(i + 1, close == std::string_view::npos ? 0 : close - i - 1));
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      in_core = head == "core";
      // A key on the header's line is kept: git never writes one there.
    } else if (in_core) {
      std::string key;
      size_t k = i;
      while (k < line.size() && (std::isalnum(static_cast<unsigned char>(line[k])) || line[k] == '-'))
        key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(line[k++]))));
      while (k < line.size() && blank(line[k])) ++k;
      // A value continued on the next line is left alone.
      bool continued = line.find_last_not_of("\r\n") != std::string_view::npos &&
                       line[line.find_last_not_of("\r\n")] == '\\';
      if (key == "worktree" && (k >= line.size() || line[k] == '=' || line[k] == '\n') && !continued) {
        dropped = true;
        continue;
      }
    }
    out.append(line);
  }
  if (!dropped) return std::nullopt;
  return out;
}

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
    // One naming the folder itself (made before a launch) leads nowhere.
    if (fs::path commondir = git / "commondir"; plain(host, git) && host.is_dir(git) && host.exists(commondir) &&
                                                host.read_head(commondir, 8) != std::string(kOwnCommondir))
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
