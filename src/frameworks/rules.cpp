// The interpreter of the catalogue's detect and binds lists.
#include <dirent.h>

#include <algorithm>

#include "frameworks/catalog.hpp"
#include "state/dirs.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace holvik::frameworks {
namespace {

namespace fs = std::filesystem;
using discovery::Host;

// /dev holds a few hundred entries; a directory far beyond that is not worth
// walking on the GUI thread.
constexpr size_t kMaxListedEntries = 4096;

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find(sep, i);
    if (j == std::string_view::npos) j = text.size();
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

struct Pattern {
  fs::path path;                        // the path, or the listed directory
  std::vector<std::string_view> prefixes;  // empty: not a listing
  bool listing = false;
  bool under_home = false;
};

// Nothing when a variable the pattern needs is unset. Joined component by
// component, so a HOME written with a trailing slash gives the same paths.
std::optional<Pattern> expand(const Host& host, std::string_view text) {
  Pattern p;
  fs::path out;
  std::string_view rest = text;
  if (text.starts_with("~/")) {
    if (!host.home) return std::nullopt;
    out = *host.home;
    rest = text.substr(2);
    p.under_home = true;
  } else if (text.starts_with("$XDG_RUNTIME_DIR/")) {
    if (!host.runtime_dir) return std::nullopt;
    out = *host.runtime_dir;
    rest = text.substr(17);
  } else {
    out = "/";
    rest = text.substr(1);
  }
  auto parts = split(rest, '/');
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    if (i + 1 == parts.size() && part.find('*') != std::string_view::npos) {
      // The prefixes point into the catalogue's constant text.
      p.listing = true;
      for (std::string_view alt : split(part, '|')) p.prefixes.push_back(alt.substr(0, alt.find('*')));
      break;
    }
    if (part == "$USER") {
      if (!host.user) return std::nullopt;
      out /= *host.user;
    } else {
      out /= fs::path(part);
    }
  }
  p.path = std::move(out);
  return p;
}

// Calls fn(entry path) for each entry of the listing, in directory order,
// until fn answers false.
template <class Fn>
void for_each_match(const Host& host, const Pattern& p, Fn fn) {
  util::DirStream dir(::opendir(host.real(p.path).c_str()));
  if (!dir) return;
  size_t seen = 0;
  while (dirent* e = ::readdir(dir.get())) {
    std::string_view raw(e->d_name);
    if (raw == "." || raw == "..") continue;
    if (++seen > kMaxListedEntries) return;
    std::string name = util::lossy_utf8(raw);
    bool match = std::any_of(p.prefixes.begin(), p.prefixes.end(),
                             [&](std::string_view pre) { return name.starts_with(pre); });
    if (match && !fn(p.path / fs::path(std::string(raw)))) return;
  }
}

bool pattern_present(const Host& host, std::string_view text) {
  auto p = expand(host, text);
  if (!p) return false;
  if (!p->listing) return host.exists(p->path);
  bool found = false;
  for_each_match(host, *p, [&](const fs::path&) {
    found = true;
    return false;
  });
  return found;
}

}  // namespace

std::string_view category_word(Category category) {
  switch (category) {
    case Category::Language: return "language";
    case Category::PackageManager: return "packagemanager";
    case Category::BuildTool: return "buildtool";
    case Category::Git: return "git";
    case Category::Ml: return "ml";
    case Category::Device: return "device";
  }
  return "language";
}

bool detect(const FrameworkDef& def, const Host& host) {
  for (std::string_view group : split(def.detect, '&')) {
    auto alternatives = split(group, ' ');
    if (!std::any_of(alternatives.begin(), alternatives.end(),
                     [&](std::string_view alt) { return pattern_present(host, alt); }))
      return false;
  }
  return !def.detect.empty();
}

std::vector<FrameworkBind> binds_of(const FrameworkDef& def, const Host& host, BindMode mode) {
  std::vector<FrameworkBind> out;
  for (std::string_view entry : split(def.binds, ' ')) {
    size_t colon = entry.find(':');
    std::string_view kind = entry.substr(0, colon);
    auto p = expand(host, entry.substr(colon + 1));
    if (!p) continue;
    auto push = [&](const fs::path& path) {
      if (host.exists(path)) out.push_back(kind == "ro" ? FrameworkBind::ro(path) : FrameworkBind::rw(path));
    };
    if (p->listing) {
      for_each_match(host, *p, [&](const fs::path& path) {
        push(path);
        return true;
      });
      continue;
    }
    if (kind == "rw+" && p->under_home && !host.exists(p->path)) {
      // A view reports what a launch would bind; only a launch creates.
      if (mode == BindMode::Plan) {
        out.push_back(FrameworkBind::rw(p->path));
        continue;
      }
      (void)state::make_dirs(host.real(p->path), 0777);
    }
    push(p->path);
  }
  return out;
}

std::vector<FrameworkBind> binds_for(const Host& host, const std::vector<std::string>& ids, BindMode mode) {
  std::vector<FrameworkBind> out;
  for (const std::string& id : ids) {
    const FrameworkDef* def = find_framework(id);
    if (!def) continue;
    for (FrameworkBind& bind : binds_of(*def, host, mode)) {
      bool seen = std::any_of(out.begin(), out.end(),
                              [&](const FrameworkBind& b) { return util::same_path(b.path, bind.path); });
      if (!seen) out.push_back(std::move(bind));
    }
  }
  return out;
}

std::vector<FrameworkBind> binds_for(const std::vector<std::string>& ids) {
  return binds_for(Host::current(), ids, BindMode::Create);
}

std::vector<std::string> default_framework_ids(const Host& host) {
  std::vector<std::string> out;
  for (const FrameworkDef& def : framework_catalog())
    if (def.default_on && detect(def, host)) out.emplace_back(def.id);
  return out;
}

}  // namespace holvik::frameworks
