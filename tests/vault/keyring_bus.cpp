#include "vault/keyring_bus.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "process/find.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

namespace holvik::vault::testing {
namespace {

namespace fs = std::filesystem;

// A session bus on which nothing is activated: the only Secret Service is
// the one a scenario starts.
const fs::path kBusConfig = fs::path(HOLVIK_SOURCE_DIR) / "tests/support/session-bus-without-services.conf";

// Starts the keyring (when asked), waits until it owns its bus name (else
// D-Bus activation or a second daemon could answer), then runs the cases.
constexpr const char* kScript = R"(set -eu
if [ "$1" = keyring ]; then
  printf holvik-test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  i=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q 'boolean true'; do
    i=$((i + 1))
    if [ "$i" -gt 200 ]; then echo "gnome-keyring-daemon never took org.freedesktop.secrets" >&2; exit 90; fi
    sleep 0.05
  done
fi
shift
exec "$@"
)";

std::optional<fs::path> on_path(std::string_view tool) {
  return process::find_on_path(tool, util::env_or_empty("PATH"));
}

}  // namespace

std::string current_scenario() {
  const char* s = getenv(kScenarioVariable);
  return s ? s : "";
}

bool register_live_cases(const std::vector<LiveCase>& cases) {
  const std::string scenario = current_scenario();
  if (scenario.empty()) return false;
  struct Body : ::testing::Test {
    explicit Body(void (*fn)()) : fn(fn) {}
    void TestBody() override { fn(); }
    void (*fn)();
  };
  for (const LiveCase& c : cases) {
    if (scenario != c.scenario) continue;
    std::string suite = std::string("VaultLive.") + c.scenario;
    ::testing::RegisterTest(suite.c_str(), c.name, nullptr, nullptr, __FILE__, __LINE__,
                            [fn = c.body]() -> ::testing::Test* { return new Body(fn); });
  }
  return true;
}

void run_scenario(const std::string& scenario, bool with_keyring) {
  auto dbus_run_session = on_path("dbus-run-session");
  if (!dbus_run_session) GTEST_SKIP() << "dbus-run-session is not installed (package dbus)";
  if (with_keyring && !on_path("gnome-keyring-daemon"))
    GTEST_SKIP() << "gnome-keyring-daemon is not installed (package gnome-keyring)";
  holvik::testing::TempDir tmp;
  for (const char* d : {"home", "runtime", "data", "config", "cache"}) {
    fs::create_directory(tmp / d);
    ::chmod((tmp / d).c_str(), 0700);
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> argv = {dbus_run_session->string(),
                                   "--config-file=" + kBusConfig.string(),
                                   "--",
                                   "/bin/sh",
                                   "-c",
                                   kScript,
                                   "sh",
                                   with_keyring ? "keyring" : "none",
                                   self,
                                   "--gtest_filter=VaultLive." + scenario + ".*",
                                   "--gtest_brief=0"};
  auto r = holvik::testing::run_process(
      argv,
      {std::string(kScenarioVariable) + "=" + scenario, "HOME=" + (tmp / "home").string(),
       "XDG_RUNTIME_DIR=" + (tmp / "runtime").string(), "XDG_DATA_HOME=" + (tmp / "data").string(),
       "XDG_CONFIG_HOME=" + (tmp / "config").string(), "XDG_CACHE_HOME=" + (tmp / "cache").string(),
       // A GLib critical (a misused libsecret or GDBus call) fails the case.
       "G_DEBUG=fatal-criticals", "-DBUS_SESSION_BUS_ADDRESS", "-DISPLAY", "-WAYLAND_DISPLAY", "-GTEST_OUTPUT"},
      90000);
  ASSERT_FALSE(r.timed_out) << "scenario " << scenario << " timed out\n" << r.out << r.err;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // A filter that matched nothing would pass silently.
  EXPECT_EQ(r.out.find("Running 0 tests"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[  PASSED  ]"), std::string::npos) << r.out << r.err;
  // A case the child skipped is reported here, with its reason, instead of
  // vanishing inside a passing launcher.
  for (size_t at = r.out.find("Skipped\n"); at != std::string::npos; at = r.out.find("Skipped\n", at + 1)) {
    size_t end = r.out.find("[  SKIPPED ]", at);
    std::cout << "[ scenario " << scenario << " ] skipped: " << r.out.substr(at + 8, end == std::string::npos ? 200 : end - at - 8);
  }
}

}  // namespace holvik::vault::testing
