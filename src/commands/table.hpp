#pragma once
// The table of the program's commands. Each row names a synchronous body (run
// on the GUI thread) or an asynchronous one (run as a task).
#include <asio/awaitable.hpp>
#include <span>
#include <string_view>

#include "commands/call.hpp"

namespace holvik::commands {

using SyncBody = Json (*)(Call&);
using AsyncBody = asio::awaitable<Json> (*)(Call&);

struct CommandDef {
  std::string_view name;
  SyncBody sync = nullptr;
  AsyncBody async = nullptr;
};

std::span<const CommandDef> command_table();
// The row with exactly this name (byte for byte, case-sensitive), or null.
const CommandDef* find_command(std::string_view name);

}  // namespace holvik::commands
