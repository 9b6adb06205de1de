#pragma once
// Command bodies, grouped by the module that does the work.
#include <asio/awaitable.hpp>

#include "commands/call.hpp"

namespace holvik::commands {

// Application shell
Json build_info(Call&);
Json holvik_core_probe(Call&);
Json state_config_dir(Call&);

// Crash reports
Json crash_pending(Call&);
Json crash_read(Call&);
Json crash_delete(Call&);

// Settings and workspace memory
Json settings_get(Call&);
Json settings_set_terminal(Call&);
Json settings_set_device_access(Call&);
Json state_get(Call&);
Json state_touch_workspace(Call&);

#ifdef HOLVIK_AUTOMATION
// Test builds only: emits a numbered burst of events, or a given payload,
// from a worker thread.
asio::awaitable<Json> automation_emit_burst(Call&);
#endif

}  // namespace holvik::commands
