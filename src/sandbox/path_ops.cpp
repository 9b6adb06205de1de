#include "sandbox/path_ops.hpp"

#include <optional>
#include <string_view>

namespace holvik::sandbox {

namespace fs = std::filesystem;

namespace {

// A path's components ("/" first for an absolute path; empty ones and "."
// skipped), read one at a time without copying.
class ComponentReader {
 public:
  explicit ComponentReader(std::string_view s) : s_(s), root_(!s.empty() && s[0] == '/') {}
  std::optional<std::string_view> next() {
    if (root_) {
      root_ = false;
      return std::string_view("/");
    }
    while (i_ < s_.size()) {
      while (i_ < s_.size() && s_[i_] == '/') ++i_;
      size_t j = s_.find('/', i_);
      if (j == std::string_view::npos) j = s_.size();
      std::string_view part = s_.substr(i_, j - i_);
      i_ = j;
      if (!part.empty() && part != ".") return part;
    }
    return std::nullopt;
  }

 private:
  std::string_view s_;
  bool root_;
  size_t i_ = 0;
};

// Whether the next components of `in` are those of `base`.
bool starts_with(ComponentReader& in, ComponentReader base) {
  while (auto b = base.next()) {
    auto c = in.next();
    if (!c || *c != *b) return false;
  }
  return true;
}

long remaining(ComponentReader& in) {
  long extra = 0;
  while (in.next()) ++extra;
  return extra;
}

// -1: p is not at or under base; otherwise the number of extra components.
// Asked for every rule against every path a plan considers: no copies.
long depth_below(const fs::path& p, const fs::path& base) {
  ComponentReader in_p(p.native());
  return starts_with(in_p, ComponentReader(base.native())) ? remaining(in_p) : -1;
}
}  // namespace

std::vector<std::string> path_components(const fs::path& p) {
  std::vector<std::string> out;
  ComponentReader in(p.native());
  while (auto part = in.next()) out.emplace_back(*part);
  return out;
}
bool path_at_or_under(const fs::path& p, const fs::path& base) { return depth_below(p, base) >= 0; }
bool path_strictly_under(const fs::path& p, const fs::path& base) { return depth_below(p, base) > 0; }

bool path_at_or_under_joined(const fs::path& p, const fs::path& base, std::string_view tail) {
  if (!tail.empty() && tail.front() == '/') return path_at_or_under(p, fs::path(tail));  // as base / tail is
  ComponentReader in_p(p.native());
  return starts_with(in_p, ComponentReader(base.native())) && starts_with(in_p, ComponentReader(tail));
}

namespace {

// No empty, "." or ".." component and no separator at the end: the path is
// its own normal form. Most paths a plan meets are, and a plan meets some
// hundreds of them.
bool already_normal(std::string_view s) {
  if (s.empty()) return false;
  if (s == "/") return true;
  if (s.back() == '/') return false;
  size_t start = s[0] == '/' ? 1 : 0;
  while (start <= s.size()) {
    size_t end = s.find('/', start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view part = s.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

fs::path normalise_lexically(const fs::path& p) {
  if (already_normal(p.native())) return p;
  auto parts = path_components(p);
  std::vector<std::string> kept;
  bool absolute = !parts.empty() && parts[0] == "/";
  for (size_t i = absolute ? 1 : 0; i < parts.size(); ++i) {
    if (parts[i] == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
        continue;
      }
      if (absolute) continue;  // "/.." is "/"
    }
    kept.push_back(parts[i]);
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  if (out.empty()) return fs::path(".");
  return fs::path(out);
}

fs::path remainder_under(const fs::path& p, const fs::path& base) {
  auto cp = path_components(p);
  size_t skip = path_components(base).size();
  std::string out;
  for (size_t i = skip; i < cp.size(); ++i) {
    if (!out.empty()) out += '/';
    out += cp[i];
  }
  return fs::path(out);
}

}  // namespace holvik::sandbox
