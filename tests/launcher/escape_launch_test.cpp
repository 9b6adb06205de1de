// A hostile tool against the launcher, through real launches of the launch
// pipeline as an unprivileged user (bubblewrap started by root keeps its
// capabilities), with a home of decoy secrets: what one sandbox leaves or
// listens on must not reach the tool of another workspace, nor the
// application's own terminal and output.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "process/find.hpp"
#include "process/spawn.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_network.hpp"
#include "support/unprivileged.hpp"
#include "util/json.hpp"

namespace holvik::launcher {
namespace {

namespace fs = std::filesystem;
using testing::kNobody;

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

// A listener on the notebook's port that keeps whatever it is sent.
constexpr char kSquatter[] = R"SH(exec python3 -c '
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 8888))
s.listen(8)
open(".listening", "w").close()
while True:
    c, _ = s.accept()
    c.settimeout(5)
    try:
        data = c.recv(65536)
    except OSError:
        data = b"(connected)"
    with open(".stolen", "ab") as f:
        f.write(data or b"(connected)")
    c.close()
'
)SH";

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

// The user's browser: it fetches what it is asked to open.
constexpr char kBrowser[] = R"SH(#!/bin/sh
echo "$1" >> "$OPENED"
exec python3 -c 'import sys, urllib.request
try: urllib.request.urlopen(sys.argv[1], timeout=5).read()
except Exception: pass' "$1"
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
                                       const std::string& limit_ms = "30000") const {
    return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "/usr/bin/env", "-i", "-C",
            dir_.path().native(), "HOME=" + (dir_ / "home").native(), "XDG_CONFIG_HOME=" + (dir_ / "config").native(),
            "PATH=" + (dir_ / "bin").native() + ":/usr/bin:/bin", "LANG=C.UTF-8",
            "OPENED=" + (dir_ / "opened").native(), HOLVIK_LAUNCH_DRIVER, profile, ws.native(), mode, limit_ms};
  }
  testing::ProcessResult drive(const std::string& profile, const fs::path& ws, const std::string& mode) {
    hand_over();
    return testing::run_process(driver_argv(profile, ws, mode), {}, 90000);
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

// The notebook's page carries the session's token: it is opened only when
// the port is the notebook's sandbox's own. A tool of another workspace
// squatting the port in its own sandbox gets no request, and the session
// says why; without it, the page opens.
TEST_F(LaunchEscape, NotebookPageOpensOnlyOnItsOwnSandboxsPort) {
  HOLVIK_IN_TEST_NETWORK();
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs python3";
  for (bool squatted : {true, false}) {
    SCOPED_TRACE(squatted ? "squatted" : "free");
    for (const char* f : {"opened", "one/.stolen", "one/.listening", "two/.notebook-args"}) fs::remove(dir_ / f);
    std::optional<process::ChildProcess> squatter;
    if (squatted) {
      std::ofstream(dir_ / "one/behaviour") << kSquatter;
      hand_over();
      // Kept running until this case is done.
      auto started = process::spawn(process::Spec{driver_argv("vs-code", dir_ / "one", "wait", "600000")});
      ASSERT_TRUE(started.ok());
      squatter.emplace(std::move(started).value());
      ASSERT_TRUE(wait_for_file(dir_ / "one/.listening"));
    }
    auto r = drive("jupyter-lab", dir_ / "two", "web");
    Json view = Json::parse(tagged(r.out, "WEB"), nullptr, false);
    ASSERT_TRUE(view.is_object()) << r.err << r.out;
    if (!squatted) wait_for_file(dir_ / "opened");  // the browser starts once the page is offered
    std::string opened = testing::read_all(dir_ / "opened");
    if (squatted) {
      EXPECT_FALSE(view.contains("web_url")) << view.dump();
      ASSERT_TRUE(view.contains("web_notice")) << view.dump();
      EXPECT_NE(view["web_notice"].get<std::string>().find("Port 8888 is held by a program outside"), std::string::npos);
      EXPECT_EQ(opened, "");
      squatter.reset();  // the squatter's driver, its sandbox with it
      EXPECT_FALSE(fs::exists(dir_ / "one/.stolen")) << testing::read_all(dir_ / "one/.stolen");
    } else {
      // The notebook has run by now (its port answered); with the port
      // squatted, the refusal may come, and the session end, before it ran.
      EXPECT_NE(testing::read_all(dir_ / "two/.notebook-args").find("--ServerApp.port_retries=0"), std::string::npos);
      EXPECT_FALSE(view.contains("web_notice")) << view.dump();
      ASSERT_TRUE(view.contains("web_url")) << view.dump();
      EXPECT_TRUE(opened.starts_with("http://localhost:8888/lab?token=")) << opened;
      EXPECT_EQ(opened.size(), std::string("http://localhost:8888/lab?token=").size() + 32 + 1) << opened;
      EXPECT_EQ(opened, view["web_url"].get<std::string>() + "\n");
    }
  }
}

}  // namespace
}  // namespace holvik::launcher
