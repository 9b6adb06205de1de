#pragma once
// The session's watcher: it waits for the tool to end or for a stop
// request, ends the tool (and the sandbox behind it), takes the session out
// of the registry, forgets its audit counters and tells the page. And the
// poller that opens a web tool's page once its port is the sandbox's own.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>
#include <string>

#include "launcher/session.hpp"
#include "launcher/spawn.hpp"
#include "launcher/stop_signal.hpp"
#include "shell/app_handle.hpp"
#include "util/json.hpp"
#include "util/uuid.hpp"

namespace holvik::launcher {

inline constexpr std::chrono::seconds kStopGrace{3};

asio::awaitable<void> watch_session(shell::AppHandle app, util::Uuid session_id, SpawnedTool tool, StopReceiver stop);

// A tool that ends by itself, failing, this soon after its start is
// explained on its card: the page gets "holvik://session-failed" before the
// session leaves the list.
inline constexpr std::chrono::seconds kShortLived{10};
// That event's payload: {session_id, environment_id, profile_name,
// workspace_path, lived_ms, exit, lines}; none for a tool that lived longer,
// or ended with status 0. `exit_code` is the tool's own (bubblewrap's
// status), else `status` is the starter's; `lines` its last error lines.
std::optional<Json> short_lived_failure(const SessionInfo& info, uint64_t ended_at_ms, std::optional<int> exit_code,
                                        const std::optional<process::ExitStatus>& status,
                                        const std::vector<std::string>& lines);

// Opens the hand-off's page (its address carries the session's token) once
// every listener of its loopback address and port belongs to the sandbox
// (web_page.hpp). A listener of anyone else's (another sandbox, a host
// program) gets nothing: the hand-off gets a notice naming the port
// instead, and the page is told.
asio::awaitable<void> open_web_when_ready(shell::AppHandle app, SharedWebHandOff web);

// One check and, when it passes, one opening of the page: at launch and at
// every later open from the session chip (the port is checked again each
// time: a listener may have come or gone since).
enum class PageOpening { Opened, NotYet, Refused };
asio::awaitable<PageOpening> open_session_page(shell::AppHandle app, SharedWebHandOff web);

}  // namespace holvik::launcher
