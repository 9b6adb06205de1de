// Real launches through the launch pipeline, run as an unprivileged user
// (bubblewrap started by root keeps capabilities): a command-line tool in a
// real xterm on a virtual display, and a graphical tool in direct mode. The
// fake tools write what they see into the workspace.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "process/find.hpp"
#include "shell/app_handle.hpp"
#include "process/spawn.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_network.hpp"

namespace holvik::launcher {
namespace {

namespace fs = std::filesystem;
constexpr uid_t kNobody = 65534;
constexpr char kAppSecret[] = "app-env-secret-3f1c9a";

// What a fake tool records; then, when the workspace holds "hold", it
// ignores the polite signals and runs until killed.
constexpr char kTool[] = R"SH(#!/bin/sh
if [ "$1" = "--version" ]; then echo "$VERSION_TEXT"; exit 0; fi
out="$PWD/.report-$(basename "$0")"
# Error output the relay must survive: bytes that are not UTF-8 and a line
# far longer than its buffer; a relay that gave up would close the pipe and
# the next write would end this tool (SIGPIPE) before its report.
printf 'bad \377\376 bytes\n' >&2
head -c 50000 /dev/zero | tr '\0' x >&2
echo >&2
sleep 0.2
echo "still writing" >&2
{
  echo "capeff $(grep CapEff /proc/self/status | cut -f2)"
  echo "fds $(ls /proc/self/fd | tr '\n' ' ')"
  env | sort | sed 's/^/env /'
  echo "init-environ $(tr '\0' ' ' < /proc/1/environ)"
  echo "nproc $(nproc)"
  for p in /proc/[0-9]*; do echo "cmdline $(tr '\0' ' ' < $p/cmdline)"; done
} > "$out.tmp" 2>&1
if [ -f "$PWD/abstract" ]; then
  python3 -c 'import socket,sys
s = socket.socket(socket.AF_UNIX)
try:
    s.connect(b"\0" + open(sys.argv[1]).read().encode()); print("connected")
except OSError as e:
    print("refused", e.errno)' "$PWD/abstract" > "$PWD/.abstract-$(basename "$0")" 2>&1
fi
mv "$out.tmp" "$out"
if [ -f "$PWD/hold" ]; then
  trap '' TERM HUP INT
  while :; do sleep 1; done
fi
)SH";

struct DriverRun {
  std::vector<std::string> lines;
  std::string err;
  std::string first(const std::string& tag) const {
    for (const auto& l : lines)
      if (l.rfind(tag + " ", 0) == 0) return l.substr(tag.size() + 1);
    return {};
  }
  int count(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
  }
};

class RealLaunch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::getuid() != 0) return;  // the display is only needed for the xterm cases
    auto xvfb = process::find_on_path("Xvfb", "/usr/bin:/bin");
    if (!xvfb) return;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    process::Spec spec{{xvfb->native(), "-displayfd", "3", "-ac", "-nolisten", "tcp", "-screen", "0", "800x600x24"},
                       {},
                       {{3, fds[1]}}};
    auto started = process::spawn(spec);
    ::close(fds[1]);
    ASSERT_TRUE(started.ok());
    // Xvfb writes the display number and a newline once it accepts clients.
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) {
      display_ = ":" + number;
      xvfb_ = new process::ChildProcess(std::move(started).value());
    }
  }
  // SIGTERM, not the destructor's SIGKILL: a killed X server leaves its
  // socket in /tmp/.X11-unix and its lock file behind.
  static void TearDownTestSuite() {
    if (xvfb_) {
      xvfb_->signal(SIGTERM);
      if (!xvfb_->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(30))) xvfb_->kill_and_wait();
    }
    delete xvfb_;
    xvfb_ = nullptr;
  }

  void SetUp() override {
    if (::getuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
      GTEST_SKIP() << "needs root to drop to an unprivileged user with setpriv";
    if (!process::find_on_path("bwrap", "/usr/bin:/bin")) GTEST_SKIP() << "bubblewrap is not installed";
    ::chmod(dir_.path().c_str(), 0755);
    for (const char* d : {"home/.local/bin", "ws", "config", "bin"}) fs::create_directories(dir_ / d);
    write_tool(dir_ / "home/.local/bin/claude", "claude 1.0.0");
    write_tool(dir_ / "bin/code", "1.90.0");
    for (auto& e : fs::recursive_directory_iterator(dir_.path())) ::lchown(e.path().c_str(), kNobody, kNobody);
    ::chown(dir_.path().c_str(), kNobody, kNobody);
  }

  void write_tool(const fs::path& p, const std::string& version) {
    std::string text = kTool;
    text.replace(text.find("$VERSION_TEXT"), 13, version);
    std::ofstream(p) << text;
    ::chmod(p.c_str(), 0755);
  }

  // The driver as nobody with a minimal, known environment holding a secret.
  testing::ProcessResult run_driver_raw(const std::string& profile, const fs::path& ws, const std::string& mode) {
    if (!terminal_.empty()) extra_env_.push_back("TERMINAL=" + terminal_);
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                     "/usr/bin/env", "-i", "-C", dir_.path().native(),
                                     "HOME=" + (dir_ / "home").native(), "XDG_CONFIG_HOME=" + (dir_ / "config").native(),
                                     "PATH=" + (dir_ / "bin").native() + ":/usr/bin:/bin", "LANG=C.UTF-8",
                                     "TZ=Europe/Oslo", "LC_TIME=C.UTF-8", std::string("SECRET_API_KEY=") + kAppSecret,
                                     "SSH_AUTH_SOCK=/tmp/agent.sock"};
    if (!display_.empty()) argv.push_back("DISPLAY=" + display_);
    argv.insert(argv.end(), extra_env_.begin(), extra_env_.end());
    argv.insert(argv.end(), {driver_.native(), profile, ws.native(), mode, "20000", network_});
    if (!driver_extra_.empty()) argv.push_back(driver_extra_);
    else if (!limits_.empty()) argv.push_back(limits_);
    return testing::run_process(argv, {}, 60000);
  }
  DriverRun run_driver(const std::string& profile, const fs::path& ws, const std::string& mode) {
    auto r = run_driver_raw(profile, ws, mode);
    DriverRun out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) out.lines.push_back(line);
    out.err = r.err + "\n[driver output]\n" + r.out;  // both, for the failure messages
    return out;
  }

  std::map<std::string, std::vector<std::string>> read_report(const fs::path& p) {
    std::map<std::string, std::vector<std::string>> out;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) {
      auto sp = line.find(' ');
      out[line.substr(0, sp)].push_back(sp == std::string::npos ? "" : line.substr(sp + 1));
    }
    return out;
  }

  static std::vector<std::string> host_command_lines() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator("/proc")) {
      std::string s = testing::read_all(e.path() / "cmdline");
      if (!s.empty()) out.push_back(s);
    }
    return out;
  }

  // Processes of nobody whose command line names this test's directory:
  // bubblewrap, the sandbox's init, the terminal and the tool (other tests
  // run as nobody at the same time).
  std::vector<pid_t> processes_of_this_test() const {
    std::vector<pid_t> out;
    for (auto& e : fs::directory_iterator("/proc")) {
      struct stat st {};
      std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (::stat(e.path().c_str(), &st) == 0 && st.st_uid == kNobody) {
        std::string stat = testing::read_all(e.path() / "stat");
        auto close = stat.rfind(')');
        if (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z') continue;  // reaped soon
        std::string line = testing::read_all(e.path() / "cmdline");
        if (line.find(dir_.path().native()) != std::string::npos) out.push_back(std::stoi(name));
      }
    }
    return out;
  }

  // Runs a tool that holds on after writing its report; checks what it saw
  // and what the host shows meanwhile, then the stop.
  DriverRun launch_hold_and_stop(const std::string& profile, const std::string& tool) {
    DriverRun run;
    launch_hold_and_stop_into(profile, tool, run);
    return run;
  }
  void launch_hold_and_stop_into(const std::string& profile, const std::string& tool, DriverRun& run) {
    std::ofstream(dir_ / "ws/hold") << "";
    auto report = dir_ / "ws" / (".report-" + tool);
    std::vector<std::string> host_lines;
    std::thread watcher([&] {
      for (int i = 0; i < 1200 && !fs::exists(report); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
      host_lines = host_command_lines();
    });
    run = run_driver(profile, dir_ / "ws", "after:" + report.native());
    watcher.join();
    ASSERT_TRUE(fs::exists(report)) << run.err;
    auto seen = read_report(report);

    EXPECT_EQ(seen["capeff"], std::vector<std::string>{"0000000000000000"});
    // 0-2, and the directory ls itself opened to list them.
    EXPECT_EQ(seen["fds"], std::vector<std::string>{"0 1 2 3 "});
    EXPECT_EQ(seen["init-environ"], std::vector<std::string>{""});
    std::string token;
    std::vector<std::string> names;
    for (const auto& e : seen["env"]) {
      names.push_back(e.substr(0, e.find('=')));
      if (e.rfind("HTTPS_PROXY=http://holvik:", 0) == 0) token = e.substr(26, e.find('@') - 26);
    }
    ASSERT_EQ(token.size(), 32u);
    std::vector<std::string> want = {"HOME", "HTTPS_PROXY", "HTTP_PROXY", "LANG", "LC_TIME", "NO_PROXY", "PATH", "PWD",
                                     "TERM", "TZ"};
    if (profile == "claude-code") want.insert(want.begin(), "CLAUDE_TELEMETRY");
    if (profile == "vs-code") {
      want.insert(want.begin(), {"DISPLAY", "ELECTRON_OZONE_PLATFORM_HINT"});
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
    for (const auto& line : seen["cmdline"]) {
      EXPECT_EQ(line.find(token), std::string::npos) << line;
      EXPECT_EQ(line.find(kAppSecret), std::string::npos) << line;
    }
    ASSERT_FALSE(host_lines.empty());
    for (const auto& line : host_lines) {
      // The starters of this suite's other tests running meanwhile hand the
      // secret to their application on purpose: they are not ours to judge.
      if (line.rfind(std::string("/usr/bin/setpriv\0", 17), 0) == 0 || line.rfind(std::string("/usr/bin/env\0-i\0", 16), 0) == 0)
        continue;
      EXPECT_EQ(line.find(token), std::string::npos) << line;
      EXPECT_EQ(line.find(kAppSecret), std::string::npos) << line;
    }

    // The stop: the tool ignores SIGTERM and SIGHUP, yet nothing is left.
    EXPECT_EQ(run.first("STOP"), "ok");
    EXPECT_NE(run.first("ENDED"), "") << run.err;
    EXPECT_EQ(run.count("EVENT holvik://sessions-changed"), 1);
    EXPECT_EQ(run.first("AUDIT"), "1");
    EXPECT_EQ(run.first("AUDIT_AFTER"), "0");
    EXPECT_EQ(run.first("SESSIONS"), "0");
    // Killed processes take a moment to go (in the filtered mode a chain:
    // the terminal's shell, the helper, bubblewrap, the sandbox).
    for (int i = 0; i < 60 && !processes_of_this_test().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(processes_of_this_test().empty());
  }

  // Starts a tool that ignores the polite signals, then ends the driver,
  // which stands in for the application ("kill-after:" or "exit-after:"),
  // once the tool runs: nothing of the session may be left a few seconds
  // later.
  void end_application_under(const std::string& profile, const std::string& tool, const std::string& ending) {
    std::ofstream(dir_ / "ws/hold") << "";
    auto report = dir_ / "ws" / (".report-" + tool);
    fs::remove(report);
    DriverRun run = run_driver(profile, dir_ / "ws", ending + report.native());
    EXPECT_EQ(run.count("ENDING"), 1) << run.err;
    ASSERT_TRUE(fs::exists(report)) << run.err;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!processes_of_this_test().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string left;
    for (pid_t pid : processes_of_this_test()) {
      std::string line = testing::read_all(fs::path("/proc") / std::to_string(pid) / "cmdline");
      std::replace(line.begin(), line.end(), '\0', ' ');
      left += std::to_string(pid) + ": " + line.substr(0, 200) + "\n";
      ::kill(pid, SIGKILL);  // not left for the next case
    }
    EXPECT_EQ(left, "");
  }

  // slirp4netns processes of nobody working in this test's folder (a
  // filtered launch's: it inherits the driver's working directory).
  std::vector<pid_t> slirp_of_this_test() const {
    std::vector<pid_t> out;
    for (auto& e : fs::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      struct stat st {};
      if (name.find_first_not_of("0123456789") != std::string::npos || ::stat(e.path().c_str(), &st) != 0 ||
          st.st_uid != kNobody)
        continue;
      std::ifstream in(e.path() / "comm");
      std::string comm;
      std::getline(in, comm);
      std::error_code ec;
      auto cwd = fs::read_symlink(e.path() / "cwd", ec).native();
      if (comm == "slirp4netns" && cwd.rfind(dir_.path().native(), 0) == 0) out.push_back(std::stoi(name));
    }
    return out;
  }

  testing::TempDir dir_;
  std::string limits_;  // "CPU%,MEMORY-MB,TASKS" for the driver
  std::string terminal_;
  std::vector<std::string> extra_env_;
  fs::path driver_ = HOLVIK_LAUNCH_DRIVER;
  std::string network_ = "shared";
  std::string driver_extra_;
  static inline std::string display_;
  static inline process::ChildProcess* xvfb_ = nullptr;
};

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
  // behind descriptors, the tool; then the descriptors opened from us.
  std::string line1 = script.substr(0, nl);
  RE2 shape(R"re('/proc/(\d+)/exe' '--holvik-sandbox-exec' '(\d+)' '7:\d+:w' '8:\d+:r' '9:\d+:r'((?: '\d+:\d+:p')*) '--' '/usr/bin/bwrap' '--args' '8' '--info-fd' '7' '--' ')re" +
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
    std::string rest = mode.terminal ? "/proc/" : "/usr/bin/env -i /usr/bin/bwrap --args 8 --info-fd 7 -- ";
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
  // from the user's; make nobody's if the host has none.
  const fs::path runtime = "/run/user/65534";
  bool made_runtime = false;
  if (!fs::exists(runtime)) {
    fs::create_directories(runtime);
    ::chown(runtime.c_str(), kNobody, kNobody);
    ::chmod(runtime.c_str(), 0700);
    made_runtime = true;
  }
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
  for (int i = 0; i < 300 && !fs::exists(dir_ / "bus"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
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

  // The proxy and its socket went with the session.
  EXPECT_FALSE(fs::exists(runtime / ("holvik-dbus-" + id + ".sock")));
  for (const auto& line : host_command_lines()) EXPECT_EQ(line.find(id), std::string::npos) << line;
  if (made_runtime) fs::remove_all(runtime);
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
  EXPECT_EQ(seen["proxied"], std::vector<std::string>{"200"});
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
