// The launch commands answer a failure of their work with a LaunchIpcError
// record; a missing or mistyped argument stays the dispatcher's plain text.
#include "commands/launcher_commands.hpp"

#include "environment/store.hpp"
#include "async/blocking.hpp"
#include "launcher/pipeline.hpp"
#include "launcher/scope.hpp"
#include "launcher/terminal.hpp"
#include "launcher/watch.hpp"
#include "util/text.hpp"
#include "workspace_diff/workspace_diff.hpp"

namespace holvik::commands {
namespace {

// A braced list is evaluated left to right, so when several shared objects are missing the
// rejection names the first in this order: registry, vault, appState, audit.
launcher::LaunchContext context(Call& call) {
  return {call.app(), call.state<launcher::LaunchRegistry>("registry"), call.state<vault::VaultState>("vault"),
          call.state<state::AppState>("appState"), call.state<audit::AuditLedger>("audit")};
}

// Both ways to fail, the launch itself and the encoding of its result, reject with a launch error
// record. unwrap would send plain text instead, so it is not used here.
Json answer(launcher::LaunchOutcome outcome) {
  if (!outcome.ok()) throw CallError{launcher::launch_ipc_error(outcome.error())};
  auto json = launcher::launch_result_json(outcome.value());
  if (!json.ok()) throw CallError{launcher::launch_ipc_error_other(json.error())};
  return std::move(json).value();
}

// Callers fetch their shared objects first, so a missing registry is reported before a missing or
// malformed id.
util::Uuid session_id(Call& call) { return parse_id(call.text("sessionId")); }

}  // namespace

// The call stays valid across the wait because run_async holds it by shared pointer until the body
// has finished.
asio::awaitable<Json> launcher_launch(Call& call) {
  launcher::LaunchContext ctx = context(call);
  std::string profile_id = call.text("profileId");
  std::filesystem::path workspace = call.path("workspacePath");
  auto outcome = co_await launcher::launch(std::move(ctx), std::move(profile_id), std::move(workspace));
  co_return answer(std::move(outcome));
}

asio::awaitable<Json> environment_launch_tool(Call& call) {
  // The shared objects in the command's order: projects before audit.
  launcher::LaunchContext ctx{call.app(), call.state<launcher::LaunchRegistry>("registry"),
                              call.state<vault::VaultState>("vault"), call.state<state::AppState>("appState"), nullptr};
  // This lookup has to sit between appState and audit, which is why context() is not used; the
  // audit slot starts as null and is filled next, before the launch reads it.
  auto projects = call.state<environment::EnvironmentStore>("projects");
  ctx.audit = call.state<audit::AuditLedger>("audit");
  std::string id_text = call.text("environmentId");
  std::string profile_id = call.text("profileId");
  // Uses util::parse_uuid directly, since parse_id would reject with plain text; here a malformed
  // id is answered with a launch error record, like a failed launch.
  auto id = util::parse_uuid(id_text);
  if (!id.ok()) throw CallError{launcher::launch_ipc_error_other(util::format("bad uuid: {}", id.error()))};
  auto outcome = co_await launcher::launch_in_project(std::move(ctx), std::move(projects), id.value(), std::move(profile_id));
  co_return answer(std::move(outcome));
}

// One view that cannot be encoded rejects the whole list; no partial list is answered.
Json launcher_list(Call& call) {
  auto registry = call.state<launcher::LaunchRegistry>("registry");
  Json out = Json::array();
  for (const auto& view : registry->list()) out.push_back(unwrap(launcher::view_json(view)));
  return out;
}

asio::awaitable<Json> launcher_stop(Call& call) {
  auto registry = call.state<launcher::LaunchRegistry>("registry");
  (void)call.state<audit::AuditLedger>("audit");
  util::Uuid id = session_id(call);
  // A failed stop rejects with the error's text. The null answer does not mean the session has
  // ended, as nothing here waits for that.
  unwrap(registry->stop(id));
  co_return Json(nullptr);
}

asio::awaitable<Json> session_bring_to_front(Call& call) {
  (void)call.state<launcher::LaunchRegistry>("registry");
  (void)session_id(call);
  co_return Json(nullptr);
}

// The session chip's link to a web tool's page: the port is checked again
// and the browser gets the private page file, never the tokened address.
asio::awaitable<Json> session_open_page(Call& call) {
  auto registry = call.state<launcher::LaunchRegistry>("registry");
  util::Uuid id = session_id(call);
  launcher::SharedWebHandOff web = registry->web_hand_off(id);
  // A session without a hand-off and one whose address is still empty get the same rejection; the
  // null test must come first. The temporary from lock() is gone at the end of the condition,
  // before the wait below.
  if (!web || web->lock()->url.empty()) throw CallError{Json(util::format("no web page for session {}", id.hyphenated()))};
  switch (co_await launcher::open_session_page(call.app(), web)) {
    case launcher::PageOpening::Opened: co_return Json(nullptr);
    case launcher::PageOpening::NotYet: throw CallError{Json("the tool is not listening on its port")};
    // Reads the notice only after the attempt, so it can carry a reason set during it; the fixed
    // text covers a refusal without one.
    case launcher::PageOpening::Refused: throw CallError{Json(web->lock()->notice.value_or("the page was not opened"))};
  }
  // Each case above answers or throws, so this is reached only by a value outside the three named
  // ones.
  co_return Json(nullptr);
}

asio::awaitable<Json> session_diff(Call& call) {
  auto registry = call.state<launcher::LaunchRegistry>("registry");
  util::Uuid id = session_id(call);
  // Looked up before the background work starts, so an unknown session is rejected without any
  // diff being run.
  auto session = registry->find_session(id);
  if (!session) throw CallError{Json(util::format("no session {}", id.hyphenated()))};
  auto report = co_await workspace_diff::diff_in_background(session->info.workspace, session->info.baseline_ref);
  co_return workspace_diff::report_json(report);
}

// The names keep the order in which the search returned them, and finding none answers an empty
// array, not null.
Json detect_terminals(Call&) {
  Json out = Json::array();
  for (const auto& name : launcher::detect_terminals(util::env_or_empty("PATH"))) out.push_back(name);
  return out;
}

asio::awaitable<Json> systemd_run_available(Call&) {
  // Captures nothing, so it can run on a pool thread without sharing state with this task. Its
  // bool result also meets the pool's need for a default-constructible value.
  auto probe = [] { return launcher::systemd_run_usable(); };
  bool usable = co_await async::on_blocking_pool(probe);
  co_return Json(usable);
}

}  // namespace holvik::commands
