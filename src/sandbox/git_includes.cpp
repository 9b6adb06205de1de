/*
 * Finds the files a git config includes and turns each value into a path, working on text alone
 * without touching the file system. include_values goes through the config line by line,
 * remembering the current section, and hands what follows an equals sign to value_of. Its callers
 * pass the raw values one at a time to include_target, then resolve or normalise the path
 * themselves.
 */
#include "sandbox/git_includes.hpp"

#include <cctype>

namespace holvik::sandbox::git_includes {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// One config line's value as git reads it: quotes joined, escapes
// decoded, a comment ended. `more` is set when a backslash at the end asks
// for the next line.
std::string value_of(std::string_view raw, bool& more) {
  std::string out;
  bool quoted = false;
  more = false;
  size_t i = 0;
  while (i < raw.size() && blank(raw[i])) ++i;
  // Blanks are stored as they come and cut at the end: for "a b" followed by two blanks and a #
  // comment, out grows to 5 characters, kept stays at 3 and the result is "a b". A blank inside
  // quotes moves kept along, so it survives.
  size_t kept = 0;  // length without trailing blanks outside quotes
  for (; i < raw.size(); ++i) {
    char c = raw[i];
    if (!quoted && (c == '#' || c == ';')) break;
    if (c == '"') {
      quoted = !quoted;
      kept = out.size();
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= raw.size()) {
        more = true;
        break;
      }
      char n = raw[++i];
      out.push_back(n == 'n' ? '\n' : n == 't' ? '\t' : n == 'b' ? '\b' : n);
      kept = out.size();
      continue;
    }
    out.push_back(c);
    if (quoted || !blank(c)) kept = out.size();
  }
  // A value that goes on keeps its trailing blanks, as they separate it from the next line's text.
  if (!more) out.resize(kept);
  return out;
}

}  // namespace

std::vector<std::string> include_values(std::string_view text) {
  std::vector<std::string> out;
  std::string section;  // lower case: "include", "includeif" or anything else
  bool subsection = false;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t i = 0;
    while (i < line.size() && blank(line[i])) ++i;
    if (i < line.size() && line[i] == '[') {
      size_t close = line.find(']', i);
      std::string_view head = line.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1);
      size_t name_end = 0;
      while (name_end < head.size() && !blank(head[name_end]) && head[name_end] != '"') ++name_end;
      std::string name = lower(head.substr(0, name_end));
      // "[a.b]" is the old spelling of a subsection.
      subsection = name.find('.') != std::string::npos || head.find('"') != std::string_view::npos;
      // [includeIf "gitdir:x"] gives "includeif" with a subsection. [include.a] gives "include"
      // with one, which the wanted test below turns down.
      section = name.substr(0, name.find('.'));
      // A key may follow the header on the same line.
      if (close == std::string_view::npos) continue;
      line = line.substr(close + 1);
      i = 0;
      while (i < line.size() && blank(line[i])) ++i;
    }
    if (i >= line.size() || line[i] == '#' || line[i] == ';') continue;
    size_t key_end = i;
    while (key_end < line.size() && (std::isalnum(static_cast<unsigned char>(line[key_end])) || line[key_end] == '-'))
      ++key_end;
    std::string key = lower(line.substr(i, key_end - i));
    size_t eq = key_end;
    while (eq < line.size() && blank(line[eq])) ++eq;
    std::string value;
    if (eq < line.size() && line[eq] == '=') {
      bool more = false;
      value = value_of(line.substr(eq + 1), more);
      // Continuation lines are consumed whatever the key is, so one that happens to read "path =
      // x" is not mistaken for a key of its own.
      while (more && at < text.size()) {
        end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view next = text.substr(at, end - at);
        at = end + 1;
        value += value_of(next, more);
      }
    }
    bool wanted = key == "path" && ((section == "include" && !subsection) || (section == "includeif" && subsection));
    if (wanted && !value.empty()) out.push_back(std::move(value));
  }
  return out;
}

std::optional<std::filesystem::path> include_target(std::string_view value, const std::filesystem::path& config_file,
                                                    const std::optional<std::filesystem::path>& home) {
  if (value.empty() || value.find('\0') != std::string_view::npos) return std::nullopt;
  if (value.starts_with("%(prefix)/")) return std::nullopt;
  if (value.starts_with("~/")) {
    // With no home given, as when git_watch compares, "~/" values are left out.
    if (!home) return std::nullopt;
    return *home / std::string(value.substr(2));
  }
  if (value.front() == '~') return std::nullopt;
  std::filesystem::path p{std::string(value)};
  // Any ".." stays in the result: "../x" named in /r/.git/config gives /r/.git/../x.
  return p.is_absolute() ? p : config_file.parent_path() / p;
}

}  // namespace holvik::sandbox::git_includes
