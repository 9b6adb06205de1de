// The socket's way to the launcher: the same registry, pipeline and shared
// objects the window's launch commands use, so a session started here is
// the window's session too (its watcher tells the page when it ends).
#include <filesystem>
#include <utility>

#include "audit/audit_ledger.hpp"
#include "ipc_socket/dispatch.hpp"
#include "launcher/pipeline.hpp"
#include "launcher/registry.hpp"
#include "launcher/watch.hpp"
#include "state/app_state.hpp"
#include "vault/vault.hpp"
#include "workspace_diff/workspace_diff.hpp"

namespace holvik::ipc_socket {
namespace {

class RegistrySessions final : public Sessions {
 public:
  explicit RegistrySessions(launcher::LaunchContext ctx) : ctx_(std::move(ctx)) {}

  size_t running() const override { return ctx_.registry->count(); }

  asio::awaitable<util::Result<Json>> launch(std::string profile_id, std::string workspace_path) override {
    // No environment: shared network, no blocked hosts, every vault key of
    // the profile; the pipeline checks the workspace and the profile.
    std::filesystem::path workspace(std::move(workspace_path));
    auto outcome = co_await launcher::launch(ctx_, std::move(profile_id), std::move(workspace));
    if (!outcome.ok()) co_return util::Err{outcome.error().text()};
    co_return launcher::launch_result_json(outcome.value());
  }

  asio::awaitable<util::Status> stop(util::Uuid session) override {
    auto stopped = ctx_.registry->stop(session);
    if (!stopped.ok()) co_return util::Err{stopped.error().text()};
    co_return util::Status{};
  }

  util::Result<Json> list() const override {
    Json out = Json::array();
    for (const auto& view : ctx_.registry->list()) {
      auto json = launcher::view_json(view);
      if (!json.ok()) return util::Err{std::move(json).error()};
      out.push_back(std::move(json).value());
    }
    return out;
  }

  asio::awaitable<util::Result<Json>> diff(util::Uuid session) override {
    auto found = ctx_.registry->find_session(session);
    if (!found) co_return util::err("session not found");
    auto report = co_await workspace_diff::diff_in_background(found->info.workspace, found->info.baseline_ref);
    co_return workspace_diff::report_json(report);
  }

  asio::awaitable<util::Status> open_page(util::Uuid session) override {
    launcher::SharedWebHandOff web = ctx_.registry->web_hand_off(session);
    if (!web) co_return util::err("session not found");
    if (web->lock()->url.empty()) co_return util::err("no web page for this session");
    switch (co_await launcher::open_session_page(ctx_.app, web)) {
      case launcher::PageOpening::Opened: co_return util::Status{};
      case launcher::PageOpening::NotYet: co_return util::err("the tool is not listening on its port");
      case launcher::PageOpening::Refused: co_return util::err(web->lock()->notice.value_or("the page was not opened"));
    }
    co_return util::Status{};
  }

 private:
  launcher::LaunchContext ctx_;
};

}  // namespace

std::shared_ptr<Sessions> sessions_of(const shell::AppHandle& app) {
  auto registry = app.try_state<launcher::LaunchRegistry>();
  if (!registry) return nullptr;
  return std::make_shared<RegistrySessions>(launcher::LaunchContext{
      app, std::move(registry), app.try_state<vault::VaultState>(), app.try_state<state::AppState>(),
      app.try_state<audit::AuditLedger>()});
}

}  // namespace holvik::ipc_socket
