#pragma once
// The socket's methods: each handler gives a JSON value or an error text,
// and dispatch turns that into the reply, always with the request's id.
// The token has been checked before anything here runs (except for ping).
#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "ipc_socket/protocol.hpp"
#include "shell/app_handle.hpp"
#include "util/result.hpp"
#include "util/uuid.hpp"

namespace holvik::vault {
struct VaultState;
}

namespace holvik::ipc_socket {

// What the methods need of the launcher's session registry. The socket
// reaches sessions only through this, so the protocol does not depend on
// how the registry keeps them.
class Sessions {
 public:
  virtual ~Sessions() = default;
  // Sessions running now.
  virtual size_t running() const = 0;
  // Launches the profile's tool on the workspace without an environment
  // (shared network, no blocked hosts, no vault filter): the launch result
  // as JSON, or the launcher's error text.
  virtual asio::awaitable<util::Result<Json>> launch(std::string profile_id, std::string workspace_path) = 0;
  virtual asio::awaitable<util::Status> stop(util::Uuid session) = 0;
  // Every session record, in registry order.
  virtual util::Result<Json> list() const = 0;
  // The session's workspace against its launch baseline; "session not
  // found" for an unknown id.
  virtual asio::awaitable<util::Result<Json>> diff(util::Uuid session) = 0;
  // Opens a web tool's page in the user's browser, as the session chip
  // does (the port checked again, the token on no command line); "session
  // not found", "no web page for this session", or why it was not opened.
  virtual asio::awaitable<util::Status> open_page(util::Uuid session) = 0;
};

// The application's session registry and launch pipeline, or nothing when
// no registry was registered (the session methods then answer kNoLauncher).
std::shared_ptr<Sessions> sessions_of(const shell::AppHandle& app);

inline constexpr char kNoLauncher[] = "launcher unavailable: no session registry is running";

struct Context {
  shell::AppHandle app;
  std::shared_ptr<Sessions> sessions;
  // Registered before the server starts and fixed for the process's life;
  // looked up once rather than under the handle's lock on every status.
  std::shared_ptr<const vault::VaultState> vault;
};

// The context of the application's own objects.
Context context_of(const shell::AppHandle& app);

using Handled = util::Result<Json>;

asio::awaitable<Response> dispatch(const Context& ctx, const Request& request);

Handled handle_status(const Context& ctx);
asio::awaitable<Handled> handle_tools_list(const shell::AppHandle& app);
asio::awaitable<Handled> handle_shield(const Context& ctx, const Json& params);
asio::awaitable<Handled> handle_unshield(const Context& ctx, const Json& params);
asio::awaitable<Handled> handle_session_diff(const Context& ctx, const Json& params);
Handled handle_sessions_list(const Context& ctx);

}  // namespace holvik::ipc_socket
