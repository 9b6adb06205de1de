/*
 * Turns a session's record into the view and JSON that others read, and shuts down what runs
 * beside the tool. A view comes either from view_of, which looks at the workspace on disk, or from
 * snapshot_of, which copies the state kept under the session's locks; view_json then serialises it
 * and launch_result_json wraps that for a launch. Stopping empties each locked slot first and
 * destroys the handle after the lock is released.
 */
#include "launcher/session.hpp"

#include <system_error>

#include "util/log.hpp"
#include "util/text.hpp"

namespace holvik::launcher {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "holvik_desktop_lib::launcher";

void fill_in(LaunchSessionView& view, WorkspaceFacts facts) {
  view.is_git_workspace = facts.is_git_workspace;
  view.git_created_in_session = std::move(facts.git_created_in_session);
}

}  // namespace

std::string missing_vault_key_text(const MissingVaultKey& missing) {
  return util::format("Vault key {} was not given to the tool: {}", missing.key, missing.reason);
}

// The web fields are not refreshed here: web_url stays as the record has it and web_notice stays
// empty.
LaunchSessionView view_of(const SessionInfo& info) {
  LaunchSessionView view{info};
  fill_in(view, look_at(info.workspace, info.git_markers_at_launch));
  return view;
}

void warn_of_git_created(const SessionInfo& info, const std::vector<fs::path>& created) {
  for (const auto& p : created)
    util::log::warn(kLogTarget,
                    "session {} created {} in its workspace: check its config before running git there (the host's "
                    "git runs the commands a config names)",
                    info.id.hyphenated(), util::lossy_utf8(p.native()));
}

LaunchSessionView snapshot_of(const LaunchSession& session) {
  LaunchSessionView view{session.info};
  {
    auto web = session.web->lock();
    // The record's own web_url is overridden either way: by the label once the page is opened, or
    // by nothing before that, so an address is not shown early. The lock ends before the workspace
    // watch is asked.
    if (web->opened)
      view.info.web_url = web->label;
    else
      view.info.web_url.reset();
    view.web_notice = web->notice;
  }
  if (session.workspace) fill_in(view, session.workspace->facts());
  return view;
}

util::Result<Json> view_json(const LaunchSessionView& view) {
  const SessionInfo& s = view.info;
  // These two paths are refused rather than repaired, since a replacement character would make
  // them name a different file. Paths in git_created_in_session are only shown, so they are
  // converted lossily.
  if (!util::is_valid_utf8(s.workspace.native()) || !util::is_valid_utf8(s.binary.native()))
    return util::err("path contains invalid UTF-8 characters");
  Json o = Json::object();
  o["id"] = s.id.hyphenated();
  o["profile_id"] = s.profile_id;
  o["profile_name"] = s.profile_name;
  o["workspace_path"] = s.workspace.native();
  o["binary_path"] = s.binary.native();
  o["proxy_port"] = s.proxy_port;
  o["started_at_ms"] = s.started_at_ms;
  o["argv_preview"] = s.argv_preview;
  o["skipped_paths"] = s.skipped_paths;
  if (s.baseline_ref) o["baseline_ref"] = *s.baseline_ref;
  o["is_git_workspace"] = view.is_git_workspace;
  if (s.environment_id) o["environment_id"] = s.environment_id->hyphenated();
  o["launched_write_mode"] = environment::word(s.launched_write_mode);
  o["injected_vault_keys"] = s.injected_vault_keys;
  if (!s.missing_vault_keys.empty()) {
    Json missing = Json::array();
    for (const auto& m : s.missing_vault_keys) {
      Json row = Json::object();
      row["key"] = util::lossy_utf8(m.key);
      row["reason"] = util::lossy_utf8(m.reason);
      missing.push_back(std::move(row));
    }
    o["missing_vault_keys"] = std::move(missing);
  }
  if (s.web_url) o["web_url"] = *s.web_url;
  if (view.web_notice) o["web_notice"] = *view.web_notice;
  if (s.scope_unit) o["scope_unit"] = *s.scope_unit;
  o["effective_device_ids"] = s.effective_device_ids;
  if (!view.git_created_in_session.empty()) {
    Json created = Json::array();
    for (const auto& p : view.git_created_in_session) created.push_back(util::lossy_utf8(p.native()));
    o["git_created_in_session"] = std::move(created);
  }
  return o;
}

// A Launched result must hold a session, which is dereferenced directly; a Duplicate returns
// before that and needs only existing_id. An error from view_json becomes the error of the whole
// answer.
util::Result<Json> launch_result_json(const LaunchResult& result) {
  Json o = Json::object();
  if (result.status == LaunchResult::Status::Duplicate) {
    o["status"] = "duplicate";
    o["existing_id"] = result.existing_id.hyphenated();
    return o;
  }
  auto session = view_json(*result.session);
  if (!session.ok()) return util::err(session.error());
  o["status"] = "launched";
  o["session"] = std::move(session).value();
  if (!result.session->info.missing_vault_keys.empty()) {
    Json warnings = Json::array();
    for (const auto& m : result.session->info.missing_vault_keys)
      warnings.push_back(util::lossy_utf8(missing_vault_key_text(m)));
    o["warnings"] = std::move(warnings);
  }
  return o;
}

// A second call finds the four handle slots empty and drops nothing more. The explicit resets set
// the order: left to the end of the function, the locals would be destroyed in reverse, the bridge
// last.
void stop_session_sidecars(LaunchSession& session) {
  // Dropping a handle sends its stop signal.
  std::optional<network::browser_bridge::BrowserProxyBridgeHandle> bridge;
  {
    auto lock = session.bridge.lock();
    bridge = std::exchange(*lock, std::nullopt);
  }
  bridge.reset();
  std::optional<network::proxy::ProxyHandle> proxy;
  {
    auto lock = session.proxy.lock();
    proxy = std::exchange(*lock, std::nullopt);
  }
  proxy.reset();
  std::optional<ProcfsOverlay> procfs;
  {
    auto lock = session.procfs.lock();
    // Moving the value out leaves the optional engaged, so the slot is also reset under the lock.
    // Without that, a later call would take out a moved-from overlay.
    if (*lock) procfs.emplace(std::move(**lock));
    lock->reset();
  }
  procfs.reset();
  std::optional<sandbox::dbus_proxy::DbusProxy> dbus;
  {
    auto lock = session.dbus_proxy.lock();
    if (*lock) dbus.emplace(std::move(**lock));
    lock->reset();
  }
  dbus.reset();
  if (session.workspace) session.workspace->stop();  // its last answer stays readable
}

}  // namespace holvik::launcher
