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
  fs::path path;  // the path, or the listed directory
  bool listing = false;
  std::vector<std::string_view> prefixes;  // of a listing; "" matches every entry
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

// The path's components, without empty and "." ones.
std::vector<fs::path> parts_of(const fs::path& p) {
  std::vector<fs::path> out;
  for (const fs::path& c : p)
    if (!c.empty() && c != ".") out.push_back(c);
  return out;
}

// Strictly below HOME, compared component by component.
bool below_home(const Host& host, const fs::path& path) {
  if (!host.home) return false;
  auto home = parts_of(*host.home), inner = parts_of(path);
  return inner.size() > home.size() && std::equal(home.begin(), home.end(), inner.begin());
}

bool home_exists(const Host& host, std::string_view rel) {
  auto p = host.home_path(rel);
  return p && host.exists(*p);
}

void push_ro(std::vector<FrameworkBind>& binds, const Host& host, const fs::path& path) {
  if (host.exists(path)) binds.push_back(FrameworkBind::ro(path));
}

void push_rw(std::vector<FrameworkBind>& binds, const Host& host, const fs::path& path) {
  if (host.exists(path)) binds.push_back(FrameworkBind::rw(path));
}

// A missing directory below HOME is created first for a launch; a view
// reports it as the launch would bind it and creates nothing.
void push_rw_create(std::vector<FrameworkBind>& binds, const Host& host, const fs::path& path, BindMode mode) {
  if (!host.exists(path) && below_home(host, path)) {
    if (mode == BindMode::Plan) {
      binds.push_back(FrameworkBind::rw(path));
      return;
    }
    (void)state::make_dirs(host.real(path), 0777);
  }
  push_rw(binds, host, path);
}

bool pattern_present(const Host& host, std::string_view text) {
  if (text.starts_with("~/") && text.find('*') == std::string_view::npos) return home_exists(host, text.substr(2));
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
      // A per-environment directory exists whether or not the host has
      // the folder; only home folders are ever given one.
      if (kind == "env") {
        if (below_home(host, path)) out.push_back(FrameworkBind::env(path));
        return;
      }
      if (kind == "ro")
        push_ro(out, host, path);
      else if (kind == "rw+")
        push_rw_create(out, host, path, mode);
      else
        push_rw(out, host, path);
    };
    if (p->listing)
      for_each_match(host, *p, [&](const fs::path& path) {
        push(path);
        return true;
      });
    else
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
