/*
 * Joins the row files into one constexpr array and finds commands in it by name. The rows are
 * pasted in as text, so the headers included here must declare every body they name. Callers get
 * views into static storage, valid for the whole run.
 */
#include "commands/table.hpp"

#include "commands/discovery_commands.hpp"
#include "commands/environment_commands.hpp"
#include "commands/gpu_commands.hpp"
#include "commands/handlers.hpp"
#include "commands/launcher_commands.hpp"
#include "commands/lifecycle_commands.hpp"
#include "commands/profile_commands.hpp"
#include "commands/sandbox_commands.hpp"
#include "commands/update_commands.hpp"
#include "commands/vault_commands.hpp"

namespace holvik::commands {
namespace {

// Each area keeps its rows in its own file; names are unique across all.
constexpr CommandDef kCommands[] = {
#include "commands/rows_shell.inc"
#include "commands/rows_environment.inc"
#include "commands/rows_profile.inc"
#include "commands/rows_discovery.inc"
#include "commands/rows_vault.inc"
#include "commands/rows_sandbox.inc"
#include "commands/rows_gpu.inc"
#include "commands/rows_update.inc"
#include "commands/rows_launcher.inc"
#include "commands/rows_lifecycle.inc"
};

}  // namespace

std::span<const CommandDef> command_table() { return kCommands; }

const CommandDef* find_command(std::string_view name) {
  // A linear scan in include order: were a name listed twice, the first row would win.
  for (const CommandDef& def : kCommands)
    if (def.name.size() == name.size() && def.name == name) return &def;
  return nullptr;
}

}  // namespace holvik::commands
