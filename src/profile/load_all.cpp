#include <set>

#include "profile/builtin.hpp"
#include "profile/profile.hpp"
#include "profile/user.hpp"

namespace holvik::profile {

std::vector<Profile> load_all(const std::filesystem::path& config_dir) {
  std::vector<Profile> out;
  std::set<std::string> ids;
  // The shipped texts are tested to load; should one ever fail, no built-in
  // is offered rather than a partial set.
  if (auto builtins = load_builtin_profiles(); builtins.ok()) {
    for (Profile& p : builtins.value()) {
      if (!ids.insert(p.id).second) continue;
      out.push_back(std::move(p));
    }
  }
  // A file that does not load, or whose id is already listed, is left out
  // without a report: one broken file must not hide the others.
  for (auto& [path, loaded] : user::load_user_profiles(config_dir)) {
    if (!loaded.ok()) continue;
    Profile& p = loaded.value();
    if (!ids.insert(p.id).second) continue;
    p.trust_tier = TrustTier::UserAuthored;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace holvik::profile
