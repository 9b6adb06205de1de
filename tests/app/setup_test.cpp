// The setup hook against real files: what it registers, what it reports,
// and how it fails.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "app/app.hpp"
#include "crash_reporter/crash_reporter.hpp"
#include "state/app_state.hpp"
#include "support/recording_host.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace holvik::app {
namespace {

using holvik::testing::ScopedEnv;

// Runs setup against a private configuration directory with one crash report already on disk, then
// checks both results: the state object registered on the handle and the event sent through the
// host.
TEST(Setup, RegistersStateAndReportsEarlierCrashes) {
  testing::TempDir config;
  ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  // Recent enough to survive the age limit.
  const uint64_t stamp = static_cast<uint64_t>(time(nullptr)) - 60;
  // The name carries a time 60 seconds in the past while the file itself is written now, so the
  // timestamp check below passes only if the time comes from the name.
  auto crash_file = crash_reporter::crash_dir() / ("crash-" + std::to_string(stamp) + "-000000001-4242.txt");
  // The temporary stream closes at the end of this statement, so the text is on disk before setup
  // looks for it.
  std::ofstream(crash_file) << "holvik-desktop crash report\n\n=== panic message ===\npanicked at x.cpp:1:2\n";

  auto host = std::make_shared<testing::RecordingHost>();
  shell::AppHandle app(host);
  auto result = setup(app);
  ASSERT_TRUE(result.ok()) << result.error().message;
  auto state = app.try_state<state::AppState>();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->config_dir(), config.path() / "holvik-desktop");

  auto events = host->events();
  // One event carries the whole list, however many reports there are; stopping here also keeps
  // events[0] valid.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "holvik://crash-detected");
  auto list = nlohmann::json::parse(events[0].payload);
  bool found = false;
  // The list is searched, not compared as a whole, so other reports in the crash directory do not
  // break the test.
  for (const auto& r : list)
    if (r["path"] == crash_file.string()) {
      found = true;
      EXPECT_EQ(r["timestamp_unix"], stamp);
      EXPECT_EQ(r["preview"], "panicked at x.cpp:1:2");
    }
  EXPECT_TRUE(found) << events[0].payload;
  std::filesystem::remove(crash_file);
}

TEST(Setup, MalformedStateFailsWithTheLoadText) {
  testing::TempDir config;
  ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  std::filesystem::create_directories(config.path() / "holvik-desktop");
  // 42 is well-formed JSON but not an object, so loading fails on the shape of the document, not
  // on its syntax.
  std::ofstream(config.path() / "holvik-desktop" / "state.json") << "42";
  auto host = std::make_shared<testing::RecordingHost>();
  auto result = setup(shell::AppHandle(host));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().exit_status, 0);  // fatal: "Failed to setup app: {}"
  const std::string prefix =
      "failed to load app state: JSON parse error on " + (config.path() / "holvik-desktop" / "state.json").string();
  // rfind from position 0 can match only at the start: a prefix test that leaves the parser's own
  // detail after the path free.
  EXPECT_EQ(result.error().message.rfind(prefix, 0), 0u) << result.error().message;
}

TEST(Setup, NoHomeFailsWithTheLoadText) {
  ScopedEnv xdg("XDG_CONFIG_HOME", "");
  ScopedEnv home("HOME", "");
  auto result = setup(shell::AppHandle(std::make_shared<testing::RecordingHost>()));
  ASSERT_FALSE(result.ok());
  // No path appears in this message, so it is compared whole.
  EXPECT_EQ(result.error().message,
            "failed to load app state: home directory unavailable (can't resolve XDG_CONFIG_HOME)");
}

TEST(AppContext, FixedWindowAndIdentity) {
  auto c = app_context();
  EXPECT_EQ(c.app_id, "dev.holvik.desktop");
  EXPECT_EQ(c.name, "holvik-desktop");
  EXPECT_EQ(c.version, "0.0.3-alpha");
  EXPECT_EQ(c.window.title, "holvik Desktop");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.start_page, "/index.html");
  // Pairs compare both dimensions in one check, so a failure concerns the size as a whole.
  EXPECT_EQ(std::make_pair(c.window.width, c.window.height), std::make_pair(1040, 720));
  EXPECT_EQ(std::make_pair(c.window.min_width, c.window.min_height), std::make_pair(840, 560));
}

}  // namespace
}  // namespace holvik::app
