#include "sandbox/path_ops.hpp"

namespace holvik::sandbox {

namespace fs = std::filesystem;

std::vector<std::string> path_components(const fs::path& p) {
  const std::string& s = p.native();
  std::vector<std::string> out;
  size_t i = 0;
  if (!s.empty() && s[0] == '/') {
    out.emplace_back("/");
    while (i < s.size() && s[i] == '/') ++i;
  }
  while (i < s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string part = s.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    i = j;
    while (i < s.size() && s[i] == '/') ++i;
  }
  return out;
}

namespace {
// -1: p is not at or under base; otherwise the number of extra components.
long depth_below(const fs::path& p, const fs::path& base) {
  auto cp = path_components(p);
  auto cb = path_components(base);
  if (cb.size() > cp.size()) return -1;
  for (size_t i = 0; i < cb.size(); ++i)
    if (cp[i] != cb[i]) return -1;
  return static_cast<long>(cp.size() - cb.size());
}
}  // namespace

bool path_at_or_under(const fs::path& p, const fs::path& base) { return depth_below(p, base) >= 0; }
bool path_strictly_under(const fs::path& p, const fs::path& base) { return depth_below(p, base) > 0; }

fs::path normalise_lexically(const fs::path& p) {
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
