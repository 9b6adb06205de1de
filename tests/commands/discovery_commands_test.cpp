// The discovery and framework commands through the dispatcher, with a
// private HOME and PATH.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "commands/dispatcher.hpp"
#include "frameworks/defaults.hpp"
#include "state/app_state.hpp"
#include "support/recording_host.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace holvik::commands {
namespace {

namespace fs = std::filesystem;

// Takes a snapshot of each path below dir, at any depth. The set is sorted, so two snapshots
// compare equal whatever order the directory iterator used. Only names are recorded: an added,
// removed or renamed entry shows, a change of contents does not.
std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(e.path().string());
  return out;
}

// Each test gets its own directories, host and application handle. The environment overrides are
// optional because their values depend on directories that SetUp creates. Being declared last,
// they are destroyed first, before tmp.
struct DiscoveryCommands : ::testing::Test {
  testing::TempDir tmp;
  std::shared_ptr<testing::RecordingHost> host = std::make_shared<testing::RecordingHost>();
  shell::AppHandle app{host};
  fs::path home = tmp / "home";
  fs::path bin = tmp / "bin";
  std::optional<testing::ScopedEnv> env_home, env_path, env_bus;

  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(bin);
    fs::create_directories(tmp / "config");
    auto loaded = state::AppState::load_from(tmp / "config");
    ASSERT_TRUE(loaded.ok());
    app.manage(std::make_shared<state::AppState>(std::move(loaded).value()));
    env_home.emplace("HOME", home.string());
    // The private bin comes first, so a program planted there is found ahead of a host program of
    // the same name. The system directories stay on the path, so a scan may also report tools of
    // the machine running the test.
    env_path.emplace("PATH", bin.string() + ":/usr/bin:/bin");
    // No Secret Service: the probe fails at once.
    env_bus.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp / "no-bus").string());
  }

  // Runs a command without arguments and waits up to 30 seconds for its answer. The checks are
  // EXPECTs, so a failure is recorded with the command's name and the value is still returned.
  Json ok(const std::string& name) {
    auto responder = std::make_shared<testing::RecordingResponder>();
    Invocation inv{name, Json::object(), false, app, responder};
    EXPECT_TRUE(invoke_handler(inv)) << name;
    EXPECT_TRUE(responder->wait(std::chrono::seconds(30))) << name;
    EXPECT_TRUE(responder->ok()) << name << ": " << responder->value().dump();
    return responder->value();
  }
};

TEST_F(DiscoveryCommands, ScanToolsFindsAToolOnPath) {
  testing::write_all(bin / "codex", "#!/bin/sh\necho 'codex-cli 0.9.1'\n");
  // A freshly written file is not executable; the script needs the execute bit before it can be
  // run for its version line.
  fs::permissions(bin / "codex", fs::perms::owner_all);
  Json tools = ok("discovery_scan_tools");
  Json codex;
  // Host tools may be in the list too, so the planted one is picked by its profile id. If it is
  // absent, codex stays null and the assertion below prints the whole list.
  for (const Json& t : tools)
    if (t["profile_id"] == "codex-cli") codex = t;
  ASSERT_TRUE(codex.is_object()) << tools.dump();
  // The serialized texts are compared, so the order of the keys counts as well as their values.
  // The version is the script's output without its line end.
  EXPECT_EQ(codex.dump(), Json::parse(R"({"profile_id":"codex-cli","profile_name":"Codex CLI","binary_path":")" +
                                      (bin / "codex").string() +
                                      R"(","version":"codex-cli 0.9.1","detection_source":"cli_binary",)"
                                      R"("cli_tool":true,"ui":"cli","packaging":"native"})")
                              .dump());
}

TEST_F(DiscoveryCommands, ScanCredentialsReportsPlacesNotValues) {
  testing::write_all(home / ".bashrc", "export OPENAI_API_KEY=sk-do-not-show\n");
  auto start = std::chrono::steady_clock::now();
  Json found = ok("discovery_scan_credentials");
  // The bound is far below the 30 seconds that ok() would wait, so a scan that hangs on the absent
  // bus fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  // The whole answer is compared: the home folder is shortened to ~ and the key's value must not
  // appear anywhere.
  EXPECT_EQ(found, Json::parse(R"([{"name":"OPENAI_API_KEY","found_in":[{"kind":"shell_rc","path":"~/.bashrc"}],)"
                               R"("value_preview":"[REDACTED]"}])"));
}

TEST_F(DiscoveryCommands, FrameworksListLeavesHomeUnchanged) {
  // An empty .pyenv is enough for pyenv to count as detected, with no program on PATH.
  fs::create_directories(home / ".pyenv");
  auto before = tree(home);
  Json list = ok("frameworks_list");
  EXPECT_EQ(tree(home), before);
  ASSERT_EQ(list.size(), 55u);
  EXPECT_EQ(list[1]["id"], "pyenv");
  EXPECT_EQ(list[1]["detected"], true);
  Json ids = ok("frameworks_detected_ids");
  // The direct call runs under the same HOME and PATH as the command, so both must detect the same
  // ids in the same order.
  EXPECT_EQ(ids, Json(frameworks::default_framework_ids()));
  EXPECT_NE(std::find(ids.begin(), ids.end(), "pyenv"), ids.end());
}

}  // namespace
}  // namespace holvik::commands
