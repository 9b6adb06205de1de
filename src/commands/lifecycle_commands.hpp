#pragma once
// Bodies of the environment life-cycle commands (lifecycle_commands.cpp)
// and of the review of an environment's mirrored changes
// (overlay_commands.cpp).
#include <asio/awaitable.hpp>

#include "commands/call.hpp"

namespace holvik::commands {

asio::awaitable<Json> environment_freeze(Call&);
asio::awaitable<Json> environment_thaw(Call&);
asio::awaitable<Json> environment_pause(Call&);
asio::awaitable<Json> environment_resume(Call&);
asio::awaitable<Json> environment_close(Call&);
asio::awaitable<Json> environment_reopen(Call&);
asio::awaitable<Json> environment_destroy(Call&);

asio::awaitable<Json> environment_overlay_changes(Call&);
// What Apply would do: {"changed", "deleted", "changed_paths", "deleted_paths"
// (the first few of each, as host paths), "problems"}.
asio::awaitable<Json> environment_overlay_summary(Call&);
asio::awaitable<Json> environment_overlay_apply(Call&);
asio::awaitable<Json> environment_overlay_discard(Call&);

}  // namespace holvik::commands
