// Running a helper to completion: time limit, output cap, stream routing,
// and nothing left running afterwards.
#include "process/run.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "process/find.hpp"
#include "support/temp_dir.hpp"

namespace holvik::process {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The child gets a fixed PATH, so the rows do not depend on the environment the tests were started
// in.
RunResult sh(const std::string& script, RunOptions options) {
  return run({"/bin/sh", "-c", script}, {"PATH=/usr/bin:/bin"}, options);
}

TEST(Run, EndsAsTheChildAndItsOutputDo) {
  struct Row {
    const char* name;
    std::string script;
    RunOptions options;
    std::optional<ExitStatus> exit;
    bool timed_out, too_large;
    std::string out, err;
  } rows[] = {
      {"success", "echo out; echo err >&2", {}, ExitStatus{0, 0}, false, false, "out\n", ""},
      {"both captured", "echo out; echo err >&2; exit 4", {.err = Output::Capture}, ExitStatus{4, 0}, false, false,
       "out\n", "err\n"},
      {"merged", "echo out; echo err >&2", {.err = Output::WithOut}, ExitStatus{0, 0}, false, false, "out\nerr\n",
       ""},
      {"killed by a signal", "kill -9 $$", {}, ExitStatus{-1, SIGKILL}, false, false, "", ""},
      {"hangs", "echo early; exec sleep 30", {.time_limit = 1s}, std::nullopt, true, false, "early\n", ""},
      // Exited, but what it forked holds the output open: not complete.
      {"descendant holds the output", "sleep 30 & echo bye", {.time_limit = 1s}, ExitStatus{0, 0}, true, false,
       "bye\n", ""},
      // The cap counts both streams; what fits is kept.
      {"over the cap", "printf 12345 >&2; head -c 5000000 /dev/zero; sleep 30",
       {.output_cap = 10, .err = Output::Capture}, std::nullopt, false, true, std::string(5, '\0'), "12345"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto start = std::chrono::steady_clock::now();
    RunResult r = sh(row.script, row.options);
    // 5s is far below the 30s sleeps in the scripts, so passing shows that run did not wait for
    // them.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(r.started());
    // exit stays empty when run had to end the child itself. In the descendant row the shell had
    // already exited, so a status and timed_out come together.
    EXPECT_EQ(r.exit, row.exit);
    EXPECT_EQ(r.timed_out, row.timed_out);
    EXPECT_EQ(r.too_large, row.too_large);
    if (!row.too_large) {
      EXPECT_EQ(r.out, row.out);
      EXPECT_EQ(r.err, row.err);
    } else {
      // How the ten bytes divide between the streams can depend on which is read first, so the sum
      // is checked.
      EXPECT_EQ(r.out.size() + r.err.size(), 10u);
    }
    EXPECT_EQ(r.succeeded(), row.exit && row.exit->success() && !row.timed_out && !row.too_large);
  }
  RunResult missing = run({"/nonexistent"}, {}, {});
  EXPECT_FALSE(missing.started());
  EXPECT_EQ(missing.spawn_error, ENOENT);
}

TEST(Run, ATimeOutKillsEverythingTheChildStarted) {
  testing::TempDir tmp;
  auto pid_file = tmp / "pid";
  // The shell writes the background sleep's pid and then becomes a sleep itself, so two processes
  // are running when the limit expires, one of them not a direct child of the test.
  RunResult r = sh("sleep 30 & echo $! > '" + pid_file.string() + "'; exec sleep 30",
                   {.time_limit = 1s, .out = Output::Null});
  EXPECT_TRUE(r.timed_out);
  pid_t grandchild = std::stoi(testing::read_all(pid_file));
  std::string stat;
  // The killed grandchild is not ours to reap, so its entry may linger; this polls for about a
  // second. An empty stat or state Z, which follows the name in parentheses, counts as ended.
  for (int i = 0; i < 100; ++i) {
    stat = testing::read_all("/proc/" + std::to_string(grandchild) + "/stat");
    if (stat.empty() || stat.find(") Z ") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
}

TEST(FindOnPath, OnlyExecutableRegularFilesInAbsoluteDirectories) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "a");
  fs::create_directories(tmp / "b" / "dir-named-tool");
  testing::write_all(tmp / "a" / "tool", "#!/bin/sh\n");
  testing::write_all(tmp / "b" / "tool", "#!/bin/sh\n");
  fs::permissions(tmp / "b" / "tool", fs::perms::owner_all);
  std::string path = (tmp / "a").string() + ":" + (tmp / "b").string();
  // a/tool comes first on the path but is not executable yet, so the search moves on; once it is,
  // a wins.
  EXPECT_EQ(find_on_path("tool", path), tmp / "b" / "tool");
  fs::permissions(tmp / "a" / "tool", fs::perms::owner_all);
  EXPECT_EQ(find_on_path("tool", path), tmp / "a" / "tool");
  // A directory has execute bits too, so the file type must be checked as well.
  EXPECT_EQ(find_on_path("dir-named-tool", (tmp / "b").string()), std::nullopt);
  // A name with a slash is refused, although a/tool exists under this directory and is executable.
  EXPECT_EQ(find_on_path("a/tool", tmp.path().string()), std::nullopt);
  EXPECT_EQ(find_on_path("tool", ""), std::nullopt);
  // Relative and empty entries are never searched, even where they would hit.
  fs::path was = fs::current_path();
  fs::current_path(tmp.path());
  EXPECT_EQ(find_on_path("tool", "a::b:."), std::nullopt);
  // The working directory belongs to the whole process, so it is put back before other tests run.
  fs::current_path(was);
  // Under a fixture root: looked at there, returned as the host path.
  fs::create_directories(tmp / "usr" / "bin");
  testing::write_all(tmp / "usr" / "bin" / "tool", "");
  fs::permissions(tmp / "usr" / "bin" / "tool", fs::perms::owner_all);
  EXPECT_EQ(find_on_path("tool", "/nonexistent:/usr/bin", tmp.path()), fs::path("/usr/bin/tool"));
}

}  // namespace
}  // namespace holvik::process
