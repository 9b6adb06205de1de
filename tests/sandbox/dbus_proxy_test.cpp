// The per-session D-Bus proxy: its socket place and bus address, and the
// real xdg-dbus-proxy in front of a private dbus-daemon whose names a test
// service owns (tests/support/bus_names.py).
#include "sandbox/dbus_proxy.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "process/find.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace holvik::sandbox::dbus_proxy {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

TEST(DbusProxyPlace, SocketPathAndBusAddress) {
  auto id = util::Uuid::new_v4();
  const std::string name = "holvik-dbus-" + id.hyphenated();
  EXPECT_EQ(folder_path_for(id, "/run/user/1000"), fs::path("/run/user/1000") / name);
  EXPECT_EQ(folder_path_for(id, nullptr), fs::path("/tmp") / name);
  EXPECT_EQ(folder_path_for(id, ""), fs::path("/tmp") / name);  // never relative to the working directory
  EXPECT_EQ(folder_path_for(id, "run"), fs::path("/tmp") / name);

  TempDir dir;
  EXPECT_EQ(session_bus_address("unix:path=/x", dir.path().c_str()), "unix:path=/x");
  EXPECT_EQ(session_bus_address(nullptr, dir.path().c_str()), "");  // no bus socket there
  std::ofstream(dir / "bus") << "";
  EXPECT_EQ(session_bus_address(nullptr, dir.path().c_str()), "");  // not a socket
  fs::remove(dir / "bus");
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string path = (dir / "bus").native();
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(session_bus_address(nullptr, dir.path().c_str()), "unix:path=" + path);
  EXPECT_EQ(session_bus_address(nullptr, "relative"), "");
  EXPECT_EQ(session_bus_address("\xff", nullptr), "");
  ::close(s);

  // Bus and socket before --filter and the rules.
  auto args = proxy_arguments("unix:path=/b", "/s.sock");
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 3),
            (std::vector<std::string>{"unix:path=/b", "/s.sock", "--filter"}));
}

TEST(DbusProxyPlace, EmptyBusFailsBeforeAnythingIsMade) {
  TempDir dir;
  auto r = spawn("", dir / "missing/p.sock");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "DBUS_SESSION_BUS_ADDRESS empty; can't broker user D-Bus");
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// A private bus with a test service owning allowed and refused names.
class DbusProxyReal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!process::find_on_path("xdg-dbus-proxy", "/usr/bin:/bin") || !process::find_on_path("dbus-daemon", "/usr/bin:/bin") ||
        !process::find_on_path("gdbus", "/usr/bin:/bin"))
      GTEST_SKIP() << "needs xdg-dbus-proxy, dbus-daemon and gdbus";
    bus_ = "unix:path=" + (dir_ / "bus").native();
    process::Spec daemon{{"/usr/bin/dbus-daemon", "--config-file=" HOLVIK_SOURCE_DIR "/tests/support/session-bus-without-services.conf",
                          "--address=" + bus_, "--nofork"},
                         {}};
    auto d = process::spawn(daemon);
    ASSERT_TRUE(d.ok());
    daemon_ = std::move(d).value();
    // Its socket appears once it listens; waited for as long as it runs.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
         !fs::exists(dir_ / "bus") && std::chrono::steady_clock::now() < until && !daemon_.try_wait();)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(dir_ / "bus")) << "dbus-daemon did not start";
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    process::Spec svc{{"/usr/bin/python3", HOLVIK_SOURCE_DIR "/tests/support/bus_names.py", bus_,
                       "org.freedesktop.Notifications", "org.freedesktop.secrets", "org.freedesktop.systemd1",
                       "org.freedesktop.portal.Desktop", "org.a11y.Bus"},
                      {"MARKER=" + (dir_ / "opened").native()},
                      {{1, out[1]}}};
    auto s = process::spawn(svc);
    ::close(out[1]);
    ASSERT_TRUE(s.ok());
    service_ = std::move(s).value();
    char buf[6] = {};
    ASSERT_EQ(::read(out[0], buf, 5), 5);  // "ready"
    ::close(out[0]);
  }

  std::string call(const std::string& address, const std::string& dest, const std::string& path,
                   const std::string& method, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {"/usr/bin/gdbus", "call", "--address", address, "--dest", dest,
                                     "--object-path", path, "--method", method};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testing::run_process(argv, {}, 10000);
    return r.status == 0 ? r.out : "error: " + r.err;
  }

  TempDir dir_;
  std::string bus_;
  process::ChildProcess daemon_, service_;
};

// Whether the proxy reported ready (its byte on the --fd pipe) in time.
bool ready_within(const DbusProxy& proxy, std::chrono::milliseconds limit) {
  util::UniqueFd signal = proxy.ready_signal();
  pollfd p{signal.get(), POLLIN, 0};
  if (!signal || ::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  char byte;
  return ::read(signal.get(), &byte, 1) == 1;
}

TEST_F(DbusProxyReal, LetsThroughOnlyTheListedNamesAndCalls) {
  fs::path socket = dir_ / "run/holvik-dbus-test.sock";  // its folder is made first
  auto started = spawn(bus_, socket);
  ASSERT_TRUE(started.ok()) << started.error();
  DbusProxy proxy = std::move(started).value();
  ASSERT_TRUE(ready_within(proxy, std::chrono::seconds(5)));
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;  // a caller speaks on the bus as us

  const std::string via = "unix:path=" + socket.native();
  EXPECT_EQ(call(via, "org.freedesktop.Notifications", "/t", "org.holvik.Test.Hello"), "('hello',)\n");
  EXPECT_EQ(call(via, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                 "org.freedesktop.portal.Settings.Read", {"org.gnome.desktop.interface", "color-scheme"}),
            "(<'dark'>,)\n");
  for (const char* hidden : {"org.freedesktop.secrets", "org.freedesktop.systemd1"})
    EXPECT_NE(call(via, hidden, "/t", "org.holvik.Test.Hello").find("ServiceUnknown"), std::string::npos) << hidden;
  // The portal's other doors stay shut: it would take the tool for the host.
  EXPECT_NE(call(via, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                 "org.freedesktop.portal.OpenURI.OpenURI", {"", "file:///etc/passwd", "{}"})
                .find("AccessDenied"),
            std::string::npos);
  // The accessibility bus: its address, not the session-wide switches.
  EXPECT_EQ(call(via, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress"), "('unix:path=/a11y',)\n");
  for (const char* property : {"IsEnabled", "ScreenReaderEnabled"})
    EXPECT_NE(call(via, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties.Set",
                   {"org.a11y.Status", property, "<true>"})
                  .find("AccessDenied"),
              std::string::npos)
        << property;
  EXPECT_FALSE(fs::exists(dir_ / "opened"));
  // The same calls straight on the bus work: the proxy is what refuses.
  EXPECT_EQ(call(bus_, "org.freedesktop.secrets", "/t", "org.holvik.Test.Hello"), "('hello',)\n");
  EXPECT_EQ(call(bus_, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties.Set",
                 {"org.a11y.Status", "IsEnabled", "<true>"}),
            "()\n");

  pid_t pid = proxy.pid();
  { DbusProxy gone = std::move(proxy); }
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
}

// The session's start: its private folder first, the bus's address from
// DBUS_SESSION_BUS_ADDRESS, else the runtime directory's bus; none when
// there is no bus at all. The proxy started in the folder is not waited
// for: the socket appears there once it is ready, and the folder goes with
// the proxy.
TEST_F(DbusProxyReal, ASessionsFolderFindsTheBusAndGoesWithItsProxy) {
  fs::create_directories(dir_ / "xdg");
  fs::create_symlink(dir_ / "bus", dir_ / "xdg/bus");  // a link to the socket is a socket to stat
  ScopedEnv runtime("XDG_RUNTIME_DIR", (dir_ / "xdg").native());
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  auto id = util::Uuid::new_v4();
  auto prepared = prepare_for_session(id);
  ASSERT_TRUE(prepared.ok() && prepared.value()) << (prepared.ok() ? "none" : prepared.error());
  auto started = start_in(std::move(*std::move(prepared).value()));
  ASSERT_TRUE(started.ok()) << started.error();
  DbusProxy proxy = std::move(started).value();
  const fs::path folder = dir_ / ("xdg/holvik-dbus-" + id.hyphenated());
  EXPECT_EQ(proxy.socket(), folder / "bus");
  struct stat st {};
  ASSERT_EQ(::fstat(proxy.folder_fd(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(ready_within(proxy, std::chrono::seconds(10)));
  EXPECT_EQ(call("unix:path=" + proxy.socket().native(), "org.freedesktop.Notifications", "/t", "org.holvik.Test.Hello"),
            "('hello',)\n");
  { DbusProxy gone = std::move(proxy); }
  EXPECT_FALSE(fs::exists(folder));

  // A folder made for a launch that fails before its proxy starts goes too.
  auto unused = util::Uuid::new_v4();
  {
    auto prepared = prepare_for_session(unused);
    ASSERT_TRUE(prepared.ok() && prepared.value()) << (prepared.ok() ? "none" : prepared.error());
    EXPECT_TRUE(fs::is_directory(prepared.value()->path()));
    SessionFolder moved = std::move(*std::move(prepared).value());
    EXPECT_EQ(moved.path(), dir_ / ("xdg/holvik-dbus-" + unused.hyphenated()));
  }
  EXPECT_FALSE(fs::exists(dir_ / ("xdg/holvik-dbus-" + unused.hyphenated())));

  // A folder of that name that was there already is never used.
  auto taken = util::Uuid::new_v4();
  fs::create_directory(dir_ / ("xdg/holvik-dbus-" + taken.hyphenated()));
  auto refused = prepare_for_session(taken);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("make the session bus folder ")) << refused.error();

  fs::remove(dir_ / "xdg/bus");
  auto no_bus = prepare_for_session(util::Uuid::new_v4());
  ASSERT_TRUE(no_bus.ok());
  EXPECT_FALSE(no_bus.value());
}

}  // namespace
}  // namespace holvik::sandbox::dbus_proxy
