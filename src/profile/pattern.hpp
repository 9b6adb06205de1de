#pragma once
// The regular expressions of profiles (the version check's expected
// pattern). Validation and discovery compile them the same way, so a
// pattern that passes validation is one that discovery can apply.
#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace holvik::profile {

// Rewrites the named-group spelling "(?<name>" into RE2's "(?P<name>";
// escaped parentheses and parentheses inside a character class are left
// alone, and so are look-behinds (which RE2 refuses).
std::string translate_pattern(std::string_view pattern);

// Compiles quietly (nothing is logged) with RE2's default options; the error
// is RE2's own text.
util::Result<std::unique_ptr<RE2>> compile_pattern(std::string_view pattern);

}  // namespace holvik::profile
