// The settings and workspace commands through the dispatcher, against a real
// AppState in a temporary directory.
#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "state/app_state.hpp"
#include "support/temp_dir.hpp"
#include "support/recording_host.hpp"
#include "util/format.hpp"

namespace holvik::commands {
namespace {

namespace fs = std::filesystem;

// Runs the settings and workspace commands by name and compares each answer as exact text, so key
// order and error wording are part of what is checked. SetUp loads an AppState from a fresh
// temporary directory and registers it with the app handle, which has to happen before the first
// call. The call helper builds one Invocation with its own responder and folds the outcome into a
// single string. Tests also read the state member directly, because it shows what the commands
// changed.
struct StateCommands : ::testing::Test {
  testing::TempDir tmp;
  std::shared_ptr<testing::RecordingHost> host = std::make_shared<testing::RecordingHost>();
  shell::AppHandle app{host};
  std::shared_ptr<state::AppState> state;

  void SetUp() override {
    auto loaded = state::AppState::load_from(tmp.path());
    ASSERT_TRUE(loaded.ok());
    state = std::make_shared<state::AppState>(std::move(loaded).value());
    app.manage(state);
  }

  // The answer as the page receives it: "ok <json>" or "err <json>".
  std::string call(const std::string& name, Json args = Json::object()) {
    auto responder = std::make_shared<testing::RecordingResponder>();
    Invocation inv{name, std::move(args), false, app, responder};
    EXPECT_TRUE(invoke_handler(inv));
    // The value is read straight after invoke_handler returns, with no waiting, so a command that
    // answered later would fail here.
    EXPECT_TRUE(responder->settled()) << name;
    return (responder->ok() ? "ok " : "err ") + responder->value().dump();
  }
};

TEST_F(StateCommands, ConfigDirAndEmptyState) {
  EXPECT_EQ(call("state_config_dir"), "ok " + Json(tmp.path().string()).dump());
  EXPECT_EQ(call("settings_get"), R"(ok {"preferred_terminal":null,"device_access":[]})");
  // With no workspace touched yet, last_workspace is left out of the answer altogether, whereas an
  // unset preferred_terminal is sent as null.
  EXPECT_EQ(call("state_get", {{"profileId", "claude"}}), R"(ok {"profile_id":"claude","recent":[]})");
  // Loading the state and answering the three queries must not create a file.
  EXPECT_TRUE(testing::names_in(tmp.path()).empty());
}

TEST_F(StateCommands, TerminalIsTrimmedAndClearedByBlankOrNull) {
  struct Row {
    Json args;
    std::string after;
  } rows[] = {
      {{{"terminal", " \tkitty\xE3\x80\x80"}}, R"("kitty")"},
      {{{"terminal", "   "}}, "null"},
      {{{"terminal", "foot"}}, R"("foot")"},
      {{{"terminal", nullptr}}, "null"},
      {{{"terminal", "wezterm"}}, R"("wezterm")"},
      {Json::object(), "null"},
      {{{"terminal", "gnome terminal"}}, R"("gnome terminal")"},
      {{{"terminal", ""}}, "null"},
  };
  // The rows share one state and run in order: every row expecting null follows one that stored a
  // name, so the null proves a value was cleared. The first row ends in U+3000, so trimming must
  // cover more than ASCII blanks.
  for (const auto& row : rows) {
    EXPECT_EQ(call("settings_set_terminal", row.args), "ok null") << row.args.dump();
    // util::format fills only the {} pair and leaves the lone JSON braces alone, where std::format
    // would need them doubled.
    EXPECT_EQ(call("settings_get"), util::format(R"(ok {"preferred_terminal":{},"device_access":[]})", row.after))
        << row.args.dump();
  }
  EXPECT_EQ(call("settings_set_terminal", {{"terminal", 5}}),
            R"(err "invalid args `terminal` for command `settings_set_terminal`: invalid type: integer `5`, expected a string")");
}

TEST_F(StateCommands, DeviceAccessKeepsDeviceIdsOnly) {
  // Ids are matched exactly, without trimming or case folding. Of these eight entries three
  // survive: the repeated camera collapses into one, the others are dropped without an error, and
  // the answer comes back sorted.
  EXPECT_EQ(call("settings_set_device_access",
                 {{"ids", {"rust", "nope", "smartcard", "camera", "camera", "gpu-nvidia", "Camera", " camera"}}}),
            "ok null");
  EXPECT_EQ(call("settings_get"),
            R"(ok {"preferred_terminal":null,"device_access":["camera","gpu-nvidia","smartcard"]})");
  Json all = {"smartcard", "printer-cups", "bluetooth", "usb-serial", "usb-storage",
              "microphone", "camera", "gpu-intel", "gpu-amd-rocm", "gpu-nvidia"};
  EXPECT_EQ(call("settings_set_device_access", {{"ids", all}}), "ok null");
  EXPECT_EQ(state->device_access().size(), 10u);
  EXPECT_EQ(call("settings_set_device_access", {{"ids", Json::array()}}), "ok null");
  EXPECT_EQ(state->device_access(), std::set<std::string>{});
  // A missing ids key is an error and not a way to clear the list, unlike a missing terminal.
  EXPECT_EQ(call("settings_set_device_access", Json::object()),
            R"(err "invalid args `ids` for command `settings_set_device_access`: command settings_set_device_access missing required key ids")");
}

TEST_F(StateCommands, TouchAnswersTheWorkspaceStateInItsKeyOrder) {
  std::string reply = call("state_touch_workspace", {{"profileId", "claude"}, {"workspacePath", "/w/proj/"}});
  // The timestamp is taken when the command runs, so it is read back and spliced into the expected
  // text.
  int64_t t = state->get("claude").recent.at(0).last_used_at;
  std::string expected = util::format(
      R"(ok {"profile_id":"claude","last_workspace":"/w/proj/","recent":[{"workspace_path":"/w/proj/","last_used_at":{},"label":"proj"}]})",
      t);
  EXPECT_EQ(reply, expected);
  EXPECT_EQ(call("state_get", {{"profileId", "claude"}}), expected);
  EXPECT_EQ(call("state_touch_workspace", {{"workspacePath", "/w"}}),
            R"(err "invalid args `profileId` for command `state_touch_workspace`: command state_touch_workspace missing required key profileId")");
}

TEST_F(StateCommands, StateErrorsReachThePageAsText) {
  // A non-empty directory in the place of state.json makes saving fail, whatever the user's
  // permissions. It is made after SetUp, so loading has already succeeded.
  fs::create_directories(tmp / "state.json" / "x");
  EXPECT_EQ(call("state_touch_workspace", {{"profileId", "p"}, {"workspacePath", "/w"}}),
            "err " + Json(util::format("IO error on {}/state.json: Is a directory", tmp.path().string())).dump());
  EXPECT_EQ(call("settings_set_terminal", {{"terminal", "xterm"}}),
            "err " + Json(util::format("IO error on {}/state.json: Is a directory", tmp.path().string())).dump());
}

}  // namespace
}  // namespace holvik::commands
