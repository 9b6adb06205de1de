/*
 * Splits a path's text into components and derives both the parent and the final name from that
 * list, so the two answers agree on what counts as a component.
 */
#include "state/path_parts.hpp"

#include <string_view>
#include <vector>

namespace holvik::state {
namespace {

struct Parts {
  bool root = false;               // starts with "/"
  // Views into the text given to split, which must outlive them.
  std::vector<std::string_view> names;  // the remaining components; a leading "." is kept
};

Parts split(const std::string& text) {
  Parts parts;
  std::string_view s(text);
  parts.root = !s.empty() && s.front() == '/';
  bool first = true;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view c = s.substr(i, j - i);
    if (!c.empty()) {
      // "./a//b/." gives ".", "a" and "b", while "/./a" gives only "a".
      if (c != "." || (first && !parts.root)) parts.names.push_back(c);
      first = false;
    }
    i = j + 1;
  }
  return parts;
}

}  // namespace

std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path) {
  Parts parts = split(path.native());
  if (parts.names.empty()) return std::nullopt;
  std::string out = parts.root ? "/" : "";
  // Leaves out the last name: "/a/b/" gives "/a", and "/a" gives "/".
  for (size_t i = 0; i + 1 < parts.names.size(); ++i) {
    if (i > 0) out += '/';
    out += parts.names[i];
  }
  return std::filesystem::path(out);
}

std::optional<std::string> file_name_of(const std::filesystem::path& path) {
  Parts parts = split(path.native());
  if (parts.names.empty()) return std::nullopt;
  std::string_view last = parts.names.back();
  if (last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

}  // namespace holvik::state
