#pragma once
// The session's watcher: it waits for the tool to end or for a stop
// request, ends the tool (and the sandbox behind it), takes the session out
// of the registry, forgets its audit counters and tells the page. And the
// poller that opens a web tool's page once its port answers.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "launcher/spawn.hpp"
#include "launcher/stop_signal.hpp"
#include "shell/app_handle.hpp"
#include "util/uuid.hpp"

namespace holvik::launcher {

inline constexpr std::chrono::seconds kStopGrace{3};

asio::awaitable<void> watch_session(shell::AppHandle app, util::Uuid session_id, SpawnedTool tool, StopReceiver stop);

asio::awaitable<void> open_web_when_ready(std::string url, uint16_t port);

}  // namespace holvik::launcher
