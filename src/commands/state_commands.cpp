// Settings and workspace memory, kept by the shared AppState.
#include "commands/handlers.hpp"
#include "frameworks/device_ids.hpp"
#include "state/app_state.hpp"
#include "util/text.hpp"

namespace holvik::commands {
namespace {
std::shared_ptr<state::AppState> app_state(Call& call) { return call.state<state::AppState>("app"); }
}  // namespace

Json state_config_dir(Call& call) {
  auto app = app_state(call);
  // A path is any bytes but JSON text is UTF-8: a directory name that is not valid UTF-8 comes
  // back altered, good for display but not for reopening.
  return Json(util::lossy_utf8(app->config_dir().native()));
}

Json settings_get(Call& call) { return state::json_of(app_state(call)->settings()); }

Json settings_set_terminal(Call& call) {
  auto app = app_state(call);
  std::optional<std::string> terminal = call.opt_text("terminal");
  if (terminal) {
    *terminal = util::trim_unicode(*terminal);
    // Blank input counts as no choice: "  " trims to "" and is passed on as nullopt, just like a
    // missing argument.
    if (terminal->empty()) terminal.reset();
  }
  unwrap(app->set_preferred_terminal(std::move(terminal)));
  return Json(nullptr);
}

Json settings_set_device_access(Call& call) {
  auto app = app_state(call);
  std::vector<std::string> ids = call.texts("ids");
  // Unknown ids are dropped without an error, so the call can succeed with fewer ids than it was
  // given, or with an empty list.
  std::erase_if(ids, [](const std::string& id) { return !frameworks::is_device_framework(id); });
  unwrap(app->set_device_access(ids));
  return Json(nullptr);
}

Json state_get(Call& call) {
  auto app = app_state(call);
  return state::json_of(app->get(call.text("profileId")));
}

// Answers with the state that touch_workspace hands back, unlike the setters above, which answer
// null.
Json state_touch_workspace(Call& call) {
  auto app = app_state(call);
  std::string profile_id = call.text("profileId");
  std::filesystem::path workspace = call.path("workspacePath");
  return state::json_of(unwrap(app->touch_workspace(profile_id, workspace)));
}

}  // namespace holvik::commands
