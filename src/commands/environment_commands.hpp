#pragma once
// Bodies of the environment commands and the audit commands.
#include <asio/awaitable.hpp>
#include <set>
#include <string>
#include <vector>

#include "commands/call.hpp"

namespace holvik::commands {

// The frameworks a new environment starts with: the detected defaults in
// their order, less the device frameworks the user has not granted.
std::vector<std::string> allowed_default_frameworks(std::vector<std::string> detected,
                                                    const std::set<std::string>& granted);

// Listing and editing (environment_commands.cpp)
asio::awaitable<Json> environment_list(Call&);
Json environment_create(Call&);
Json environment_rename(Call&);
Json environment_duplicate(Call&);
Json environment_add_folder(Call&);
Json environment_remove_folder(Call&);
Json environment_set_folder_enabled(Call&);
Json environment_set_folder_readonly(Call&);
Json environment_add_tool(Call&);
Json environment_remove_tool(Call&);
Json environment_set_frameworks(Call&);
Json environment_set_vault_keys(Call&);
Json environment_set_blocked_hosts(Call&);
Json environment_set_write_mode(Call&);
Json environment_set_network_isolation(Call&);
Json environment_set_resource_limits(Call&);

// Audit counters (audit_commands.cpp)
Json session_audit(Call&);
Json global_audit(Call&);
Json audit_git_reports(Call&);
// The lasting reports of git entries sessions created (audit_commands.cpp)
Json git_findings_list(Call&);
Json git_findings_dismiss(Call&);

}  // namespace holvik::commands
