// The blocked-host rule of the filtering proxy. What the user types is
// reduced to a bare lower-case host once, when it is stored; the proxy then
// compares the host a session asks for against those entries by text only,
// so "example.com" also blocks every name under it, but never a name that
// merely ends in the same letters.
#include "environment/hosts.hpp"

#include <algorithm>

#include "environment/unicode_lower.hpp"
#include "util/text.hpp"

namespace holvik::environment {

std::optional<std::string> normalize_blocked_host(std::string_view input) {
  std::string s = lowercase_full(util::trim_unicode(input));
  if (s.empty() || contains_white_space(s)) return std::nullopt;
  if (size_t p = s.find("://"); p != std::string::npos) s.erase(0, p + 3);
  if (size_t p = s.rfind('@'); p != std::string::npos) s.erase(0, p + 1);
  if (size_t p = s.find_first_of("/?#"); p != std::string::npos) s.resize(p);
  if (s.starts_with("*.")) s.replace(0, 2, ".");
  while (!s.empty() && s.back() == '.') s.pop_back();
  // A port is cut only when it is unambiguous: one ':' and digits after it
  // (an IPv6 literal has more than one ':' and is left whole).
  if (std::count(s.begin(), s.end(), ':') == 1) {
    size_t colon = s.find(':');
    bool digits = std::all_of(s.begin() + static_cast<std::ptrdiff_t>(colon) + 1, s.end(),
                              [](char c) { return c >= '0' && c <= '9'; });
    if (digits) s.resize(colon);
  }
  if (s.empty() || s == "." || s.find('*') != std::string::npos) return std::nullopt;
  return s;
}

bool host_blocked(std::string_view host, const std::vector<std::string>& blocked) {
  std::string h = util::trim_unicode(host);
  while (!h.empty() && h.back() == '.') h.pop_back();
  h = lowercase_full(h);
  if (h.empty() || blocked.empty()) return false;
  for (const auto& entry : blocked) {
    auto normalized = normalize_blocked_host(entry);
    if (!normalized) continue;
    std::string_view e = *normalized;
    if (e.starts_with('.')) e.remove_prefix(1);
    if (e.empty()) continue;
    if (h == e) return true;
    if (h.size() > e.size() && h.ends_with(e) && h[h.size() - e.size() - 1] == '.') return true;
  }
  return false;
}

}  // namespace holvik::environment
