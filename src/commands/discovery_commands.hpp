#pragma once
// Bodies of the discovery and framework commands: the installed tools, the
// stored credentials (places only, never values) and the framework
// catalogue.
#include <asio/awaitable.hpp>

#include "commands/call.hpp"

namespace holvik::commands {

// discovery_commands.cpp
asio::awaitable<Json> discovery_scan_tools(Call&);
asio::awaitable<Json> discovery_scan_credentials(Call&);

// frameworks_commands.cpp
Json frameworks_list(Call&);
Json frameworks_detected_ids(Call&);

}  // namespace holvik::commands
