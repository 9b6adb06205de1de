// Launches through the pipeline's steps, as an unprivileged user: the
// timing line each step leaves, and the order of the steps where it decides
// what a failure leaves behind.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "launcher/real_launch.hpp"

namespace holvik::launcher {
namespace {

using namespace real_launch;

// With HOLVIK_LAUNCH_TIMING=1 each launch writes one line of its steps'
// times to standard error (the launch benchmark reads them): the steps it
// finished, in order, and nothing the request carried. Without it, none.
TEST_F(RealLaunch, TimedLaunchesWriteOneLineOfTheirSteps) {
  const std::string n = R"(\d+\.\d\d)";
  struct Case {
    std::string profile, timing, line;  // line: a pattern, or empty for no line
  };
  const std::vector<Case> cases = {
      {"vs-code", "HOLVIK_LAUNCH_TIMING=1",
       "resolve=" + n + " claim=" + n + " tool=" + n + " secrets=" + n + " network=" + n + " plan=" + n +
           " start=" + n + " register=" + n + " total=" + n},
      {"codex-cli", "HOLVIK_LAUNCH_TIMING=1", "resolve=" + n + " claim=" + n + " total=" + n},  // not installed
      {"vs-code", "HOLVIK_LAUNCH_TIMING=0", ""},
  };
  for (const auto& c : cases) {
    extra_env_ = {c.timing};
    DriverRun run = run_driver(c.profile, dir_ / "ws", "none");
    std::vector<std::string> lines;
    std::istringstream err(run.err);
    for (std::string line; std::getline(err, line);)
      if (line.rfind("holvik: launch steps", 0) == 0) lines.push_back(line);
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << c.timing << ": " << run.err;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.profile << ": " << run.err;
    EXPECT_TRUE(RE2::FullMatch(lines[0], R"(holvik: launch steps \(ms\): )" + c.line)) << lines[0];
  }
}

// The workspace memory is written before the sandbox starts: when it cannot
// be written, the launch fails with the write's error and bubblewrap never
// ran for it. A recorder in front of the real bubblewrap lists every run
// (the probe's own sandbox among them); the launch's is the one reading its
// options through "--args".
TEST_F(RealLaunch, UnwritableWorkspaceMemoryFailsTheLaunchBeforeTheSandbox) {
  const fs::path state_dir = dir_ / "config/holvik-desktop";
  const fs::path record = dir_ / "bwrap-runs";
  fs::create_directories(state_dir);
  std::ofstream(dir_ / "bin/bwrap") << "#!/bin/sh\necho \"$*\" >> '" << record.native() << "'\nexec /usr/bin/bwrap \"$@\"\n";
  ::chmod((dir_ / "bin/bwrap").c_str(), 0755);
  for (const fs::path& p : {state_dir.parent_path(), state_dir}) ::chown(p.c_str(), kNobody, kNobody);
  ::chmod(state_dir.c_str(), 0500);  // readable, so the application starts; no file can be made in it

  DriverRun run = run_driver("vs-code", dir_ / "ws", "none");
  const std::string result = run.first("RESULT");
  EXPECT_NE(result.find(R"("kind":"other")"), std::string::npos) << run.err;
  EXPECT_NE(result.find(state_dir.native()), std::string::npos) << result;
  EXPECT_EQ(testing::read_all(record).find("--args"), std::string::npos) << testing::read_all(record);

  // The control: once the memory can be written, the recorder sees the launch.
  ::chmod(state_dir.c_str(), 0700);
  run = run_driver("vs-code", dir_ / "ws", "none");
  EXPECT_NE(run.first("RESULT").find(R"("status":"launched")"), std::string::npos) << run.err;
  EXPECT_NE(testing::read_all(record).find("--args"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace holvik::launcher
