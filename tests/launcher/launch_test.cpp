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
  static void TearDownTestSuite() {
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
                                     "/usr/bin/env", "-i",
                                     "HOME=" + (dir_ / "home").native(), "XDG_CONFIG_HOME=" + (dir_ / "config").native(),
                                     "PATH=" + (dir_ / "bin").native() + ":/usr/bin:/bin", "LANG=C.UTF-8",
                                     "TZ=Europe/Oslo", "LC_TIME=C.UTF-8", std::string("SECRET_API_KEY=") + kAppSecret,
                                     "SSH_AUTH_SOCK=/tmp/agent.sock"};
    if (!display_.empty()) argv.push_back("DISPLAY=" + display_);
    argv.insert(argv.end(), extra_env_.begin(), extra_env_.end());
    argv.insert(argv.end(), {HOLVIK_LAUNCH_DRIVER, profile, ws.native(), mode, "20000"});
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
      std::ifstream in(e.path() / "cmdline");
      std::string s((std::istreambuf_iterator<char>(in)), {});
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
        std::ifstream in(e.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        auto close = stat.rfind(')');
        if (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z') continue;  // reaped soon
        std::ifstream cmd(e.path() / "cmdline");
        std::string line((std::istreambuf_iterator<char>(cmd)), {});
        if (line.find(dir_.path().native()) != std::string::npos) out.push_back(std::stoi(name));
      }
    }
    return out;
  }

  // Runs a tool that holds on after writing its report; checks what it saw
  // and what the host shows meanwhile, then the stop.
  void launch_hold_and_stop(const std::string& profile, const std::string& tool) {
    std::ofstream(dir_ / "ws/hold") << "";
    auto report = dir_ / "ws" / (".report-" + tool);
    std::vector<std::string> host_lines;
    std::thread watcher([&] {
      for (int i = 0; i < 1200 && !fs::exists(report); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
      host_lines = host_command_lines();
    });
    DriverRun run = run_driver(profile, dir_ / "ws", "after:" + report.native());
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
    EXPECT_TRUE(processes_of_this_test().empty());
  }

  testing::TempDir dir_;
  std::string terminal_;
  std::vector<std::string> extra_env_;
  static inline std::string display_;
  static inline process::ChildProcess* xvfb_ = nullptr;
};

TEST_F(RealLaunch, TerminalModeInXtermSeesOnlyWhatIsListedAndStops) {
  if (display_.empty() || !process::find_on_path("xterm", "/usr/bin:/bin")) GTEST_SKIP() << "needs Xvfb and xterm";
  launch_hold_and_stop("claude-code", "claude");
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
  std::string url = session["web_url"].get<std::string>();
  EXPECT_EQ(url.rfind("http://localhost:8888/lab?token=", 0), 0u) << url;
  EXPECT_EQ(url.size(), std::string("http://localhost:8888/lab?token=").size() + 32) << url;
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

}  // namespace
}  // namespace holvik::launcher
