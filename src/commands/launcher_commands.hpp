#pragma once
// Bodies of the launcher commands: launching, listing and stopping
// sessions, their workspace diffs, and the terminals the Settings picker offers.
#include <asio/awaitable.hpp>

#include "commands/call.hpp"

namespace holvik::commands {

asio::awaitable<Json> launcher_launch(Call&);
asio::awaitable<Json> environment_launch_tool(Call&);
Json launcher_list(Call&);
asio::awaitable<Json> launcher_stop(Call&);
asio::awaitable<Json> session_bring_to_front(Call&);
// Runs git (confined) on a worker, never on the GUI thread.
asio::awaitable<Json> session_diff(Call&);
asio::awaitable<Json> session_open_page(Call&);
Json detect_terminals(Call&);
// Whether sessions get a systemd scope (limits, freeze and thaw): a
// systemd-run that really reaches a user manager. Probed off the GUI thread.
asio::awaitable<Json> systemd_run_available(Call&);

}  // namespace holvik::commands
