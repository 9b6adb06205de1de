/*
 * Copies literal text and stops just after each "{}", so that format() can append one argument per
 * call; "{{}}" comes out as "{}".
 */
#include "util/format.hpp"

namespace holvik::util::detail {

size_t copy_until_placeholder(std::string& out, std::string_view fmt, size_t pos) {
  while (pos < fmt.size()) {
    char c = fmt[pos];
    if (c == '{' && pos + 1 < fmt.size() && fmt[pos + 1] == '}') return pos + 2;
    if ((c == '{' || c == '}') && pos + 1 < fmt.size() && fmt[pos + 1] == c) {
      out += c;
      pos += 2;
      continue;
    }
    out += c;
    ++pos;
  }
  return std::string_view::npos;
}

}  // namespace holvik::util::detail
