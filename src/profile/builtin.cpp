#include "profile/builtin.hpp"

namespace holvik::profile {

namespace {

util::Result<std::vector<Profile>, loader::ProfileError> parse_builtin_profiles() {
  std::vector<Profile> out;
  out.reserve(BUILTIN_PROFILES.size());
  for (const BuiltinProfile& builtin : BUILTIN_PROFILES) {
    auto loaded = Profile::load_from_bytes(builtin.yaml);
    if (!loaded.ok()) return util::Err{std::move(loaded).error()};
    out.push_back(std::move(loaded).value());
    out.back().trust_tier = TrustTier::BuiltIn;
  }
  return out;
}

}  // namespace

util::Result<std::vector<Profile>, loader::ProfileError> load_builtin_profiles() {
  // The texts are part of the program: parsed once (every launch and every
  // tool scan asks for them), each caller gets its own copy.
  // Never destroyed: worker threads may still copy it while the process
  // runs its exit handlers.
  static const auto& parsed = *new auto(parse_builtin_profiles());
  return parsed;
}

}  // namespace holvik::profile
