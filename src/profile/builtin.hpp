#pragma once
// The profiles that ship inside the executable. Their texts are parsed and
// validated at every load like any other profile; only after that are they
// marked built-in, which the launcher trusts without a path check.
#include <array>
#include <string_view>
#include <vector>

#include "profile/loader.hpp"
#include "profile/profile.hpp"
#include "util/result.hpp"

namespace holvik::profile {

struct BuiltinProfile {
  std::string_view id;    // informational: the profile's id comes from its text
  std::string_view yaml;
};

// In load order. Defined in the generated builtin_texts.cpp.
extern const std::array<BuiltinProfile, 8> BUILTIN_PROFILES;

// All eight, parsed, validated and marked built-in, in table order; or the
// first failure, in which case none of them is used.
util::Result<std::vector<Profile>, loader::ProfileError> load_builtin_profiles();

}  // namespace holvik::profile
