/*
 * Answers one socket request: dispatch picks a handler by method name, and the handler's result,
 * JSON or an error, goes into a Response carrying the request's id. The handlers share a Context
 * whose session launcher and vault may be absent, so each is checked before use. Session handlers
 * read their parameters before they look for the launcher, so bad parameters are reported first
 * even when there is none. Starting or stopping a session also emits an event to the application.
 */
#include "ipc_socket/dispatch.hpp"

#include <optional>

#include "discovery/scan.hpp"
#include "shell/shell_info.hpp"
#include "state/app_state.hpp"
#include "util/format.hpp"
#include "util/version.hpp"
#include "vault/vault.hpp"

namespace holvik::ipc_socket {
namespace {

constexpr char kSessionsChanged[] = "holvik://sessions-changed";

util::Result<util::Uuid> session_id(const Json& params, std::string_view type) {
  auto read = read_params(params, type, {"session_id"});
  if (!read.ok()) return util::Err{std::move(read).error()};
  // Only one name was asked for, so element 0 is the session id. Text that does not parse is
  // refused here, before a launcher sees it.
  auto id = util::parse_uuid(read.value()[0]);
  if (!id.ok()) return util::err(util::format("bad uuid: {}", id.error()));
  return id.value();
}

// The result of the emit is dropped: the session has already changed by now, and a failed notice
// must not turn the answer into an error.
void sessions_changed(const shell::AppHandle& app) { (void)app.emit(kSessionsChanged, nullptr); }

}  // namespace

Context context_of(const shell::AppHandle& app) {
  return Context{app, sessions_of(app), app.try_state<vault::VaultState>()};
}

Handled handle_status(const Context& ctx) {
  if (!ctx.vault) return util::err("vault state unavailable");
  // Never destroyed: the socket's loops outlive the exit handlers.
  static const std::string& shell_version = *new std::string(shell::shell_version());
  Json out = Json::object();
  // A missing launcher counts as zero sessions here, whereas the session handlers answer
  // kNoLauncher, so status still works without one.
  out["active_sessions"] = ctx.sessions ? ctx.sessions->running() : 0;
  out["vault_backend"] = vault::backend_name(ctx.vault->backend);
  out["version"] = kVersion;
  out["webkitgtk"] = shell_version;
  return out;
}

asio::awaitable<Handled> handle_tools_list(const shell::AppHandle& app) {
  auto state = app.try_state<state::AppState>();
  if (!state) co_return util::err("application state unavailable");
  auto tools = co_await discovery::scan_installed_tools(state->config_dir());
  if (!tools.ok()) co_return util::Err{std::move(tools).error()};
  co_return discovery::detected_tools_json(tools.value());
}

asio::awaitable<Handled> handle_shield(const Context& ctx, const Json& params) {
  auto read = read_params(params, "struct ShieldParams", {"profile_id", "workspace_path"});
  if (!read.ok()) co_return util::Err{std::move(read).error()};
  if (!ctx.sessions) co_return util::err(kNoLauncher);
  auto& fields = read.value();
  // The elements follow the order of the names given above: 0 is profile_id, 1 is workspace_path.
  // Both are moved from, so fields must not be read after this.
  auto launched = co_await ctx.sessions->launch(std::move(fields[0]), std::move(fields[1]));
  // Emitted only on success; a failed launch returns its own error with no event.
  if (launched.ok()) sessions_changed(ctx.app);
  co_return launched;
}

asio::awaitable<Handled> handle_unshield(const Context& ctx, const Json& params) {
  auto id = session_id(params, "struct UnshieldParams");
  if (!id.ok()) co_return util::Err{std::move(id).error()};
  if (!ctx.sessions) co_return util::err(kNoLauncher);
  auto stopped = co_await ctx.sessions->stop(id.value());
  if (!stopped.ok()) co_return util::Err{std::move(stopped).error()};
  sessions_changed(ctx.app);
  // Success has no data to give back, so the result is a JSON null.
  co_return Json(nullptr);
}

asio::awaitable<Handled> handle_session_diff(const Context& ctx, const Json& params) {
  auto id = session_id(params, "struct DiffParams");
  if (!id.ok()) co_return util::Err{std::move(id).error()};
  if (!ctx.sessions) co_return util::err(kNoLauncher);
  co_return co_await ctx.sessions->diff(id.value());
}

asio::awaitable<Handled> handle_session_open_page(const Context& ctx, const Json& params) {
  auto id = session_id(params, "struct OpenPageParams");
  if (!id.ok()) co_return util::Err{std::move(id).error()};
  if (!ctx.sessions) co_return util::err(kNoLauncher);
  auto opened = co_await ctx.sessions->open_page(id.value());
  if (!opened.ok()) co_return util::Err{std::move(opened).error()};
  co_return Json(nullptr);
}

Handled handle_sessions_list(const Context& ctx) {
  if (!ctx.sessions) return util::err(kNoLauncher);
  return ctx.sessions->list();
}

// ctx and request are references held across each co_await, here and in the handlers, so the
// caller must keep both alive until the response is returned.
asio::awaitable<Response> dispatch(const Context& ctx, const Request& request) {
  const std::string& m = request.method;
  // Starts empty and is filled by each branch, the last else included, so it can be dereferenced
  // below without a check.
  std::optional<Handled> handled;
  if (m == "ping") {
    Json pong = Json::object();
    pong["pong"] = true;
    handled.emplace(std::move(pong));
  } else if (m == "status") {
    handled.emplace(handle_status(ctx));
  } else if (m == "tools_list") {
    handled.emplace(co_await handle_tools_list(ctx.app));
  } else if (m == "shield") {
    handled.emplace(co_await handle_shield(ctx, request.params));
  } else if (m == "unshield") {
    handled.emplace(co_await handle_unshield(ctx, request.params));
  } else if (m == "session_diff") {
    handled.emplace(co_await handle_session_diff(ctx, request.params));
  } else if (m == "session_open_page") {
    handled.emplace(co_await handle_session_open_page(ctx, request.params));
  } else if (m == "sessions_list") {
    handled.emplace(handle_sessions_list(ctx));
  } else {
    // Names are compared exactly, case included: "Ping" ends here as "unknown method: Ping".
    handled.emplace(util::err(util::format("unknown method: {}", m)));
  }
  if (handled->ok()) co_return Response::success(request.id, std::move(*handled).value());
  co_return Response::failure(request.id, std::move(*handled).error());
}

}  // namespace holvik::ipc_socket
