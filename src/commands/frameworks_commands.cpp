/*
 * Answers the framework catalogue and the default ids, the same ids environment_create starts
 * from; both begin with an empty array, so no entries answer [] rather than null.
 */
#include "commands/discovery_commands.hpp"
#include "frameworks/defaults.hpp"
#include "frameworks/view.hpp"

namespace holvik::commands {

Json frameworks_list(Call&) {
  Json out = Json::array();
  for (const auto& view : frameworks::framework_views(discovery::Host::current()))
    out.push_back(unwrap(frameworks::view_json(view)));
  return out;
}

Json frameworks_detected_ids(Call&) {
  Json out = Json::array();
  for (const std::string& id : frameworks::default_framework_ids()) out.push_back(id);
  return out;
}

}  // namespace holvik::commands
