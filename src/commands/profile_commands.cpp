// The profile commands. Every one loads what it needs afresh: a file the
// user drops into user-profiles counts at the next call.
#include "commands/profile_commands.hpp"

#include "profile/loader.hpp"
#include "profile/user.hpp"
#include "profile/views.hpp"
#include "profile/yaml.hpp"
#include "state/app_state.hpp"

namespace holvik::commands {
namespace {

std::shared_ptr<state::AppState> app_state(Call& call) { return call.state<state::AppState>("appState"); }

}  // namespace

Json profile_list(Call& call) {
  auto app = app_state(call);
  Json out = Json::array();
  for (const profile::Profile& p : profile::load_all(app->config_dir()))
    out.push_back(profile::json_of(profile::summary_of(p)));
  return out;
}

// Takes the first profile in load order whose id equals the argument byte for byte, so a later
// duplicate of the id could not be exported. A match that cannot be written as YAML ends the call
// with the "serialize" error; the search does not go on.
Json profile_export(Call& call) {
  auto app = app_state(call);
  std::string id = call.text("profileId");
  for (const profile::Profile& p : profile::load_all(app->config_dir())) {
    if (p.id != id) continue;
    auto text = profile::yaml::write_profile(p);
    if (!text.ok()) throw CallError{Json(util::format("serialize: {}", text.error()))};
    return Json(std::move(text).value());
  }
  throw CallError{Json(util::format("profile `{}` not found", id))};
}

// The two failures read differently: an entry that does not parse is reported as an invalid
// argument of this command, before the config directory is touched, while a failure to add it is
// passed on through unwrap.
Json profile_add_manual(Call& call) {
  auto app = app_state(call);
  Json raw = call.object("entry");
  auto entry = profile::manual_entry_from_json(raw);
  if (!entry.ok())
    throw CallError{Json(util::format("invalid args `entry` for command `{}`: {}", call.name(), entry.error()))};
  profile::Profile added = unwrap(profile::user::add_manual_profile(app->config_dir(), entry.value()));
  return profile::json_of(profile::summary_of(added));
}

// No path returns a value: the refusal text, made for this config directory, is thrown as the
// call's error.
Json profile_import_yaml(Call& call) {
  auto app = app_state(call);
  // The argument must be there, but its text is never read.
  (void)call.text("yaml");
  throw CallError{Json(profile::user::import_refusal(app->config_dir()))};
}

// Works from the passed text alone, without AppState or the config directory, so a profile can be
// judged before it is added anywhere.
Json profile_inspect_yaml(Call& call) {
  std::string text = call.text("yaml");
  profile::Profile p = unwrap(profile::Profile::load_from_bytes(text));
  return profile::json_of(profile::digest_of(p));
}

}  // namespace holvik::commands
