// The Secret Service probe against real session buses: one with
// gnome-keyring holding items, one with no Secret Service at all, and one
// where the service's name is taken by a process that never answers. Each
// case re-runs this binary inside its own dbus-run-session.
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "discovery/secret_probe.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/unique_fd.hpp"

namespace holvik::discovery {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Polls up to 100 times, 0.05 s apart, until the bus reports an owner for the name. The service
// claims its name some time after launch, so without this wait the probe could run too early and
// find nothing. The loop just ends when the tries run out, so the inner test starts either way and
// its own checks decide.
constexpr const char* kWaitForService = R"SH(
for i in $(seq 100); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true && break
  sleep 0.05
done
)SH";

// A session bus with no service directories: nothing can be activated.
constexpr const char* kBareBus = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Outer tests prepare an environment and start this binary again through run_process; the
// DISABLED_ tests are the inner halves that call the probe. The prefix keeps them out of an
// ordinary run, and each asserts HOLVIK_SECRET_BUS, so one started by hand stops before it touches
// the user's real session bus.
class SecretProbeLive : public ::testing::Test {
 protected:
  // Runs in the inner process too, since both halves share this fixture.
  void SetUp() override {
    if (!fs::exists("/usr/bin/dbus-run-session") || !fs::exists("/usr/bin/gnome-keyring-daemon"))
      GTEST_SKIP() << "dbus-run-session and gnome-keyring-daemon are needed";
    fs::create_directories(dir_.path() / "run");
    // A runtime directory must be accessible to its owner alone, so the mode is set to 0700
    // whatever the umask gave.
    fs::permissions(dir_.path() / "run", fs::perms::owner_all);
    testing::write_all(dir_.path() / "bare.conf", kBareBus);
  }

  // Runs one inner test in a fresh session bus prepared by `setup`.
  void run_inner(const char* test, const std::string& setup, bool bare_bus) {
    // The link must be resolved here: inside the shell, /proc/self/exe would name the shell
    // itself.
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> argv{"/usr/bin/dbus-run-session"};
    if (bare_bus) argv.push_back("--config-file=" + (dir_.path() / "bare.conf").string());
    for (const char* a : {"--", "/bin/sh", "-c"}) argv.emplace_back(a);
    // With sh -c, the argument after the script becomes $0, so the binary's path needs no quoting
    // inside the script. The exec keeps the shell's process id, which background helpers started
    // by `setup` watch as their parent.
    argv.push_back(setup + "\nexec \"$0\" --gtest_also_run_disabled_tests --gtest_filter=SecretProbeLive." + test);
    argv.push_back(self);
    // HOME and the runtime directory lie in the temporary directory, which keeps the inner session
    // away from the user's own keyring files.
    auto run = testing::run_process(argv,
                                    {"HOME=" + dir_.path().string(), "XDG_RUNTIME_DIR=" + (dir_.path() / "run").string(),
                                     "HOLVIK_SECRET_BUS=1", "-DISPLAY", "-WAYLAND_DISPLAY"},
                                    60000);
    // The text is checked because a filter that matches nothing, or a skipped test, can still exit
    // with success; both print "0 tests" here.
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out << run.err;
  }

  testing::TempDir dir_;
};

// The daemon reads the password from standard input, which gives an unlocked keyring that store()
// can write to without a prompt.
TEST_F(SecretProbeLive, FindsItemsInGnomeKeyring) {
  run_inner("DISABLED_WithKeyring",
            std::string("printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null\n") +
                kWaitForService,
            false);
}

// Needs the bare bus: an ordinary session bus could start an installed keyring on demand when the
// probe calls the name.
TEST_F(SecretProbeLive, AnswersNothingWithoutAService) { run_inner("DISABLED_NoService", "", true); }

// Owning the name makes calls wait for a reply instead of failing at once. The Python process
// loops until its parent changes, so it lasts as long as the inner test and then ends by itself.
TEST_F(SecretProbeLive, GivesUpOnAServiceThatNeverAnswers) {
  // The name's owner reads no messages, so no call is ever answered.
  run_inner("DISABLED_SilentService",
            std::string("/usr/bin/python3 -c 'import dbus, os, time; b = dbus.SessionBus(); "
                        "b.request_name(\"org.freedesktop.secrets\"); p = os.getppid()\n"
                        "while os.getppid() == p: time.sleep(0.1)' >/dev/null 2>&1 &\n") +
                kWaitForService,
            true);
}

// A bus that takes the connection and never says a word: the cancellable
// ends even the connection's set-up at the limit.
TEST_F(SecretProbeLive, GivesUpOnABusThatNeverSpeaks) {
  fs::path socket_path = dir_.path() / "mute-bus";
  util::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a small fixed array; snprintf bounds the copy and terminates it.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing ever calls accept: the kernel completes the connection from the backlog, and the
  // client then waits for a handshake reply that does not come.
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  auto start = Clock::now();
  auto run = testing::run_process(
      {self, "--gtest_also_run_disabled_tests", "--gtest_filter=SecretProbeLive.DISABLED_MuteBus"},
      {"HOLVIK_SECRET_BUS=1", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + socket_path.string()}, 20000);
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out << run.err;
  // Covers process start-up as well as the probe, so it is looser than the bound inside
  // DISABLED_MuteBus.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST_F(SecretProbeLive, DISABLED_MuteBus) {
  ASSERT_TRUE(std::getenv("HOLVIK_SECRET_BUS"));
  auto start = Clock::now();
  EXPECT_EQ(scan_secret_service_inner("K1", std::chrono::milliseconds(300)), std::nullopt);
  auto took = Clock::now() - start;
  // A refused connection would also give nullopt, but at once. The lower bound shows that the
  // probe really waited for its 300 ms limit, with some slack for timer rounding.
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::milliseconds(1200));
}

// DONT_MATCH_NAME leaves the schema name out of lookups. The attribute list ends at the entry with
// a null name.
const SecretSchema kSchema = {
    "dev.holvik.test",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"label", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// The variable arguments are name and value pairs closed by nullptr. A failed ASSERT leaves just
// this helper, not the calling test.
void store(const char* attribute, const char* value) {
  GError* error = nullptr;
  secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, "test item", "s3cret", nullptr, &error,
                             attribute, value, nullptr);
  ASSERT_EQ(error, nullptr) << error->message;
}

// Items are stored first, while the collection is unlocked; locking comes last because storing
// into a locked collection would need a prompt.
TEST_F(SecretProbeLive, DISABLED_WithKeyring) {
  ASSERT_TRUE(std::getenv("HOLVIK_SECRET_BUS"));
  store("key", "K1");
  store("label", "L1");
  store("key", "K3");
  EXPECT_EQ(scan_secret_service_inner("K1"),
            (CredentialLocation{LocationKind::SecretService, "libsecret item (attribute key=K1)"}));
  EXPECT_EQ(scan_secret_service_inner("L1"), (CredentialLocation{LocationKind::SecretService, "libsecret item (label=L1)"}));
  EXPECT_EQ(scan_secret_service_inner("absent"), std::nullopt);

  // A locked item is reported as it is: no unlock, no prompt.
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr);
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr);
  // The list borrows the collection without taking a reference, so g_list_free releases the list
  // cells and the collection stays usable below.
  GList* objects = g_list_append(nullptr, collection);
  secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  ASSERT_EQ(error, nullptr);
  g_list_free(objects);
  // Confirms the lock took effect; otherwise the K3 lookup would prove nothing about locked items.
  // The same check after the probe shows that it did not unlock the collection.
  ASSERT_TRUE(secret_collection_get_locked(collection));
  EXPECT_EQ(scan_secret_service_inner("K3"),
            (CredentialLocation{LocationKind::SecretService, "libsecret item (attribute key=K3)"}));
  EXPECT_TRUE(secret_collection_get_locked(collection));
  g_object_unref(collection);
  g_object_unref(service);
}

TEST_F(SecretProbeLive, DISABLED_NoService) {
  ASSERT_TRUE(std::getenv("HOLVIK_SECRET_BUS"));
  auto start = Clock::now();
  EXPECT_EQ(scan_secret_service_inner("K1"), std::nullopt);
  // A missing service must be noticed quickly, not by waiting for a long timeout.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

TEST_F(SecretProbeLive, DISABLED_SilentService) {
  ASSERT_TRUE(std::getenv("HOLVIK_SECRET_BUS"));
  auto start = Clock::now();
  EXPECT_EQ(scan_secret_service_inner("K1", std::chrono::milliseconds(500)), std::nullopt);
  auto took = Clock::now() - start;
  // As with the mute bus, nullopt alone is not enough: the elapsed time must show that the probe
  // waited for close to its 500 ms and then stopped.
  EXPECT_GE(took, std::chrono::milliseconds(450));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  // The limit is per probe: the next one gets its own.
  start = Clock::now();
  EXPECT_EQ(scan_secret_service_inner("K1", std::chrono::milliseconds(300)), std::nullopt);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1200));
}

}  // namespace
}  // namespace holvik::discovery
