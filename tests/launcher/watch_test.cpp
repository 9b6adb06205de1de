// What the page is told of a tool that ended by itself in its first
// seconds.
#include "launcher/watch.hpp"

#include <gtest/gtest.h>

namespace holvik::launcher {
namespace {

// The rows show the order of choice: the tool's own code decides when it is known, even a 0 that
// means no event, and the starter's status is only the fallback.
TEST(ShortLivedFailure, OnlyAFailingToolInItsFirstSecondsWithItsOwnStatus) {
  SessionInfo info;
  info.id = util::Uuid::new_v4();
  info.environment_id = util::Uuid::new_v4();
  info.profile_name = "VS <b>Code</b>";
  info.workspace = "/home/u/proj";
  info.started_at_ms = 1'000'000;
  // 1.5 s and 10 s after the start, one on each side of the cut-off for a short life.
  const uint64_t soon = info.started_at_ms + 1500, late = info.started_at_ms + 10'000;
  struct Row {
    const char* name;
    // May lie before the start: 999,995 minus 1,000,000 would wrap to a huge span in unsigned
    // arithmetic, yet that row expects an event.
    uint64_t ended;
    std::optional<int> tool_code;
    std::optional<process::ExitStatus> status;
    const char* exit;  // nullptr: no event
  } rows[] = {
      {"the tool's own status wins", soon, 3, process::ExitStatus{1, 0}, "exit status 3"},
      {"a tool that succeeded", soon, 0, process::ExitStatus{0, 0}, nullptr},
      {"lived long enough", late, 3, process::ExitStatus{3, 0}, nullptr},
      {"killed: the starter's signal", soon, std::nullopt, process::ExitStatus{-1, 9}, "ended by signal 9"},
      {"no status of the tool's", soon, std::nullopt, process::ExitStatus{126, 0}, "exit status 126"},
      {"nothing known", soon, std::nullopt, std::nullopt, nullptr},
      {"a clock that went back", info.started_at_ms - 5, 2, std::nullopt, "exit status 2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = short_lived_failure(info, row.ended, row.tool_code, row.status, {"bwrap: boom", "\xff"});
    ASSERT_EQ(got.has_value(), row.exit != nullptr);
    if (!got) continue;
    EXPECT_EQ((*got)["exit"], row.exit);
    EXPECT_EQ((*got)["session_id"], info.id.hyphenated());
    EXPECT_EQ((*got)["environment_id"], info.environment_id->hyphenated());
    EXPECT_EQ((*got)["profile_name"], "VS <b>Code</b>");  // data: the page escapes it
    EXPECT_EQ((*got)["workspace_path"], "/home/u/proj");
    // The lone byte 0xFF is not valid UTF-8, so it has to come back as U+FFFD, whose bytes are EF
    // BF BD.
    EXPECT_EQ((*got)["lines"], Json::array({"bwrap: boom", "\xEF\xBF\xBD"}));
  }
  // A session without an environment still yields an event, here with no output lines either.
  info.environment_id.reset();
  EXPECT_TRUE((*short_lived_failure(info, soon, 1, std::nullopt, {}))["environment_id"].is_null());
}

}  // namespace
}  // namespace holvik::launcher
