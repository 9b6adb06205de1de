#include "commands/table.hpp"

#include "commands/handlers.hpp"

namespace holvik::commands {
namespace {

constexpr CommandDef kCommands[] = {
    {"state_get", state_get},
    {"build_info", build_info},
    {"crash_read", crash_read},
    {"crash_delete", crash_delete},
    {"settings_get", settings_get},
    {"crash_pending", crash_pending},
    {"state_config_dir", state_config_dir},
    {"holvik_core_probe", holvik_core_probe},
    {"state_touch_workspace", state_touch_workspace},
    {"settings_set_terminal", settings_set_terminal},
    {"settings_set_device_access", settings_set_device_access},
#ifdef HOLVIK_AUTOMATION
    {"automation_emit_burst", nullptr, automation_emit_burst},
#endif
};

}  // namespace

std::span<const CommandDef> command_table() { return kCommands; }

const CommandDef* find_command(std::string_view name) {
  for (const CommandDef& def : kCommands)
    if (def.name.size() == name.size() && def.name == name) return &def;
  return nullptr;
}

}  // namespace holvik::commands
