// The launcher commands through the dispatcher: answers, exact failure
// texts and the launch commands' failure records. Nothing here starts a
// sandbox (the real launches are in tests/launcher/launch_test.cpp).
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "audit/audit_ledger.hpp"
#include "commands/dispatcher.hpp"
#include "environment/store.hpp"
#include "launcher/registry.hpp"
#include "state/app_state.hpp"
#include "support/managed_app.hpp"
#include "support/recording_host.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "vault/vault.hpp"

namespace holvik::commands {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

struct LauncherCommands : ::testing::Test, testing::ManagedApp {
  void SetUp() override { manage_all(); }

  // (resolved, value) of a call, synchronous or not.
  std::pair<bool, Json> call(const std::string& name, Json args = Json::object()) {
    auto responder = std::make_shared<testing::RecordingResponder>();
    shell::Invocation inv{name, std::move(args), false, app, responder};
    EXPECT_TRUE(invoke_handler(inv)) << name;
    EXPECT_TRUE(responder->wait(std::chrono::seconds(20))) << name;
    return {responder->ok(), responder->value()};
  }
  Json rejection(const std::string& name, Json args) {
    auto [ok, value] = call(name, std::move(args));
    EXPECT_FALSE(ok) << value.dump();
    return value;
  }
};

TEST_F(LauncherCommands, ListAndStop) {
  EXPECT_EQ(call("launcher_list").second, Json::array());
  launcher::SessionInfo info;
  info.id = util::Uuid::new_v4();
  info.profile_id = "p";
  info.workspace = tmp.path();
  registry->add(std::make_unique<launcher::LaunchSession>(info));
  auto listed = call("launcher_list").second;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], info.id.hyphenated());
  EXPECT_EQ(listed[0].begin().key(), "id");

  EXPECT_EQ(call("launcher_stop", {{"sessionId", info.id.hyphenated()}}), std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(rejection("launcher_stop", {{"sessionId", info.id.hyphenated()}}),
            "state error: no session " + info.id.hyphenated());
  auto bad = rejection("launcher_stop", {{"sessionId", "nope"}});
  ASSERT_TRUE(bad.is_string());
  EXPECT_EQ(bad.get<std::string>().rfind("bad uuid: ", 0), 0u);
  // No event: the session's watcher announces the end.
  EXPECT_TRUE(host->events().empty());

  EXPECT_EQ(call("session_bring_to_front", {{"sessionId", util::Uuid::new_v4().hyphenated()}}),
            std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(rejection("session_bring_to_front", {{"sessionId", "x"}}).get<std::string>().rfind("bad uuid: ", 0), 0u);
}

TEST_F(LauncherCommands, SessionDiffAnswersFromTheRegistry) {
  EXPECT_EQ(rejection("session_diff", {{"sessionId", "x"}}).get<std::string>().rfind("bad uuid: ", 0), 0u);
  const util::Uuid unknown = util::Uuid::new_v4();
  EXPECT_EQ(rejection("session_diff", {{"sessionId", unknown.hyphenated()}}), "no session " + unknown.hyphenated());

  launcher::SessionInfo info;
  info.id = util::Uuid::new_v4();
  info.workspace = tmp.path();
  registry->add(std::make_unique<launcher::LaunchSession>(info));
  auto [ok, report] = call("session_diff", {{"sessionId", info.id.hyphenated()}});
  ASSERT_TRUE(ok) << report.dump();
  EXPECT_EQ(report.dump(), R"({"workspace_path":")" + tmp.path().string() +
                               R"(","kind":"non_git","files_changed":[],"total_additions":0,"total_deletions":0})");
}

TEST_F(LauncherCommands, LaunchToolRefusalsAreRecords) {
  auto ws = tmp / "ws";
  fs::create_directory(ws);
  auto env = store->create("E", {ws}, {"claude-code"});
  ASSERT_TRUE(env.ok());
  const std::string id = env->id.hyphenated();
  auto other = [](const std::string& message) { return Json({{"kind", "other"}, {"message", message}}); };

  auto bad = rejection("environment_launch_tool", {{"environmentId", "zz"}, {"profileId", "claude-code"}});
  EXPECT_EQ(bad["kind"], "other");
  EXPECT_EQ(bad["message"].get<std::string>().rfind("bad uuid: ", 0), 0u);
  // A missing argument is the dispatcher's plain text, not a record.
  EXPECT_TRUE(rejection("environment_launch_tool", {{"environmentId", id}}).is_string());

  std::string unknown = util::Uuid::new_v4().hyphenated();
  EXPECT_EQ(rejection("environment_launch_tool", {{"environmentId", unknown}, {"profileId", "claude-code"}}),
            other("state error: no environment " + unknown));
  EXPECT_EQ(rejection("environment_launch_tool", {{"environmentId", id}, {"profileId", "vs-code"}}),
            other("state error: tool `vs-code` isn't attached to this project"));
  ASSERT_TRUE(store->set_folder_enabled(env->id, ws, false).ok());
  EXPECT_EQ(rejection("environment_launch_tool", {{"environmentId", id}, {"profileId", "claude-code"}}),
            other("state error: project has no enabled folders — add one or tick an existing folder's checkbox"));
  ASSERT_TRUE(store->pause(env->id, {}).ok());
  EXPECT_EQ(rejection("environment_launch_tool", {{"environmentId", id}, {"profileId", "claude-code"}}),
            other("state error: project is closed — reopen it first to launch tools"));
}

TEST_F(LauncherCommands, TrustRefusalReachesThePageWithItsPaths) {
  auto home = tmp / "home";
  fs::create_directories(home / ".ssh");
  ScopedEnv home_env("HOME", home.native());
  auto dir = tmp / "user-profiles";
  fs::create_directories(dir);
  std::ofstream(dir / "greedy.yaml") << R"(schema_version: 1
id: greedy
name: Greedy
version: "1.0"
description: ""
discovery:
  binary_names: [greedy]
  version_check:
    cmd: ["{binary}", "--version"]
    expected_pattern: ".*"
launch:
  args_template: []
  cli_tool: true
  env: {}
fs_policy:
  reads: ["{home}/.ssh"]
  network: true
network:
)";
  auto ws = tmp / "ws";
  fs::create_directory(ws);
  auto refused = rejection("launcher_launch", {{"profileId", "greedy"}, {"workspacePath", ws.native()}});
  EXPECT_EQ(refused["kind"], "profile_needs_trust_ui") << refused.dump();
  EXPECT_EQ(refused["offending_paths"], Json::array({(home / ".ssh").native()}));
  std::vector<std::string> keys;
  for (auto it = refused.begin(); it != refused.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "message", "offending_paths"}));
}

TEST_F(LauncherCommands, DetectTerminals) {
  auto bin = tmp / "bin";
  fs::create_directory(bin);
  for (const char* name : {"foot", "xterm"}) {
    std::ofstream(bin / name) << "#!/bin/sh\n";
    ::chmod((bin / name).c_str(), 0755);
  }
  ScopedEnv path("PATH", bin.native());
  EXPECT_EQ(call("detect_terminals").second, Json::array({"foot", "xterm"}));
  ScopedEnv empty("PATH", (tmp / "none").native());
  EXPECT_EQ(call("detect_terminals").second, Json::array());
}


// Delete stops the environment's sessions, removes its record and its
// mirror directory, leaves the user's folder and every other session alone,
// and tells the page once.
TEST_F(LauncherCommands, DestroyStopsTheSessionsAndRemovesTheRecordOnly) {
  fs::path work = tmp / "work";
  fs::create_directories(work);
  std::ofstream(work / "keep.txt") << "mine";
  auto doomed = store->create("doomed", {work}, {});
  auto other = store->create("other", {work}, {});
  ASSERT_TRUE(doomed.ok() && other.ok());
  fs::path mirror = store->overlay_root_for(doomed.value().id);
  fs::create_directories(mirror / "upper");

  auto session_of = [&](const util::Uuid& environment) {
    launcher::SessionInfo info;
    info.id = util::Uuid::new_v4();
    info.profile_id = "p";
    info.workspace = work;
    info.environment_id = environment;
    registry->add(std::make_unique<launcher::LaunchSession>(info));
    return info.id;
  };
  session_of(doomed.value().id);
  session_of(doomed.value().id);
  util::Uuid kept = session_of(other.value().id);

  std::string id = doomed.value().id.hyphenated();
  EXPECT_EQ(call("environment_destroy", {{"environmentId", id}}), std::make_pair(true, Json(nullptr)));
  ASSERT_EQ(registry->list().size(), 1u);
  EXPECT_EQ(registry->list()[0].info.id, kept);
  EXPECT_FALSE(store->get(doomed.value().id).has_value());
  EXPECT_TRUE(store->get(other.value().id).has_value());
  EXPECT_FALSE(fs::exists(mirror));
  EXPECT_TRUE(fs::exists(work / "keep.txt"));
  // Events reach the page through the window's thread.
  ASSERT_TRUE(host->drain_until([&] { return !host->events().empty(); }));
  auto events = host->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "holvik://sessions-changed");
  EXPECT_EQ(events[0].payload, "null");

  // Gone is gone: a second delete fails and tells nobody.
  EXPECT_EQ(rejection("environment_destroy", {{"environmentId", id}}), "project `" + id + "` not found");
  EXPECT_EQ(rejection("environment_destroy", {{"environmentId", "nope"}}).get<std::string>().rfind("bad uuid: ", 0), 0u);
  host->drain_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(host->events().size(), 1u);
}

}  // namespace
}  // namespace holvik::commands
