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
       "resolve=" + n + " claim=" + n + " prepare=" + n + " secrets=" + n + " plan=" + n + " start=" + n +
           " beside=" + n + " release=" + n + " workspace=" + n + " register=" + n + " total=" + n},
      // Not installed: the lookup fails beside the proxy's start, before
      // anything of the sandbox is begun.
      {"codex-cli", "HOLVIK_LAUNCH_TIMING=1", "resolve=" + n + " claim=" + n + " total=" + n},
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

// The workspace memory is written while the sandbox starts, and the tool
// waits for it: when it cannot be written, the launch fails with the
// write's error, the tool (which records its run) never ran and nothing
// of its sandbox is left.
TEST_F(RealLaunch, UnwritableWorkspaceMemoryFailsTheLaunchBeforeTheToolRuns) {
  const fs::path state_dir = dir_ / "config/holvik-desktop";
  fs::create_directories(state_dir);
  for (const fs::path& p : {state_dir.parent_path(), state_dir}) ::chown(p.c_str(), kNobody, kNobody);
  const fs::path report = dir_ / "ws/.report-code";
  ::chmod(state_dir.c_str(), 0500);  // readable, so the application starts; no file can be made in it
  DriverRun run = run_driver("vs-code", dir_ / "ws", "wait");
  const std::string result = run.first("RESULT");
  EXPECT_NE(result.find(R"("kind":"other")"), std::string::npos) << run.err;
  EXPECT_NE(result.find(state_dir.native()), std::string::npos) << result;
  EXPECT_FALSE(fs::exists(report)) << testing::read_all(report);
  EXPECT_TRUE(processes_of_this_test().empty());

  // The control: once the memory can be written, the tool runs.
  ::chmod(state_dir.c_str(), 0700);
  run = run_driver("vs-code", dir_ / "ws", "wait");
  EXPECT_NE(run.first("RESULT").find(R"("status":"launched")"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::exists(report)) << run.err;
}

// A graphical tool's sandbox starts while its session bus proxy is still
// starting, and holds the tool until the proxy is ready; a sandbox that
// gets no bus (the host has no runtime folder for it) waits for none. A stand-in in
// front of the real xdg-dbus-proxy holds it back: until the tool has
// recorded what it saw (it must not run before the bus is there, so that
// only ends the proxy's bound wait), or for good. Held for good, the launch
// fails once the proxy's time is up, the tool never ran and nothing of the
// session is left. In both networks: bubblewrap waits itself, or the
// filtered-network helper waits before it releases bubblewrap.
TEST_F(RealLaunch, ToolWaitsForTheSessionBusAndALaunchWithoutOneFails) {
  if (!process::find_on_path("xdg-dbus-proxy", "/usr/bin:/bin")) GTEST_SKIP() << "needs xdg-dbus-proxy";
  // The user's runtime directory, where the proxy's folder is made: this
  // test's own.
  const fs::path runtime = dir_ / "runtime";
  fs::create_directories(runtime);
  ::chown(runtime.c_str(), kNobody, kNobody);
  ::chmod(runtime.c_str(), 0700);
  const fs::path seen = dir_ / "ws/.bus-seen", never = dir_ / "never";
  // The stand-in marks when it lets the real proxy go (which then makes
  // its socket and reports ready); the tool records whether that happened.
  const fs::path going = dir_ / "ws/.proxy-going";
  std::ofstream(dir_ / "bin/xdg-dbus-proxy") << "#!/bin/sh\nif [ -f '" << never.native() << "' ]; then exec tail -f \"$0\"; fi\n"
                                             << "i=0\nwhile [ ! -f '" << seen.native()
                                             << "' ] && [ $i -lt 40 ]; do sleep 0.05; i=$((i+1)); done\n"
                                             << "touch '" << going.native() << "'\nexec /usr/bin/xdg-dbus-proxy \"$@\"\n";
  // The gate does not reach the tool: it sees 0-2 and what ls opened.
  std::ofstream(dir_ / "bin/code") << "#!/bin/sh\n{ [ -f \"$PWD/.proxy-going\" ] && echo ready || echo missing; "
                                      "echo \"fds $(ls /proc/self/fd | tr '\\n' ' ')\"; } > \"$PWD/.bus-seen.tmp\"\n"
                                      "mv \"$PWD/.bus-seen.tmp\" \"$PWD/.bus-seen\"\n";
  for (const char* f : {"bin/xdg-dbus-proxy", "bin/code"}) {
    ::chmod((dir_ / f).c_str(), 0755);
    ::lchown((dir_ / f).c_str(), kNobody, kNobody);
  }
  // A bus nobody answers on: the proxy listens all the same.
  extra_env_ = {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_ / "no-bus").native(), "XDG_RUNTIME_DIR=" + runtime.native()};
  std::vector<std::string> networks = {"shared"};
  if (process::find_on_path("slirp4netns", "/usr/bin:/bin") && process::find_on_path("nsenter", "/usr/bin:/bin")) {
    struct stat tun {};
    if (::stat("/dev/net/tun", &tun) == 0 && (tun.st_mode & 0666) != 0666) ::chmod("/dev/net/tun", 0666);
    networks.push_back("filtered");
  }
  auto bus_folders = [&] {
    int n = 0;
    for (auto& e : fs::directory_iterator(runtime)) n += e.path().filename().native().starts_with("holvik-dbus-");
    return n;
  };
  // Without the sandbox's runtime folder the plan binds no bus: no proxy is
  // started or waited for (here one would never be ready), the tool runs.
  {
    NobodyRuntime none(false);
    if (NobodyRuntime::absent()) {
      network_ = "shared";
      std::ofstream(never) << "";
      DriverRun run = run_driver("vs-code", dir_ / "ws", "wait");
      EXPECT_NE(run.first("RESULT").find(R"("status":"launched")"), std::string::npos) << run.err;
      EXPECT_NE(run.first("ENDED"), "") << run.err;
      EXPECT_EQ(testing::read_all(seen), "missing\nfds 0 1 2 3 \n") << run.err;
      EXPECT_EQ(bus_folders(), 0);
      EXPECT_EQ(processes_left(), "");
      fs::remove(never);
    } else {
      std::printf("note: %s is the host's own; the launch without it is not checked\n", NobodyRuntime::path().c_str());
    }
  }
  NobodyRuntime runtime_dir(true);
  for (const std::string& network : networks) {
    SCOPED_TRACE(network);
    network_ = network;
    fs::remove(seen);
    fs::remove(going);
    fs::remove(never);
    DriverRun run = run_driver("vs-code", dir_ / "ws", "wait");
    EXPECT_NE(run.first("RESULT").find(R"("status":"launched")"), std::string::npos) << run.err;
    EXPECT_NE(run.first("ENDED"), "") << run.err;
    EXPECT_EQ(testing::read_all(seen), "ready\nfds 0 1 2 3 \n") << run.err;
    EXPECT_EQ(processes_left(), "");

    fs::remove(seen);
    std::ofstream(never) << "";
    run = run_driver("vs-code", dir_ / "ws", "wait");
    const std::string result = run.first("RESULT");
    EXPECT_NE(result.find(R"("kind":"other")"), std::string::npos) << run.err;
    EXPECT_NE(result.find("the session bus proxy (xdg-dbus-proxy) was not ready within"), std::string::npos) << result;
    EXPECT_EQ(processes_left(), "");
    EXPECT_FALSE(fs::exists(seen)) << testing::read_all(seen);
    EXPECT_EQ(bus_folders(), 0);
  }

  // A sandbox that fails before the tool's gate opens (here bubblewrap
  // ends at once with its own words; the probe's own run still works)
  // leaves no one to release: the launch fails with those words and no
  // session, and the application lives on (the release is no SIGPIPE for
  // it).
  fs::remove(never);
  fs::remove(seen);
  network_ = "shared";
  std::ofstream(dir_ / "bin/bwrap")
      << "#!/bin/sh\ncase \"$*\" in *--args*) echo 'bwrap: Can'\\''t find source path /proc/self/fd/21' >&2; exit 1;; esac\n"
         "exec /usr/bin/bwrap \"$@\"\n";
  ::chmod((dir_ / "bin/bwrap").c_str(), 0755);
  DriverRun run = run_driver("vs-code", dir_ / "ws", "wait");
  EXPECT_EQ(run.first("RESULT"),
            R"({"kind":"other","message":"spawn error: the sandbox ended before its tool started: bwrap: Can't find source path /proc/self/fd/21"})")
      << run.err;
  EXPECT_NE(run.err.find("[driver ended] status 0"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(seen));
  EXPECT_EQ(processes_left(), "");
}

}  // namespace
}  // namespace holvik::launcher
