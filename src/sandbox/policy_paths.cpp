/*
 * Turns profile entries into host paths and template values into text. An entry is tried as an
 * absolute path, then against the known placeholders, then as "~/"; the first form that matches
 * decides, and anything else gives nothing. Template values take a looser route through repeated
 * text replacement, where an unknown placeholder simply stays in the text.
 */
#include "sandbox/policy_paths.hpp"

#include "util/text.hpp"

namespace holvik::sandbox {

namespace fs = std::filesystem;

namespace {

// The base with the remainder appended: one leading "/" of the remainder is
// dropped; a remainder that is still absolute replaces the base.
fs::path append_remainder(const fs::path& base, std::string_view rest) {
  // With base "/w", the rest "/src" becomes "src" and yields "/w/src"; left absolute, it would
  // replace the base, because that is how path's operator/ treats an absolute right side.
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) return base;
  return base / fs::path(std::string(rest));
}

// substr clamps the count to the length of s, so a shorter s compares unequal instead of being
// read past its end.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::optional<fs::path> resolve_policy_path(std::string_view entry, const fs::path& workspace,
                                            const std::optional<fs::path>& home,
                                            const std::optional<fs::path>& config_dir) {
  if (entry.empty() || entry.find('\0') != std::string_view::npos) return std::nullopt;
  // An absolute entry is taken literally: "/srv/{home}" keeps its braces.
  if (entry.front() == '/') return fs::path(std::string(entry));
  struct Base {
    std::string_view placeholder;
    const fs::path* base;
  };
  const Base bases[] = {
      {"{workspace}", &workspace},
      {"{home}", home ? &*home : nullptr},
      {"{config_dir}", config_dir ? &*config_dir : nullptr},
  };
  for (const Base& b : bases) {
    if (!starts_with(entry, b.placeholder)) continue;
    if (!b.base) return std::nullopt;
    // A placeholder stands for a whole folder: "{workspace}../envB" would
    // otherwise become "<workspace>/../envB" and reach a sibling while no
    // component of the entry reads "..".
    if (std::string_view rest = entry.substr(b.placeholder.size()); !rest.empty() && rest.front() != '/')
      return std::nullopt;
    return append_remainder(*b.base, entry.substr(b.placeholder.size()));
  }
  if (starts_with(entry, "~/")) {
    if (!home) return std::nullopt;
    std::string_view rest = entry.substr(2);
    // Joining an empty path would add a trailing slash, so "~/" returns the home itself.
    if (rest.empty()) return *home;
    return *home / fs::path(std::string(rest));
  }
  return std::nullopt;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  // An empty search text matches at every position without advancing, so the loop below would
  // never end.
  if (from.empty()) return std::string(text);
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    // Continues after the match in the source, so inserted text is not scanned again: "a" replaced
    // by "aa" turns "aba" into "aabaa".
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string expand_template_value(std::string_view value, const fs::path& workspace,
                                  const std::optional<fs::path>& home, const std::optional<fs::path>& config_dir,
                                  std::string_view project_id) {
  std::string out = replace_all(value, "{workspace}", util::lossy_utf8(workspace.native()));
  if (home) out = replace_all(out, "{home}", util::lossy_utf8(home->native()));
  if (config_dir) out = replace_all(out, "{config_dir}", util::lossy_utf8(config_dir->native()));
  return replace_all(out, "{project_id}", project_id);
}

}  // namespace holvik::sandbox
