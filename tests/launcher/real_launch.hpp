#pragma once
// The fixture of real launches through the launch pipeline, run as an
// unprivileged user (bubblewrap started by root keeps capabilities): a
// driver process stands in for the application, a virtual display serves
// the terminal cases, and the fake tools write what they see into the
// workspace.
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
#include "support/unprivileged.hpp"

namespace holvik::launcher::real_launch {

using testing::NobodyRuntime;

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
    argv.insert(argv.begin(), wrap_.begin(), wrap_.end());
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
    // Both, and how the driver ended, for the failure messages.
    out.err = r.err + "\n[driver ended] " +
              (r.timed_out ? std::string("timed out")
                           : r.signal ? "by signal " + std::to_string(r.signal) : "status " + std::to_string(r.status)) +
              "\n[driver output]\n" + r.out;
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
      if (line.rfind(std::string("/usr/bin/setpriv\0", 17), 0) == 0 || line.rfind(std::string("/usr/bin/env\0-i\0", 16), 0) == 0 ||
          line.rfind(std::string("/usr/bin/unshare\0", 17), 0) == 0 || line.rfind(std::string("/bin/sh\0-c\0mount --bind", 24), 0) == 0)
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
    EXPECT_EQ(processes_left(), "");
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
    EXPECT_EQ(processes_left(), "");
  }

  // The processes of this test still there after a few seconds ("pid:
  // command line" a line), killed so they are not left for the next case.
  std::string processes_left() const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!processes_of_this_test().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string left;
    for (pid_t pid : processes_of_this_test()) {
      std::string line = testing::read_all(fs::path("/proc") / std::to_string(pid) / "cmdline");
      std::replace(line.begin(), line.end(), '\0', ' ');
      left += std::to_string(pid) + ": " + line.substr(0, 200) + "\n";
      ::kill(pid, SIGKILL);
    }
    return left;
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
  // Run as root before the drop to nobody (a private mount namespace).
  std::vector<std::string> wrap_;
  static inline std::string display_;
  static inline process::ChildProcess* xvfb_ = nullptr;
};

}  // namespace holvik::launcher::real_launch
