#pragma once
// The session's watcher: it waits for the tool to end or for a stop
// request, ends the tool (and the sandbox behind it), takes the session out
// of the registry, forgets its audit counters and tells the page. And the
// poller that opens a web tool's page once its port is the sandbox's own.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "launcher/session.hpp"
#include "launcher/spawn.hpp"
#include "launcher/stop_signal.hpp"
#include "shell/app_handle.hpp"
#include "util/uuid.hpp"

namespace holvik::launcher {

inline constexpr std::chrono::seconds kStopGrace{3};

asio::awaitable<void> watch_session(shell::AppHandle app, util::Uuid session_id, SpawnedTool tool, StopReceiver stop);

// Opens `url` (it carries the session's token) once every listener on
// `port` belongs to the sandbox. A listener of anyone else's (another
// sandbox, a host program) gets nothing: the session's web hand-off gets a
// notice naming the port instead, and the page is told.
asio::awaitable<void> open_web_when_ready(shell::AppHandle app, std::string url, uint16_t port,
                                          std::shared_ptr<SandboxProcess> sandbox, SharedWebHandOff web);

}  // namespace holvik::launcher
