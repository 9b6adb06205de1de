/*
 * Rewrites named groups in one left-to-right scan that keeps track of escapes and character
 * classes, then compiles the result, so a caller gets either a ready matcher or RE2's error text.
 */
#include "profile/pattern.hpp"

namespace holvik::profile {
namespace {
bool starts_group_name(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
}  // namespace

std::string translate_pattern(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 8);
  bool in_class = false;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\') {
      // An escape and the character it escapes travel together.
      out += c;
      if (i + 1 < p.size()) out += p[++i];
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out += c;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      // A "]" right after "[" or "[^" is a member, not the end.
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
      continue;
    }
    // The character after `(?<` decides: a letter or underscore begins a name, so `(?<v>x)`
    // becomes `(?P<v>x)`, while `(?<=` and `(?<!` are copied as they stand.
    if (c == '(' && p.substr(i, 3) == "(?<" && i + 3 < p.size() && starts_group_name(p[i + 3])) {
      out += "(?P<";
      // Together with the loop's own increment this passes the three characters just replaced.
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

util::Result<std::unique_ptr<RE2>> compile_pattern(std::string_view pattern) {
  std::string translated = translate_pattern(pattern);
  auto re = std::make_unique<RE2>(translated, RE2::Quiet);
  if (!re->ok()) return util::err(re->error());
  return re;
}

}  // namespace holvik::profile
