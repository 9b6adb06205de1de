// Real launches through the launch pipeline, run as an unprivileged user
// (bubblewrap started by root keeps capabilities): a command-line tool in a
// real xterm on a virtual display, and a graphical tool in direct mode. The
// fake tools write what they see into the workspace.
#include <arpa/inet.h>
#include <netinet/in.h>

#include "launcher/real_launch.hpp"

#include <atomic>

namespace holvik::launcher {
namespace {

using namespace real_launch;

// A server the test started is ready once it accepts a connection; waited
// for as long as it runs (one that fails to start ends at once), so a
// loaded machine makes the test slower, never wrong. A tool that asked
// first would meet a refused connection, which reads as the product's
// fault (the proxy answers 502 and reports nothing).
bool accepts_connections(process::ChildProcess& server, const char* address, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (::inet_pton(AF_INET, address, &to.sin_addr) != 1) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < until && !server.try_wait()) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool connected = s >= 0 && ::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    if (s >= 0) ::close(s);
    if (connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(RealLaunch, TerminalModeInXtermSeesOnlyWhatIsListedAndStops) {
  if (display_.empty() || !process::find_on_path("xterm", "/usr/bin:/bin")) GTEST_SKIP() << "needs Xvfb and xterm";
  launch_hold_and_stop("claude-code", "claude");
}

// However the application ends (killed, or a plain exit as when its window
// is closed), every session ends with it: in a real xterm, where bubblewrap
// is the terminal's and not the application's, and in direct mode.
TEST_F(RealLaunch, SessionsEndWithTheApplication) {
  bool xterm = !display_.empty() && process::find_on_path("xterm", "/usr/bin:/bin");
  struct Case {
    const char* profile;
    const char* tool;
    const char* ending;
  };
  for (Case c : {Case{"claude-code", "claude", "kill-after:"}, Case{"claude-code", "claude", "exit-after:"},
                 Case{"vs-code", "code", "kill-after:"}, Case{"vs-code", "code", "exit-after:"}}) {
    if (std::string(c.tool) == "claude" && !xterm) continue;
    SCOPED_TRACE(std::string(c.profile) + " " + c.ending);
    end_application_under(c.profile, c.tool, c.ending);
  }
}

// A terminal that hands its own descriptors to the shell it starts: the
// sandbox still gets only 0-2.
TEST_F(RealLaunch, TerminalModeThroughALeakyTerminal) {
  auto term = dir_ / "bin/leakyterm";
  std::ofstream(term) << "#!/bin/bash\n[ \"$1\" = -e ] && shift\nexec 5</dev/null 12</dev/null 251</dev/null\nexec \"$@\"\n";
  ::chmod(term.c_str(), 0755);
  ::chown(term.c_str(), kNobody, kNobody);
  terminal_ = "leakyterm";
  launch_hold_and_stop("claude-code", "claude");
}

// A tool sharing the host network cannot reach the session's abstract
// sockets (an X server's, an agent's) where the kernel can scope them.
TEST_F(RealLaunch, ToolCannotReachAbstractSocketsInEitherMode) {
  if (::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1) < 6) GTEST_SKIP() << "the kernel cannot scope abstract sockets";
  struct Mode {
    const char* profile;
    const char* tool;
    bool terminal;
  };
  for (Mode mode : {Mode{"claude-code", "claude", true}, Mode{"vs-code", "code", false}}) {
    SCOPED_TRACE(mode.profile);
    if (mode.terminal && (display_.empty() || !process::find_on_path("xterm", "/usr/bin:/bin"))) continue;
    std::string name = std::string("holvik-launch-test-") + mode.tool + "-" + std::to_string(::getpid());
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    std::ofstream(dir_ / "ws/abstract") << name;
    DriverRun run = run_driver(mode.profile, dir_ / "ws", "wait");
    ::close(listener);
    std::ifstream in(dir_ / ("ws/.abstract-" + std::string(mode.tool)));
    std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got.rfind("refused", 0), 0u) << got << run.err;
  }
}

// The terminal command as a terminal receives it, byte for byte: a
// recording stand-in for kitty (first in the table) records its argv and
// then runs the script as a terminal would.
TEST_F(RealLaunch, TerminalReceivesTheWrapperScript) {
  auto record = dir_ / "terminal-argv";
  auto term = dir_ / "bin/kitty";
  std::ofstream(term) << "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > " << record.native() << "\nexec \"$@\"\n";
  ::chmod(term.c_str(), 0755);
  ::chown(term.c_str(), kNobody, kNobody);
  DriverRun run = run_driver("claude-code", dir_ / "ws", "wait");
  EXPECT_NE(run.first("ENDED"), "") << run.err;
  EXPECT_TRUE(fs::exists(dir_ / "ws/.report-claude")) << run.err;
  std::ifstream in(record);
  std::string raw((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> argv;
  for (size_t start = 0, end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1)
    argv.push_back(raw.substr(start, end - start));
  ASSERT_EQ(argv.size(), 4u) << raw;
  EXPECT_EQ(argv[0], term.native());  // the resolved path: no second PATH search
  EXPECT_EQ(argv[1], "sh");
  EXPECT_EQ(argv[2], "-c");
  const std::string& script = argv[3];
  auto nl = script.find('\n');
  ASSERT_NE(nl, std::string::npos);
  // Line 1: our executable as the trampoline, bubblewrap with its options
  // behind descriptors and held at its gate, the tool; then the descriptors
  // opened from us.
  std::string line1 = script.substr(0, nl);
  RE2 shape(R"re('/proc/(\d+)/exe' '--holvik-sandbox-exec' '(\d+)' '7:\d+:w' '8:\d+:r' '9:\d+:r' '10:\d+:r'((?: '\d+:\d+:p')*) '--' '/usr/bin/bwrap' '--args' '8' '--json-status-fd' '7' '--block-fd' '10' '--' ')re" +
            RE2::QuoteMeta((dir_ / "home/.local/bin/claude").native()) + "'");
  std::string pid, pid2, sources;
  EXPECT_TRUE(RE2::FullMatch(line1, shape, &pid, &pid2, &sources)) << line1;
  EXPECT_EQ(pid, pid2);
  // The workspace and the profile's folders are bind sources from 20 up.
  EXPECT_EQ(sources.rfind(" '20:", 0), 0u) << line1;
  EXPECT_EQ(script.substr(nl),
            "\n__holvik_rc=$?\n"
            "if [ \"$__holvik_rc\" -ne 0 ]; then\n"
            "  printf '\\n\\033[1;31m=== holvik: process exited with code %s ===\\033[0m\\n' \"$__holvik_rc\"\n"
            "  printf 'Press Enter to close\xE2\x80\xA6'\n"
            "  IFS= read -r __holvik_ignore\n"
            "fi");
}

TEST_F(RealLaunch, DirectModeSeesOnlyWhatIsListedAndStops) { launch_hold_and_stop("vs-code", "code"); }

// Files bound by descriptor replaced by rename all the while (as useradd
// rewrites /etc/group and a network change /etc/resolv.conf): eight
// launches at once, round after round, each in a private mount namespace
// whose /etc is this test's copy. Every launch either runs its tool or
// answers as failed; none answers "launched" for a tool that never ran;
// and as the sandbox binds copies of such files, every one runs.
TEST_F(RealLaunch, LaunchesWhileBoundFilesAreReplacedRunTheirToolOrFail) {
  const fs::path etc = dir_ / "etc";
  auto copied = testing::run_process({"/bin/cp", "-a", "/etc", etc.native()}, {}, 60000);
  ASSERT_EQ(copied.status, 0) << copied.err;
  wrap_ = {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
           "mount --bind \"$0\" /etc && exec \"$@\"", etc.native()};
  std::atomic<bool> done{false};
  std::atomic<long> renames{0};
  std::thread replacer([&] {
    for (int i = 0; !done; ++i)
      for (const char* name : {"group", "passwd", "hosts", "nsswitch.conf"}) {
        fs::path target = etc / name, fresh = etc / (std::string(name) + ".new");
        std::error_code ec;
        fs::copy_file(target, fresh, fs::copy_options::overwrite_existing, ec);
        fs::rename(fresh, target, ec);
        if (!ec) ++renames;
      }
  });
  constexpr int kAtOnce = 8, kRounds = 6;
  int ran = 0, failed = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<testing::ProcessResult> results(kAtOnce);
    std::vector<std::thread> launches;
    for (int k = 0; k < kAtOnce; ++k) {
      fs::path ws = dir_ / ("ws-" + std::to_string(k));
      fs::create_directories(ws);
      ::chown(ws.c_str(), kNobody, kNobody);
      fs::remove(ws / ".report-code");
      launches.emplace_back([&, k, ws] { results[k] = run_driver_raw("vs-code", ws, "wait"); });
    }
    for (auto& t : launches) t.join();
    for (int k = 0; k < kAtOnce; ++k) {
      SCOPED_TRACE("round " + std::to_string(round) + " launch " + std::to_string(k));
      const auto& r = results[k];
      bool launched = r.out.find("RESULT {\"status\":\"launched\"") != std::string::npos;
      bool reported = fs::exists(dir_ / ("ws-" + std::to_string(k)) / ".report-code");
      if (launched) {
        ++ran;
        EXPECT_TRUE(reported) << r.out << r.err;
        EXPECT_NE(r.out.find("\nENDED "), std::string::npos) << r.out << r.err;
      } else {
        ++failed;
        if (failed == 1) std::printf("first failure: %s\n", r.out.c_str());
        EXPECT_FALSE(reported) << r.out << r.err;
        EXPECT_NE(r.out.find("RESULT {\"kind\""), std::string::npos) << r.out << r.err;
      }
    }
  }
  done = true;
  replacer.join();
  RecordProperty("launches_ran", ran);
  RecordProperty("launches_failed", failed);
  RecordProperty("renames", static_cast<int>(renames));
  std::printf("%d launches ran their tool, %d answered as failed, %ld renames meanwhile\n", ran, failed, renames.load());
  // The read-only files are bound from copies bubblewrap cannot lose: every
  // launch runs (before, nearly every one failed here).
  EXPECT_EQ(failed, 0);
  // The copies go once mounted.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir_ / "config", ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    EXPECT_EQ(it->path().native().find("/ephemeral/launch/"), std::string::npos) << it->path();
  EXPECT_EQ(processes_left(), "");
}

// A usable systemd-run (a recording stand-in on PATH: there is no user
// manager here) starts the sandbox in the session's scope with the limits as
// properties. Every descriptor bubblewrap needs passes through it (else
// bubblewrap would not start), its environment stays out of the sandbox, the
// stop still ends everything, and the tool runs on the limited CPUs.
TEST_F(RealLaunch, ScopeWrapsTheSandboxInBothModes) {
  auto record = dir_ / "scope-argv";
  std::ofstream(dir_ / "bin/systemd-run")
      << "#!/bin/sh\nprintf '%s ' \"$0\" \"$@\" >> " << record.native() << "\necho >> " << record.native()
      << "\n[ \"$1 $2 $3 $4\" = '--user --scope --quiet --collect' ] || exit 99\n"
         "while [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"\n";
  ::chmod((dir_ / "bin/systemd-run").c_str(), 0755);
  ::lchown((dir_ / "bin/systemd-run").c_str(), kNobody, kNobody);
  limits_ = "150,512,64";
  const std::string stand_in = (dir_ / "bin/systemd-run").native();
  const std::string properties =
      " --property=CPUQuota=150% --property=AllowedCPUs=0-1 --property=MemoryMax=512M --property=TasksMax=64 -- ";
  struct Mode {
    const char* profile;
    const char* tool;
    bool terminal;
  };
  for (Mode mode : {Mode{"vs-code", "code", false}, Mode{"claude-code", "claude", true}}) {
    SCOPED_TRACE(mode.profile);
    if (mode.terminal && (display_.empty() || !process::find_on_path("xterm", "/usr/bin:/bin"))) continue;
    fs::remove(record);
    fs::remove(dir_ / "ws" / (std::string(".report-") + mode.tool));
    DriverRun run = launch_hold_and_stop(mode.profile, mode.tool);
    Json result = Json::parse(run.first("RESULT"));
    std::string id = result["session"]["id"];
    EXPECT_EQ(result["session"]["scope_unit"], "holvik-" + id + ".scope");
    auto seen = read_report(dir_ / "ws" / (std::string(".report-") + mode.tool));
    EXPECT_EQ(seen["nproc"], std::vector<std::string>{std::to_string(std::min(2u, std::thread::hardware_concurrency()))});
    std::ifstream in(record);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);  // the probe, then the session
    EXPECT_TRUE(lines[0].starts_with(stand_in + " --user --scope --quiet --collect --unit=holvik-probe-")) << lines[0];
    std::string head = stand_in + " --user --scope --quiet --collect --unit=holvik-" + id + properties;
    std::string rest = mode.terminal ? "/proc/" : "/usr/bin/env -i /usr/bin/bwrap --args 8 --json-status-fd 7 --block-fd 10 -- ";
    EXPECT_TRUE(lines[1].starts_with(head + rest)) << lines[1];
  }
}

// A systemd-run that cannot reach a user manager (as the real one here)
// gives no scope, and the launch runs anyway, on the limited CPUs.
TEST_F(RealLaunch, UnusableSystemdRunLaunchesWithoutAScope) {
  std::ofstream(dir_ / "bin/systemd-run") << "#!/bin/sh\necho 'Failed to connect to bus: No medium found' >&2\nexit 1\n";
  ::chmod((dir_ / "bin/systemd-run").c_str(), 0755);
  limits_ = "50,-,-";
  DriverRun run = run_driver("vs-code", dir_ / "ws", "wait");
  Json result = Json::parse(run.first("RESULT"));
  EXPECT_EQ(result["status"], "launched") << run.err;
  EXPECT_FALSE(result["session"].contains("scope_unit"));
  EXPECT_NE(run.first("ENDED"), "") << run.err;
  EXPECT_EQ(read_report(dir_ / "ws/.report-code")["nproc"], std::vector<std::string>{"1"});
}

// What a limited sandbox sees of its machine, through the application's
// pipeline: every way of counting CPUs and the memory agree with the
// limits, and a reader looping inside while the refreshers rewrite the
// files in place never sees an empty one. The scope is a recording stand-in
// (no user manager here); its control group has no memory.current, as on
// these hosts, so the meminfo refresher backs off.
TEST_F(RealLaunch, SyntheticProcFilesAgreeWithTheLimits) {
  std::ofstream(dir_ / "bin/systemd-run") << "#!/bin/sh\nwhile [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"\n";
  std::ofstream(dir_ / "bin/systemctl") << "#!/bin/sh\necho \"$*\" >> " << (dir_ / "systemctl-calls").native()
                                        << "\necho /\n";
  std::ofstream(dir_ / "bin/code") << R"SH(#!/bin/sh
out="$PWD/.limits"
{
  echo "nproc $(nproc)"
  echo "python $(/usr/bin/python3 -c 'import os; print(os.cpu_count())')"
  echo "cpuinfo $(grep -c ^processor /proc/cpuinfo)"
  echo "online $(cat /sys/devices/system/cpu/online)"
  echo "sysdirs $(ls -d /sys/devices/system/cpu/cpu[0-9]* | wc -l)"
  echo "statcpus $(grep -c '^cpu[0-9]' /proc/stat)"
  echo "$(grep ^MemTotal: /proc/meminfo)"
  empty=0; changes=0; prev=""; i=0
  # Shell built-ins only, so the loop reads often: an empty file gives an
  # empty first line.
  while [ $i -lt 100 ]; do
    s=""; m=""; c=""
    read -r s < /proc/stat; read -r m < /proc/meminfo; read -r c < /proc/cpuinfo
    [ -z "$s" ] || [ -z "$m" ] || [ -z "$c" ] && empty=$((empty+1))
    [ "$s" != "$prev" ] && changes=$((changes+1))
    prev="$s"; i=$((i+1)); sleep 0.03
  done
  echo "empty $empty"
  echo "changes $changes"
} > "$out.tmp" 2>&1
mv "$out.tmp" "$out"
)SH";
  for (const char* f : {"bin/systemd-run", "bin/systemctl", "bin/code"}) {
    ::chmod((dir_ / f).c_str(), 0755);
    ::lchown((dir_ / f).c_str(), kNobody, kNobody);
  }
  limits_ = "150,512,-";
  DriverRun run = run_driver("vs-code", dir_ / "ws", "wait");
  Json result = Json::parse(run.first("RESULT"));
  ASSERT_EQ(result["status"], "launched") << run.err;
  EXPECT_NE(run.first("ENDED"), "") << run.err;
  const std::string n = std::to_string(std::min(2u, std::thread::hardware_concurrency()));
  auto seen = read_report(dir_ / "ws/.limits");
  EXPECT_EQ(seen["nproc"], std::vector<std::string>{n});
  EXPECT_EQ(seen["python"], std::vector<std::string>{n});
  EXPECT_EQ(seen["cpuinfo"], std::vector<std::string>{n});
  EXPECT_EQ(seen["online"], std::vector<std::string>{n == "1" ? "0" : "0-1"});
  EXPECT_EQ(seen["sysdirs"], std::vector<std::string>{n});
  EXPECT_EQ(seen["statcpus"], std::vector<std::string>{n});
  EXPECT_EQ(seen["MemTotal:"], std::vector<std::string>{"      524288 kB"});
  EXPECT_EQ(seen["empty"], std::vector<std::string>{"0"});
  ASSERT_EQ(seen["changes"].size(), 1u);
  EXPECT_GE(std::stoi(seen["changes"][0]), 3);  // refreshed every 500 ms while read
  // The refresher looked for the scope's group, found none, and backed off.
  std::ifstream calls(dir_ / "systemctl-calls");
  int lookups = 0;
  for (std::string line; std::getline(calls, line);) lookups += line.find("--property=ControlGroup") != std::string::npos;
  EXPECT_GE(lookups, 1);
  EXPECT_LE(lookups, 5);
  // The session's files are gone with it.
  std::string id = result["session"]["id"];
  EXPECT_FALSE(fs::exists(dir_ / "config/holvik-desktop/ephemeral/procfs-overlay" / id));
  EXPECT_TRUE(fs::exists(dir_ / "config/holvik-desktop/ephemeral/procfs-overlay"));
}

// A graphical tool's session bus is the per-session xdg-dbus-proxy in
// front of the user's bus (here a private dbus-daemon whose names a test
// service owns, all as nobody): from inside the sandbox an allowed name
// answers, the Secret Service and systemd are not there, the portal's file
// doors are shut; the proxy and its socket are gone after the session.
TEST_F(RealLaunch, GraphicalToolGetsOnlyTheFilteredBus) {
  if (!process::find_on_path("xdg-dbus-proxy", "/usr/bin:/bin") || !process::find_on_path("gdbus", "/usr/bin:/bin"))
    GTEST_SKIP() << "needs xdg-dbus-proxy and gdbus";
  // The sandbox's runtime directory (where its bus is bound) is planned
  // from the user's; nobody's is made if the host has none.
  NobodyRuntime runtime_dir(true);
  const fs::path runtime = NobodyRuntime::path();
  const std::string bus = "unix:path=" + (dir_ / "bus").native();
  auto as_nobody = [](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    return argv;
  };
  auto daemon = process::spawn({as_nobody({"/usr/bin/dbus-daemon",
                                           "--config-file=" HOLVIK_SOURCE_DIR "/tests/support/session-bus-without-services.conf",
                                           "--address=" + bus, "--nofork"}),
                                {}});
  ASSERT_TRUE(daemon.ok());
  // Its socket appears once it listens; waited for as long as it runs.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
       !fs::exists(dir_ / "bus") && std::chrono::steady_clock::now() < until && !daemon.value().try_wait();)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(dir_ / "bus")) << "dbus-daemon did not start";
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  auto service = process::spawn({as_nobody({"/usr/bin/python3", HOLVIK_SOURCE_DIR "/tests/support/bus_names.py", bus,
                                            "org.freedesktop.Notifications", "org.freedesktop.secrets",
                                            "org.freedesktop.systemd1", "org.freedesktop.portal.Desktop"}),
                                 {"MARKER=" + (dir_ / "opened").native()},
                                 {{1, out[1]}}});
  ::close(out[1]);
  ASSERT_TRUE(service.ok());
  char ready[6] = {};
  ASSERT_EQ(::read(out[0], ready, 5), 5);
  ::close(out[0]);

  std::ofstream(dir_ / "bin/code") << R"SH(#!/bin/sh
out="$PWD/.bus"
bus="unix:path=$XDG_RUNTIME_DIR/bus"
call() {
  d=$1; p=$2; m=$3; shift 3
  r=$(gdbus call --address "$bus" --dest "$d" --object-path "$p" --method "$m" "$@" 2>&1) && echo "$d $m ok $r" || echo "$d $m refused $r"
}
{
  call org.freedesktop.Notifications /t org.holvik.Test.Hello
  call org.freedesktop.portal.Desktop /org/freedesktop/portal/desktop org.freedesktop.portal.Settings.Read a b
  call org.freedesktop.secrets /t org.holvik.Test.Hello
  call org.freedesktop.systemd1 /t org.holvik.Test.Hello
  call org.freedesktop.portal.Desktop /org/freedesktop/portal/desktop org.freedesktop.portal.OpenURI.OpenURI '' file:///etc/passwd '{}'
  echo "address ${DBUS_SESSION_BUS_ADDRESS:-none}"
} > "$out.tmp" 2>&1
mv "$out.tmp" "$out"
)SH";
  ::chmod((dir_ / "bin/code").c_str(), 0755);
  ::lchown((dir_ / "bin/code").c_str(), kNobody, kNobody);
  extra_env_ = {"DBUS_SESSION_BUS_ADDRESS=" + bus, "XDG_RUNTIME_DIR=" + runtime.native()};
  DriverRun run = run_driver("vs-code", dir_ / "ws", "wait");
  Json result = Json::parse(run.first("RESULT"));
  ASSERT_EQ(result["status"], "launched") << run.err;
  EXPECT_NE(run.first("ENDED"), "") << run.err;
  std::string id = result["session"]["id"];
  for (const auto& note : result["session"]["skipped_paths"]) EXPECT_EQ(note.get<std::string>().find("dbus:"), std::string::npos) << note;

  // "NAME METHOD ok|refused ANSWER" per call.
  std::map<std::string, std::string> seen;
  std::ifstream in(dir_ / "ws/.bus");
  std::string address;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("address ")) address = line.substr(8);
    auto sp = line.find(' ', line.find(' ') + 1);
    if (line.starts_with("org.") && sp != std::string::npos) seen[line.substr(0, sp)] = line.substr(sp + 1);
  }
  EXPECT_EQ(seen["org.freedesktop.Notifications org.holvik.Test.Hello"], "ok ('hello',)");
  EXPECT_EQ(seen["org.freedesktop.portal.Desktop org.freedesktop.portal.Settings.Read"], "ok (<'dark'>,)");
  for (const char* refused : {"org.freedesktop.secrets org.holvik.Test.Hello", "org.freedesktop.systemd1 org.holvik.Test.Hello",
                              "org.freedesktop.portal.Desktop org.freedesktop.portal.OpenURI.OpenURI"})
    EXPECT_TRUE(seen[refused].starts_with("refused ")) << refused << ": " << seen[refused];
  EXPECT_FALSE(fs::exists(dir_ / "opened"));
  EXPECT_EQ(address, "none");  // the user's bus address stays outside

  // The proxy, its socket and its folder went with the session.
  EXPECT_FALSE(fs::exists(runtime / ("holvik-dbus-" + id)));
  for (const auto& line : host_command_lines()) EXPECT_EQ(line.find(id), std::string::npos) << line;
}

TEST_F(RealLaunch, ToolThatExitsEndsItsSessionOnce) {
  DriverRun run = run_driver("vs-code", dir_ / "ws", "wait");
  EXPECT_TRUE(fs::exists(dir_ / "ws/.report-code")) << run.err;
  EXPECT_NE(run.first("ENDED"), "") << run.err;
  EXPECT_EQ(run.count("EVENT holvik://sessions-changed"), 1);
  EXPECT_EQ(run.first("SESSIONS"), "0");
  EXPECT_EQ(run.first("AUDIT_AFTER"), "0");
}

// The notebook profile is single-instance (it serves a port): two launches
// at once on one workspace start one session, and the other answers with it.
TEST_F(RealLaunch, ConcurrentLaunchesOfASingleInstanceToolStartOne) {
  write_tool(dir_ / "bin/jupyter-lab", "4.0.0");
  ::chown((dir_ / "bin/jupyter-lab").c_str(), kNobody, kNobody);
  std::ofstream(dir_ / "ws/hold") << "";
  DriverRun run = run_driver("jupyter-lab", dir_ / "ws", "twice");
  std::vector<Json> results;
  for (const auto& l : run.lines)
    if (l.rfind("RESULT ", 0) == 0) results.push_back(Json::parse(l.substr(7)));
  ASSERT_EQ(results.size(), 2u) << run.err;
  std::sort(results.begin(), results.end(), [](const Json& a, const Json& b) { return a["status"] > b["status"]; });
  ASSERT_EQ(results[0]["status"], "launched") << results[0].dump();
  ASSERT_EQ(results[1]["status"], "duplicate") << results[1].dump();
  EXPECT_EQ(results[1]["existing_id"], results[0]["session"]["id"]);
  EXPECT_EQ(run.first("SESSIONS"), "1");
  // Its token is a secret: injected, named, redacted in the preview.
  const Json& session = results[0]["session"];
  EXPECT_EQ(session["injected_vault_keys"], Json::array({"JUPYTER_TOKEN"}));
  std::string preview = session["argv_preview"].dump();
  EXPECT_NE(preview.find(R"("--setenv","JUPYTER_TOKEN","<redacted>")"), std::string::npos) << preview;
  // Its page (the address holds the token) is offered only once its port
  // is proven the sandbox's: not in the launch's answer.
  EXPECT_FALSE(session.contains("web_url")) << session.dump();
}

TEST_F(RealLaunch, RefusalsNameWhatWasGiven) {
  struct Case {
    std::string profile, workspace, message;
  };
  fs::path ws = dir_ / "ws";
  std::vector<Case> cases = {
      {"vs-code", (dir_ / "missing").native(), "workspace `" + (dir_ / "missing").native() + "` does not exist"},
      {"vs-code", (dir_ / "bin/code").native(), "workspace `" + (dir_ / "bin/code").native() + "` does not exist"},
      {"no-such", ws.native(), "profile `no-such` not found in bundled set"},
      {"codex-cli", ws.native(), "could not resolve binary for profile `codex-cli` — is the tool installed?"},
  };
  for (const auto& c : cases) {
    DriverRun run = run_driver(c.profile, c.workspace, "none");
    EXPECT_EQ(run.first("RESULT"), Json({{"kind", "other"}, {"message", c.message}}).dump()) << run.err;
  }
}

// The filtered network through the real pipeline (the helper is the
// driver's own executable, as it is the application's). Test set-up:
// /dev/net/tun is made usable for every user (0666, as on a desktop).
class FilteredLaunch : public RealLaunch {
 protected:
  void SetUp() override {
    RealLaunch::SetUp();
    if (IsSkipped()) return;
    for (const char* p : {"slirp4netns", "unshare", "nsenter"})
      if (!process::find_on_path(p, "/usr/sbin:/usr/bin:/sbin:/bin")) GTEST_SKIP() << p << " is not installed";
    struct stat tun {};
    if (::stat("/dev/net/tun", &tun) == 0 && (tun.st_mode & 0666) != 0666) ::chmod("/dev/net/tun", 0666);
    network_ = "filtered";
  }
};

// What a filtered tool reports: the proxy works, going around it does not.
constexpr char kFilteredTool[] = R"SH(#!/bin/sh
if [ "$1" = "--version" ]; then echo "1.90.0"; exit 0; fi
out="$PWD/.filtered-report"
{
  curl -sS --max-time 20 --cacert "$PWD/ca.pem" -o /dev/null -w 'proxied %{http_code}\n' https://upstream.test:8443/ || echo "proxied failed"
  curl -sS --max-time 3 --noproxy '*' --cacert "$PWD/ca.pem" -o /dev/null https://upstream.test:8443/ 2>/dev/null && echo "noproxy ok" || echo "noproxy failed"
  curl -sS --max-time 3 --noproxy '*' -o /dev/null http://10.0.2.2:8443/ 2>/dev/null && echo "host-port ok" || echo "host-port failed"
  echo "capeff $(grep CapEff /proc/self/status | cut -f2)"
  echo "fds $(ls /proc/self/fd | tr '\n' ' ')"
  env | sed 's/^/env /'
} > "$out.tmp" 2>&1
mv "$out.tmp" "$out"
sleep 1
exit 3
)SH";

// Direct mode, in a test network with a TLS server at upstream.test: only
// the proxy leads out, its request event arrives, no secret is on a command
// line or in a file meanwhile, and nothing is left afterwards.
TEST_F(FilteredLaunch, DirectModeReachesOnlyTheProxy) {
  HOLVIK_IN_TEST_NETWORK();
  auto openssl = process::find_on_path("openssl", "/usr/bin:/bin");
  auto curl = process::find_on_path("curl", "/usr/bin:/bin");
  if (!openssl || !curl) GTEST_SKIP() << "needs openssl and curl";
  fs::path ws = dir_ / "ws";
  auto made = testing::run_process({openssl->native(), "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                                     "-subj", "/CN=upstream.test", "-addext", "subjectAltName=DNS:upstream.test",
                                     "-keyout", (dir_ / "key.pem").native(), "-out", (ws / "ca.pem").native()},
                                    {}, 30000);
  ASSERT_EQ(made.status, 0) << made.err;
  process::Spec server{{openssl->native(), "s_server", "-quiet", "-www", "-accept", "8443", "-cert",
                        (ws / "ca.pem").native(), "-key", (dir_ / "key.pem").native()}};
  auto tls = process::spawn(server);
  ASSERT_TRUE(tls.ok());
  ASSERT_TRUE(accepts_connections(tls.value(), testing::kTestHost, 8443)) << "openssl s_server did not start";
  std::ofstream(dir_ / "bin/code") << kFilteredTool;
  ::chmod((dir_ / "bin/code").c_str(), 0755);
  fs::create_directories(dir_ / "run");
  ::chmod((dir_ / "run").c_str(), 0700);
  for (auto& e : fs::recursive_directory_iterator(dir_.path())) ::lchown(e.path().c_str(), kNobody, kNobody);
  extra_env_.push_back("XDG_RUNTIME_DIR=" + (dir_ / "run").native());

  auto report = ws / ".filtered-report";
  std::vector<std::string> host_lines, files;
  std::thread watcher([&] {
    for (int i = 0; i < 800 && !fs::exists(report); ++i) {
      // Command lines and files, sampled all through the launch.
      for (auto& l : host_command_lines()) host_lines.push_back(l);
      // Files come and go meanwhile (atomic writes): no exceptions here.
      for (const char* d : {"config", "run", "home"}) {
        std::error_code ec;
        fs::recursive_directory_iterator it(dir_ / d, fs::directory_options::skip_permission_denied, ec), end;
        for (; !ec && it != end; it.increment(ec))
          if (it->is_regular_file(ec)) files.push_back(testing::read_all(it->path()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    for (auto& l : host_command_lines()) host_lines.push_back(l);
  });
  DriverRun run = run_driver("vs-code", ws, "wait");
  watcher.join();
  ASSERT_TRUE(fs::exists(report)) << run.err << run.first("RESULT");
  auto seen = read_report(report);
  // curl's own words, when it failed (the environment lines hold the token).
  std::string said;
  for (const auto& l : seen["curl:"]) said += "curl: " + l + "\n";
  EXPECT_EQ(seen["proxied"], std::vector<std::string>{"200"}) << said;
  EXPECT_EQ(seen["noproxy"], std::vector<std::string>{"failed"});
  EXPECT_EQ(seen["host-port"], std::vector<std::string>{"failed"});
  EXPECT_EQ(seen["capeff"], std::vector<std::string>{"0000000000000000"});
  EXPECT_EQ(seen["fds"], std::vector<std::string>{"0 1 2 3 "});
  std::string token;
  for (const auto& e : seen["env"])
    if (e.rfind("HTTPS_PROXY=http://holvik:", 0) == 0) {
      token = e.substr(26, e.find('@') - 26);
      EXPECT_NE(e.find("@10.0.2.2:"), std::string::npos) << e;
    }
  ASSERT_EQ(token.size(), 32u);
  for (const auto& line : host_lines) EXPECT_EQ(line.find(token), std::string::npos) << line;
  for (const auto& text : files) EXPECT_EQ(text.find(token), std::string::npos);
  // The request reached the session's listener.
  bool heard = false;
  for (const auto& l : run.lines)
    if (l.rfind("EVENT holvik://net-event ", 0) == 0) {
      Json env = Json::parse(l.substr(25));
      heard |= env["event"]["host"] == "upstream.test" && env["event"]["port"] == 8443;
    }
  EXPECT_TRUE(heard) << run.err;
  EXPECT_NE(run.first("ENDED"), "") << run.err;
  EXPECT_EQ(run.count("EVENT holvik://sessions-changed"), 1);
  EXPECT_TRUE(processes_of_this_test().empty());
  EXPECT_TRUE(slirp_of_this_test().empty());
}

// Terminal mode in a real xterm: the tool sees what a sandbox sees in any
// mode, the stop ends it, and nothing (slirp4netns included) is left.
TEST_F(FilteredLaunch, TerminalModeInXtermStopsWithNothingLeft) {
  if (display_.empty() || !process::find_on_path("xterm", "/usr/bin:/bin")) GTEST_SKIP() << "needs Xvfb and xterm";
  launch_hold_and_stop("claude-code", "claude");
  EXPECT_TRUE(slirp_of_this_test().empty());
}

// In the filtered network the chain is longer (the trampoline, the helper,
// slirp4netns, bubblewrap): a killed application leaves none of it.
TEST_F(FilteredLaunch, TerminalSessionEndsWithAKilledApplication) {
  if (display_.empty() || !process::find_on_path("xterm", "/usr/bin:/bin")) GTEST_SKIP() << "needs Xvfb and xterm";
  end_application_under("claude-code", "claude", "kill-after:");
  for (int i = 0; i < 100 && !slirp_of_this_test().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(slirp_of_this_test().empty());
}

// In direct mode the helper is the application's child and bubblewrap the
// helper's: killed or ended, the application leaves neither, nor the
// sandbox's tool (which ignores the polite signals), nor slirp4netns.
TEST_F(FilteredLaunch, DirectSessionEndsWithTheApplication) {
  for (const char* ending : {"kill-after:", "exit-after:"}) {
    SCOPED_TRACE(ending);
    end_application_under("vs-code", "code", ending);
    for (int i = 0; i < 100 && !slirp_of_this_test().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(slirp_of_this_test().empty());
  }
}

// The helper is our executable as it was started: replacing the file on
// disk (an update, a rebuild) before the launch changes nothing.
TEST_F(FilteredLaunch, HelperStartsAfterTheExecutableWasReplaced) {
  driver_ = dir_ / "driver";
  fs::copy_file(HOLVIK_LAUNCH_DRIVER, driver_);
  ::chown(driver_.c_str(), kNobody, kNobody);
  driver_extra_ = "replace-self";
  DriverRun run = run_driver("vs-code", dir_ / "ws", "wait");
  EXPECT_TRUE(fs::exists(dir_ / "ws/.report-code")) << run.err << run.first("RESULT");
  EXPECT_NE(run.first("ENDED"), "") << run.err;
  std::ifstream in(driver_);
  std::string now((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(now, "#!/bin/sh\nexit 99\n");  // it was replaced indeed
}

// Under a user manager the filtered helper starts through systemd-run and
// "env -i" (a recording stand-in that runs its command: there is no user
// manager here). It is still our own executable, the tool starts behind the
// proxy, and the executable's descriptor does not reach the sandbox.
TEST_F(FilteredLaunch, GraphicalToolStartsInsideAScope) {
  auto record = dir_ / "scope-argv";
  std::ofstream(dir_ / "bin/systemd-run") << "#!/bin/sh\necho \"$*\" >> " << record.native()
                                          << "\nwhile [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"\n";
  ::chmod((dir_ / "bin/systemd-run").c_str(), 0755);
  ::lchown((dir_ / "bin/systemd-run").c_str(), kNobody, kNobody);
  DriverRun run = run_driver("vs-code", dir_ / "ws", "wait");
  ASSERT_TRUE(fs::exists(dir_ / "ws/.report-code")) << run.err << run.first("RESULT");
  EXPECT_EQ(read_report(dir_ / "ws/.report-code")["fds"], std::vector<std::string>{"0 1 2 3 "});
  EXPECT_NE(run.first("ENDED"), "") << run.err;
  std::string calls = testing::read_all(record);
  EXPECT_NE(calls.find(" -- /usr/bin/env -i /proc/self/fd/12 --holvik-filtered-launch /proc/self/fd/8\n"), std::string::npos)
      << calls;
  EXPECT_TRUE(slirp_of_this_test().empty());
}

}  // namespace
}  // namespace holvik::launcher
