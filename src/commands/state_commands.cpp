#include "commands/handlers.hpp"

namespace holvik::commands {
Json settings_get(Call&) { throw CallError{Json("not built yet")}; }
Json settings_set_terminal(Call&) { throw CallError{Json("not built yet")}; }
Json settings_set_device_access(Call&) { throw CallError{Json("not built yet")}; }
Json state_get(Call&) { throw CallError{Json("not built yet")}; }
Json state_touch_workspace(Call&) { throw CallError{Json("not built yet")}; }
Json state_config_dir(Call&) { throw CallError{Json("not built yet")}; }
}  // namespace holvik::commands
