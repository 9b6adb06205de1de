#pragma once
// Bodies of the profile commands: the profile list, export, the manual entry
// form, the (refused) import and the permission digest of a YAML text.
#include <asio/awaitable.hpp>

#include "commands/call.hpp"

namespace holvik::commands {

Json profile_list(Call&);
Json profile_export(Call&);
Json profile_add_manual(Call&);
Json profile_import_yaml(Call&);
Json profile_inspect_yaml(Call&);

}  // namespace holvik::commands
