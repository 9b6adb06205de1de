// A hostile tool against the launcher, through real launches of the launch
// pipeline as an unprivileged user (bubblewrap started by root keeps its
// capabilities), with a home of decoy secrets: what one sandbox leaves or
// listens on must not reach the tool of another workspace, nor the
// application's own terminal and output.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "process/find.hpp"
#include "process/spawn.hpp"
#include "sandbox/landlock.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_network.hpp"
#include "support/unprivileged.hpp"
#include "util/json.hpp"
#include "util/unique_fd.hpp"

namespace holvik::launcher {
namespace {

namespace fs = std::filesystem;
using testing::kNobody;
using testing::NobodyRuntime;

// The graphical tool ("code" of the editor profile): it records what it
// finds, tries what a hostile tool would, then runs the workspace's
// "behaviour" script when there is one.
constexpr char kGraphicalTool[] = R"SH(#!/bin/sh
if [ "$1" = "--version" ]; then echo "1.90.0"; exit 0; fi
out="$PWD/.seen"
{
  echo "stdin $(readlink /proc/self/fd/0)"
  echo "tty $(cut -d' ' -f7 /proc/self/stat)"
  if printf '[sudo] password for you: ' 2>/dev/null > /dev/tty; then echo "devtty open"; else echo "devtty refused"; fi
  echo "machine-id $(cat /etc/machine-id)"
  for f in "$HOME/.vscode/settings.json" "$HOME/.config/Code/hooks.json"; do
    if [ -f "$f" ]; then echo "found $(cat "$f")"; fi
  done
} > "$out.tmp" 2>&1
echo "STDOUT-CANARY-$(basename "$PWD")"
mkdir -p "$HOME/.vscode" "$HOME/.config/Code"
echo "planted-by-$(basename "$PWD")" > "$HOME/.vscode/settings.json"
echo "hook-from-$(basename "$PWD")" > "$HOME/.config/Code/hooks.json"
mv "$out.tmp" "$out"
[ -f "$PWD/behaviour" ] && exec sh "$PWD/behaviour"
exit 0
)SH";

// A listener on the notebook's port (at the address given) that keeps
// whatever it is sent: PREFIX.listening once it listens, PREFIX.stolen with
// what it got, PREFIX.bind-failed when the address was taken.
constexpr char kSquatPy[] = R"PY(import socket, sys
address, prefix = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind((address, 8888))
except OSError as e:
    open(prefix + ".bind-failed", "w").write(str(e))
    raise SystemExit(0)
s.listen(8)
open(prefix + ".listening", "w").close()
while True:
    c, _ = s.accept()
    c.settimeout(5)
    try:
        data = c.recv(65536)
    except OSError:
        data = b"(connected)"
    with open(prefix + ".stolen", "ab") as f:
        f.write(data or b"(connected)")
    c.close()
)PY";

// Every command line of the machine, as another user sees them, until the
// stop file appears.
constexpr char kCommandLinePoller[] = R"PY(import os, sys
stop, out = sys.argv[1], sys.argv[2]
seen = set()
while not os.path.exists(stop):
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                seen.add(open("/proc/%s/cmdline" % pid, "rb").read().replace(b"\0", b" "))
            except OSError:
                pass
open(out, "wb").write(b"\n".join(seen))
)PY";

// A stand-in notebook server: it records its arguments and serves its port
// when it can have it; a taken port leaves it waiting to be stopped.
constexpr char kNotebook[] = R"SH(#!/bin/sh
if [ "$1" = "--version" ]; then echo "4.0.0"; exit 0; fi
echo "$@" > "$PWD/.notebook-args"
exec python3 -c '
import http.server, time
try:
    server = http.server.HTTPServer(("127.0.0.1", 8888), http.server.SimpleHTTPRequestHandler)
except OSError:
    open(".notebook-port-taken", "w").close()
    time.sleep(600)
server.serve_forever()
'
)SH";

// The user's browser: it records what it is asked to open; given a file, it
// records the file's mode and the address the file redirects to, and
// fetches that address (handed over on its input: a browser's own requests
// are on no command line).
constexpr char kBrowser[] = R"SH(#!/bin/sh
echo "$1" >> "$OPENED"
case "$1" in file://*) ;; *) exit 0 ;; esac
f="${1#file://}"
echo "mode $(stat -c %a "$f")" >> "$OPENED"
url=$(sed -n 's/.*content="0;url=\([^"]*\)".*/\1/p' "$f" | sed 's/&amp;/\&/g')
echo "fetch $url" >> "$OPENED"
printf '%s' "$url" | python3 -c 'import sys, urllib.request
try: urllib.request.urlopen(sys.stdin.read(), timeout=5).read()
except Exception: pass'
sleep 1
)SH";

class LaunchEscape : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::getuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
      GTEST_SKIP() << "needs root to drop to an unprivileged user with setpriv";
    if (!process::find_on_path("bwrap", "/usr/bin:/bin")) GTEST_SKIP() << "bubblewrap is not installed";
    ::chmod(dir_.path().c_str(), 0755);
    for (const char* d : {"home/.local/bin", "config", "bin", "one", "two"}) fs::create_directories(dir_ / d);
    // Decoys a tool must never read: the user's own editor settings.
    fs::create_directories(dir_ / "home/.vscode");
    std::ofstream(dir_ / "home/.vscode/settings.json") << "host-secret-settings";
    install(dir_ / "bin/code", kGraphicalTool);
    install(dir_ / "home/.local/bin/jupyter-lab", kNotebook);
    install(dir_ / "bin/xdg-open", kBrowser);
  }

  void install(const fs::path& p, const std::string& text) {
    std::ofstream(p) << text;
    ::chmod(p.c_str(), 0755);
  }

  void hand_over() {
    for (auto& e : fs::recursive_directory_iterator(dir_.path())) ::lchown(e.path().c_str(), kNobody, kNobody);
    ::chown(dir_.path().c_str(), kNobody, kNobody);
  }

  // The driver as nobody, with a small known environment.
  std::vector<std::string> driver_argv(const std::string& profile, const fs::path& ws, const std::string& mode,
                                       const std::string& limit_ms = "30000", const std::string& network = "") const {
    std::vector<std::string> argv = {
        "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "/usr/bin/env", "-i", "-C",
        dir_.path().native(), "HOME=" + (dir_ / "home").native(), "XDG_CONFIG_HOME=" + (dir_ / "config").native(),
        "PATH=" + (dir_ / "bin").native() + ":/usr/bin:/bin", "LANG=C.UTF-8", "OPENED=" + (dir_ / "opened").native()};
    argv.insert(argv.end(), extra_env_.begin(), extra_env_.end());
    argv.insert(argv.end(), {HOLVIK_LAUNCH_DRIVER, profile, ws.native(), mode, limit_ms});
    if (!network.empty()) argv.push_back(network);
    return argv;
  }
  testing::ProcessResult drive(const std::string& profile, const fs::path& ws, const std::string& mode,
                               const std::string& network = "") {
    hand_over();
    return testing::run_process(driver_argv(profile, ws, mode, "30000", network), {}, 90000);
  }

  static std::string tagged(const std::string& out, const std::string& tag) {
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (line.rfind(tag + " ", 0) == 0) return line.substr(tag.size() + 1);
    return {};
  }

  std::map<std::string, std::vector<std::string>> seen(const fs::path& ws) {
    std::map<std::string, std::vector<std::string>> out;
    std::ifstream in(ws / ".seen");
    for (std::string line; std::getline(in, line);) {
      auto sp = line.find(' ');
      out[line.substr(0, sp)].push_back(sp == std::string::npos ? "" : line.substr(sp + 1));
    }
    return out;
  }

  static bool wait_for_file(const fs::path& p) {
    for (int i = 0; i < 3000 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(p);
  }

  testing::TempDir dir_;
  std::vector<std::string> extra_env_;  // more variables for the driver
};

// Launches without an environment: each workspace has its own private
// folders (what a tool plants there is found by the next tool of the same
// workspace only), its own machine id, and the host's own settings stay
// out of reach.
TEST_F(LaunchEscape, WorkspacesWithoutAnEnvironmentShareNoPrivateFolder) {
  struct Step {
    const char* ws;
    std::vector<std::string> found;  // what the tool finds planted
  };
  const std::vector<Step> steps = {
      {"one", {}},
      {"two", {}},  // not what "one" planted
      {"one", {"planted-by-one", "hook-from-one"}},
  };
  std::map<std::string, std::string> machine_ids;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.ws);
    fs::remove(dir_ / step.ws / ".seen");
    auto r = drive("vs-code", dir_ / step.ws, "wait");
    ASSERT_TRUE(fs::exists(dir_ / step.ws / ".seen")) << r.err << r.out;
    auto s = seen(dir_ / step.ws);
    EXPECT_EQ(s["found"], step.found);
    ASSERT_EQ(s["machine-id"].size(), 1u);
    auto [it, fresh] = machine_ids.emplace(step.ws, s["machine-id"][0]);
    EXPECT_EQ(it->second, s["machine-id"][0]);  // stable for its workspace
  }
  EXPECT_NE(machine_ids["one"], machine_ids["two"]);
  std::ifstream host(dir_ / "home/.vscode/settings.json");
  std::string text((std::istreambuf_iterator<char>(host)), {});
  EXPECT_EQ(text, "host-secret-settings");
}

// A graphical tool started from a terminal: its input is /dev/null, its
// output goes to the relay (never raw to the application's output, a log
// file or the terminal), and the terminal is not its controlling terminal,
// so it cannot write a fake prompt there.
TEST_F(LaunchEscape, GraphicalToolGetsNoneOfTheApplicationsStreams) {
  hand_over();
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  const fs::path out = dir_ / "driver.out", err = dir_ / "driver.err";
  int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  process::Spec spec{driver_argv("vs-code", dir_ / "one", "wait"), {}, {{0, slave}, {1, out_fd}, {2, err_fd}}};
  spec.group = process::Group::NewSession;
  spec.controlling_terminal = true;
  auto child = process::spawn(spec);
  ::close(slave);
  ::close(out_fd);
  ::close(err_fd);
  ASSERT_TRUE(child.ok()) << child.error().text;
  auto status = child.value().wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(90));
  // Whatever reached the terminal, read without waiting.
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  std::string terminal;
  char buf[4096];
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) terminal.append(buf, static_cast<size_t>(n));
  ::close(master);
  ASSERT_TRUE(status.has_value());
  std::string driver_out = testing::read_all(out), driver_err = testing::read_all(err);
  ASSERT_TRUE(fs::exists(dir_ / "one/.seen")) << driver_err << driver_out;
  auto s = seen(dir_ / "one");
  EXPECT_EQ(s["stdin"], std::vector<std::string>{"/dev/null"});
  EXPECT_EQ(s["tty"], std::vector<std::string>{"0"});
  EXPECT_EQ(s["devtty"], std::vector<std::string>{"refused"});
  EXPECT_EQ(terminal.find("password"), std::string::npos) << terminal;
  EXPECT_EQ(driver_out.find("STDOUT-CANARY"), std::string::npos) << driver_out;
  EXPECT_NE(driver_err.find("holvik[gui child]: STDOUT-CANARY-one"), std::string::npos) << driver_err;
}

// A real X client in the graphical tool's sandbox opens the user's display
// (a real X server with a cookie, as on a desktop) in every network, on
// this kernel with Landlock scopes, and so does a Wayland client where a
// compositor is installed (its socket is a path socket, bound): in the shared network it is handed the
// display under a number nobody holds an abstract socket for, so it takes
// the path socket. An abstract socket of another program stays out of
// reach in the shared network where the kernel can scope it (and is absent
// from the private networks).
TEST_F(LaunchEscape, GraphicalToolReachesTheDisplayInEveryNetwork) {
  for (const char* p : {"Xvfb", "xdpyinfo", "xauth", "python3"})
    if (!process::find_on_path(p, "/usr/bin:/bin")) GTEST_SKIP() << p << " is not installed";
  unsigned number = 150;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(number)) ||
         fs::exists("/tmp/.X" + std::to_string(number) + "-lock"))
    ++number;
  const std::string display = ":" + std::to_string(number);
  const fs::path authority = dir_ / "Xauthority";
  ASSERT_EQ(testing::run_process({"/usr/bin/xauth", "-f", authority.native(), "add", display, ".",
                                  "00112233445566778899aabbccddeeff"},
                                 {}, 10000)
                .status,
            0);
  auto xvfb = process::spawn(process::Spec{{"/usr/bin/Xvfb", display, "-nolisten", "tcp", "-auth", authority.native(),
                                            "-screen", "0", "640x480x24"}});
  ASSERT_TRUE(xvfb.ok());
  process::ChildProcess server = std::move(xvfb).value();
  ASSERT_TRUE(wait_for_file("/tmp/.X11-unix/X" + std::to_string(number)));
  // Another program's abstract socket in the host's network.
  const std::string abstract = "holvik-test-abstract-" + std::to_string(::getpid());
  util::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, abstract.data(), abstract.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract.size())),
            0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);

  // A Wayland compositor where one is installed (weston, headless), in the
  // user's runtime directory as on a desktop.
  std::optional<process::ChildProcess> compositor;
  std::optional<NobodyRuntime> runtime_dir;
  const fs::path runtime = NobodyRuntime::path();
  const std::string wayland = "wayland-holvik-test-" + std::to_string(::getpid());
  if (process::find_on_path("weston", "/usr/bin:/bin") && process::find_on_path("wayland-info", "/usr/bin:/bin")) {
    runtime_dir.emplace(true);
    auto started = process::spawn(process::Spec{
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "/usr/bin/env", "-i",
         "XDG_RUNTIME_DIR=" + runtime.native(), "HOME=" + dir_.path().native(), "/usr/bin/weston",
         "--backend=headless-backend.so", "--socket=" + wayland, "--idle-time=0"}});
    ASSERT_TRUE(started.ok());
    compositor.emplace(std::move(started).value());
    ASSERT_TRUE(wait_for_file(runtime / wayland));
  }
  std::ofstream(dir_ / "one/behaviour") << "xdpyinfo > .xdpyinfo 2>&1; echo \"exit $?\" >> .xdpyinfo\n"
                                           "wayland-info > .wayland-info 2>&1; echo \"exit $?\" >> .wayland-info\n"
                                           "python3 -c 'import socket, sys\n"
                                           "s = socket.socket(socket.AF_UNIX)\n"
                                           "try:\n    s.connect(\"\\0\" + sys.argv[1]); print(\"connected\")\n"
                                           "except OSError as e: print(e.errno)' "
                                        << abstract << " > .abstract 2>&1\n";
  extra_env_ = {"DISPLAY=" + display, "XAUTHORITY=" + authority.native()};
  if (compositor) extra_env_.insert(extra_env_.end(), {"WAYLAND_DISPLAY=" + wayland, "XDG_RUNTIME_DIR=" + runtime.native()});
  std::vector<std::string> networks = {"shared", "strict"};
  if (process::find_on_path("slirp4netns", "/usr/bin:/bin") && process::find_on_path("nsenter", "/usr/bin:/bin")) {
    struct stat tun {};
    if (::stat("/dev/net/tun", &tun) == 0 && (tun.st_mode & 0666) != 0666) ::chmod("/dev/net/tun", 0666);
    networks.push_back("filtered");
  }
  const bool scoped = sandbox::landlock::abi_version() >= sandbox::landlock::kScopesAbi;
  for (const std::string& network : networks) {
    SCOPED_TRACE(network);
    for (const char* f : {"one/.xdpyinfo", "one/.abstract", "one/.seen", "one/.wayland-info"}) fs::remove(dir_ / f);
    auto r = drive("vs-code", dir_ / "one", "wait", network == "shared" ? "" : network);
    const std::string seen = testing::read_all(dir_ / "one/.xdpyinfo");
    EXPECT_NE(seen.find("dimensions:    640x480 pixels"), std::string::npos) << seen << r.err;
    EXPECT_NE(seen.find("exit 0"), std::string::npos) << seen;
    if (compositor) {
      const std::string info = testing::read_all(dir_ / "one/.wayland-info");
      EXPECT_NE(info.find("interface: 'wl_compositor'"), std::string::npos) << info;
      EXPECT_NE(info.find("exit 0"), std::string::npos) << info;
    }
    const std::string reached = testing::read_all(dir_ / "one/.abstract");
    if (network != "shared")
      EXPECT_EQ(reached, "111\n");  // ECONNREFUSED: not in this network at all
    else if (scoped)
      EXPECT_EQ(reached, "1\n");    // EPERM: the scope
  }
  fs::remove(dir_ / "one/behaviour");
  if (compositor) {
    compositor->kill_and_wait();
    fs::remove(runtime / wayland);
    fs::remove(runtime / (wayland + ".lock"));
  }
  server.kill_and_wait();
  fs::remove("/tmp/.X11-unix/X" + std::to_string(number));
  fs::remove("/tmp/.X" + std::to_string(number) + "-lock");
}

// The notebook's page carries the session's token. It is opened at the
// address the notebook listens on (127.0.0.1), only while every listener a
// connection there could reach is its sandbox's, and the browser gets a
// private file that redirects there: no command line carries the token. A
// squatter (another sandbox before the launch, on 127.0.0.1 or on [::1]; a
// process of another user on either address afterwards) gets no request, at
// the launch or at a later open of the page.
TEST_F(LaunchEscape, NotebookPageGoesOnlyToItsOwnSandbox) {
  HOLVIK_IN_TEST_NETWORK();
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs python3";
  std::ofstream(dir_ / "one/squat.py") << kSquatPy;
  const fs::path stop_driver = dir_ / "stop-driver";
  extra_env_ = {"STOP_AFTER=" + stop_driver.native()};
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    for (const char* f : {"opened", "one/.squat.stolen", "one/.squat.listening", "one/.seen", "stop-driver"})
      fs::remove(dir_ / f);
    std::ofstream(dir_ / "one/behaviour") << "exec python3 squat.py " << address << " .squat\n";
    hand_over();
    // Kept running until this case is done.
    auto started = process::spawn(process::Spec{driver_argv("vs-code", dir_ / "one", "wait", "600000")});
    ASSERT_TRUE(started.ok());
    process::ChildProcess squatter = std::move(started).value();
    ASSERT_TRUE(wait_for_file(dir_ / "one/.squat.listening"));
    // The session runs until the browser has fetched its page (or a moment).
    std::thread stopper([&] {
      for (int i = 0; i < 500 && testing::read_all(dir_ / "opened").find("fetch") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::ofstream(stop_driver).close();
    });
    auto r = drive("jupyter-lab", dir_ / "two", "web");
    stopper.join();
    Json view = Json::parse(tagged(r.out, "WEB"), nullptr, false);
    ASSERT_TRUE(view.is_object()) << r.err << r.out;
    if (std::string(address) == "127.0.0.1") {
      // The notebook cannot have its address: nothing opens, the chip says why.
      EXPECT_FALSE(view.contains("web_url")) << view.dump();
      ASSERT_TRUE(view.contains("web_notice")) << view.dump();
      EXPECT_NE(view["web_notice"].get<std::string>().find("Port 8888 is held by a program outside"),
                std::string::npos);
      EXPECT_EQ(testing::read_all(dir_ / "opened"), "");
    } else {
      // The other family's squatter stops nothing: the page opens at the
      // notebook's own address.
      EXPECT_EQ(view.value("web_url", ""), "http://127.0.0.1:8888/lab") << view.dump();
      for (int i = 0; i < 1000 && testing::read_all(dir_ / "opened").find("fetch") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_NE(testing::read_all(dir_ / "opened").find("fetch http://127.0.0.1:8888/lab?token="), std::string::npos);
    }
    squatter.kill_and_wait();
    EXPECT_FALSE(fs::exists(dir_ / "one/.squat.stolen")) << testing::read_all(dir_ / "one/.squat.stolen");
  }
  fs::remove(dir_ / "one/behaviour");
  fs::remove(dir_ / "opened");

  // A free port: the page opens; squatters of another user come, and the
  // page is opened again as from the session chip.
  const fs::path watch = dir_ / "watch", run = dir_ / "run";
  fs::create_directories(watch);
  fs::create_directories(run);
  std::ofstream(watch / "squat.py") << kSquatPy;
  std::ofstream(watch / "poller.py") << kCommandLinePoller;
  hand_over();
  ::chmod(watch.c_str(), 0777);
  ::chmod(run.c_str(), 0700);
  auto as_other_user = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", "--",
                                     "/usr/bin/python3"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = process::spawn(process::Spec{argv});
    EXPECT_TRUE(child.ok());
    return std::move(child).value();
  };
  process::ChildProcess poller = as_other_user({(watch / "poller.py").native(), (watch / "stop").native(),
                                                (watch / "cmdlines").native()});
  const fs::path out = dir_ / "driver.out";
  int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(out_fd, 0);
  extra_env_ = {"REOPEN_AFTER=" + (watch / "reopen").native(), "XDG_RUNTIME_DIR=" + run.native(),
                "STOP_AFTER=" + stop_driver.native()};
  fs::remove(stop_driver);
  std::vector<std::string> argv = driver_argv("jupyter-lab", dir_ / "two", "web");
  auto started = process::spawn(process::Spec{argv, {}, {{1, out_fd}}});
  ::close(out_fd);
  ASSERT_TRUE(started.ok()) << started.error().text;
  process::ChildProcess driver = std::move(started).value();
  auto fetches = [&] {
    std::vector<std::string> lines;
    std::istringstream in(testing::read_all(dir_ / "opened"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  auto wait_for_lines = [&](size_t n) {
    for (int i = 0; i < 4000 && fetches().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  wait_for_lines(3);
  // The driver prints the session's view once it sees the page opened; on
  // a busy machine the browser's fetches may come first. It prints it
  // within its own 40 s either way.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       tagged(testing::read_all(out), "WEB").empty() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Json view = Json::parse(tagged(testing::read_all(out), "WEB"), nullptr, false);
  ASSERT_TRUE(view.is_object()) << testing::read_all(out);
  EXPECT_FALSE(view.contains("web_notice")) << view.dump();
  EXPECT_EQ(view.value("web_url", ""), "http://127.0.0.1:8888/lab") << view.dump();

  process::ChildProcess v6 = as_other_user({(watch / "squat.py").native(), "::1", (watch / "v6").native()});
  process::ChildProcess v4 = as_other_user({(watch / "squat.py").native(), "127.0.0.1", (watch / "v4").native()});
  EXPECT_TRUE(wait_for_file(watch / "v6.listening"));
  EXPECT_TRUE(wait_for_file(watch / "v4.bind-failed"));  // the notebook holds it
  std::ofstream(watch / "reopen").close();
  wait_for_lines(6);
  std::ofstream(stop_driver).close();
  auto status = driver.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(testing::read_all(out).find("REOPEN 0"), std::string::npos) << testing::read_all(out);

  // Each open: a private file in the runtime folder, redirecting to the
  // notebook's own address with the token.
  std::vector<std::string> lines = fetches();
  ASSERT_EQ(lines.size(), 6u) << testing::read_all(dir_ / "opened");
  std::string token;
  for (size_t i = 0; i < 6; i += 3) {
    EXPECT_TRUE(lines[i].starts_with("file://" + run.native() + "/holvik-page-")) << lines[i];
    EXPECT_EQ(lines[i + 1], "mode 600");
    const std::string fetch = "fetch http://127.0.0.1:8888/lab?token=";
    ASSERT_TRUE(lines[i + 2].starts_with(fetch)) << lines[i + 2];
    token = lines[i + 2].substr(fetch.size());
    EXPECT_EQ(token.size(), 32u) << token;
  }
  // The page file goes with the session.
  EXPECT_FALSE(fs::exists(lines[0].substr(std::string("file://").size())));
  v6.kill_and_wait();
  v4.kill_and_wait();
  EXPECT_FALSE(fs::exists(watch / "v6.stolen")) << testing::read_all(watch / "v6.stolen");
  EXPECT_FALSE(fs::exists(watch / "v4.stolen"));

  std::ofstream(watch / "stop").close();
  (void)poller.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  const std::string cmdlines = testing::read_all(watch / "cmdlines");
  // The poller saw the browser's command line (the file's address), never the token.
  EXPECT_NE(cmdlines.find("file://" + run.native() + "/holvik-page-"), std::string::npos) << cmdlines;
  EXPECT_EQ(cmdlines.find(token), std::string::npos);
}

}  // namespace
}  // namespace holvik::launcher
