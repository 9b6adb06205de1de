// The update commands against a local HTTPS update server.
#include <sys/stat.h>

#include <chrono>
#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "shell/updater.hpp"
#include "signing_key.hpp"
#include "support/recording_host.hpp"
#include "support/temp_dir.hpp"
#include "update_server.hpp"

namespace holvik::shell {
namespace {

namespace fs = std::filesystem;
using testing::RecordingHost;
using testing::RecordingResponder;
using testing::SigningKey;
using testing::UpdateServer;

// This is the endpoint from SetUp with its placeholders filled in. A change to the target or
// current version there needs the same change here, or the requests end in a 404.
constexpr const char* kManifestPath = "/updates/linux-test/0.0.3-alpha.json";
constexpr const char* kPackagePath = "/pkg/holvik-desktop-0.0.4";

// Holds a running server, an installed old build in a temporary folder and an app whose commands
// use both. The order of the members matters: app_file is built from install_dir, and app from
// host. Tests change config after SetUp, before the command that should see the new value.
struct UpdaterFixture : ::testing::Test {
  UpdateServer server;
  SigningKey key;
  testing::TempDir install_dir;
  fs::path app_file = install_dir / "holvik-desktop";
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  AppHandle app{host};
  std::shared_ptr<UpdaterConfig> config = std::make_shared<UpdaterConfig>();
  const std::string old_build = "#!/bin/sh\necho old build\n";
  const std::string new_build = "#!/bin/sh\necho new build 0.0.4\n";

  void SetUp() override {
    testing::write_all(app_file, old_build);
    ::chmod(app_file.c_str(), 0755);
    config->endpoint = server.base() + "/updates/{{target}}/{{current_version}}.json";
    config->public_key = key.config_text();
    config->target = "linux-test";
    config->current_version = "0.0.3-alpha";
    // Points the updater at the file in the temporary folder, so an install replaces that one and
    // not the test program.
    config->executable = app_file;
    config->trusted_certificates = server.certificate();
    // Short limits keep the tests with a stalled server quick.
    config->check_limit = std::chrono::milliseconds(1500);
    config->download_limit = std::chrono::milliseconds(1500);
    app.manage(config);
  }

  // notes is put into the JSON as it stands, so a text has to bring its own quotes, as the default
  // does.
  std::string manifest(const std::string& version, const std::string& signature_file,
                       const std::string& notes = "\"Fixes.\"") {
    return R"({"version":")" + version + R"(","notes":)" + notes + R"(,"pub_date":"2026-12-01T00:00:00Z","url":")" +
           server.base() + kPackagePath + R"(","signature":")" + SigningKey::base64(signature_file) + "\"}";
  }
  // Offers `version` with a package signed for `signed_version`.
  void offer(const std::string& version, const std::string& package, const std::string& signed_version,
             const std::string& signed_bytes) {
    // An honest offer passes the same version and bytes twice. A forged one lets the offered
    // version differ from signed_version, or package from signed_bytes, while the signature itself
    // stays genuine.
    std::string sig = key.sign(signed_bytes, "timestamp:1 version:" + signed_version + " target:linux-test");
    server.set(kManifestPath, {200, manifest(version, sig)});
    server.set(kPackagePath, {200, package});
  }

  // Answers at once with the responder, so a test can look at a command that is still running.
  std::shared_ptr<RecordingResponder> start(const std::string& name) {
    auto r = std::make_shared<RecordingResponder>();
    Invocation inv{name, Json::object(), false, app, r};
    EXPECT_TRUE(commands::invoke_handler(inv));
    return r;
  }
  // The wait of 10 seconds is well above the 1500 ms limits from SetUp, so the updater's own time
  // limit is the one that shows.
  std::pair<bool, Json> call(const std::string& name) {
    auto r = start(name);
    EXPECT_TRUE(r->wait(std::chrono::seconds(10))) << name;
    return {r->ok(), r->value()};
  }
  // The folder listing matters as much as the content: a partial download or temporary file left
  // beside the program would show up as a second name.
  void expect_untouched() {
    EXPECT_EQ(testing::read_all(app_file), old_build);
    EXPECT_EQ(testing::names_in(install_dir.path()), std::vector<std::string>{"holvik-desktop"});
    EXPECT_EQ(host->restarts, 0);
  }
};

TEST_F(UpdaterFixture, NothingNewerOffered) {
  // Three ways for a server to say there is nothing new: no content, the running version itself,
  // and an older one. The signatures in them are dummies, which does no harm because no package is
  // fetched.
  for (auto route : {UpdateServer::Route{204, ""},
                     UpdateServer::Route{200, manifest("0.0.3-alpha", "untrusted comment: x\nA\ntrusted comment: y\nB\n")},
                     UpdateServer::Route{200, manifest("0.0.2", "untrusted comment: x\nA\ntrusted comment: y\nB\n")}}) {
    server.set(kManifestPath, route);
    auto [ok, value] = call("updater_check");
    ASSERT_TRUE(ok) << value.dump();
    EXPECT_EQ(value.dump(), R"({"available":false,"current_version":"0.0.3-alpha","latest_version":null,"body":null})");
    // An install does its own check, so it meets the same answer and reports it as a failure.
    auto [install_ok, install_value] = call("updater_install");
    EXPECT_FALSE(install_ok);
    EXPECT_EQ(install_value, "no update available");
  }
  EXPECT_EQ(server.hits(kPackagePath), 0);
  expect_untouched();
}

TEST_F(UpdaterFixture, AnUpdateInstallsAtomicallyAndAsksForTheRestart) {
  // Two seconds leave time to see the call still open after the restart was asked for, and yet let
  // the test reach the answer that follows when no restart comes.
  config->restart_grace = std::chrono::seconds(2);
  offer("0.0.4", new_build, "0.0.4", new_build);
  auto [ok, value] = call("updater_check");
  ASSERT_TRUE(ok) << value.dump();
  EXPECT_EQ(value.dump(), R"({"available":true,"current_version":"0.0.3-alpha","latest_version":"0.0.4","body":"Fixes."})");

  // Uses start() because call() would wait for the answer, and the open call is what gets checked
  // first.
  auto install = start("updater_install");
  // Success does not answer: the restart was asked for and the call stays open.
  for (int i = 0; i < 500 && host->restarts == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(host->restarts, 1);
  // Has to run within the restart grace; after that the call is answered and this would fail.
  EXPECT_FALSE(install->settled());
  EXPECT_EQ(testing::read_all(app_file), new_build);
  struct stat st {};
  ASSERT_EQ(::stat(app_file.c_str(), &st), 0);
  // The new file has to stay executable like the one it replaced. The mask drops the file type
  // bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(testing::names_in(install_dir.path()), std::vector<std::string>{"holvik-desktop"});
  // A restart that never comes is answered, not left hanging.
  ASSERT_TRUE(install->wait(std::chrono::seconds(10)));
  EXPECT_FALSE(install->ok());
  EXPECT_EQ(install->value(),
            "install failed: version 0.0.4 is installed, but the application did not restart; quit and start it "
            "again");
}

TEST_F(UpdaterFixture, NothingIsReplacedUnlessTheSignatureHolds) {
  struct Case {
    const char* name;
    std::string offered, package, signed_version, signed_bytes;
    std::string error;
  };
  // In the first case the download is not what was signed. In the second the bytes and signature
  // belong together, so verification alone would pass; it is the trusted comment, naming 0.0.4
  // where 0.0.5 was offered, that stops it.
  const Case cases[] = {
      {"package altered", "0.0.4", new_build + "# tampered\n", "0.0.4", new_build,
       "install failed: signature verification failed"},
      // A genuine older package and signature offered under a newer number.
      {"replayed older package", "0.0.5", new_build, "0.0.4", new_build,
       "install failed: the signature does not name version 0.0.5 (trusted comment: timestamp:1 version:0.0.4 "
       "target:linux-test)"},
  };
  for (const auto& c : cases) {
    offer(c.offered, c.package, c.signed_version, c.signed_bytes);
    auto [ok, value] = call("updater_install");
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(value, c.error) << c.name;
    expect_untouched();
  }
  // Signed by another key.
  SigningKey stranger;
  // The bytes, version and target are all right here, so the key is the one thing left to object
  // to.
  std::string sig = stranger.sign(new_build, "version:0.0.4 target:linux-test");
  // Sets just the manifest: the package route still serves new_build from the last offer().
  server.set(kManifestPath, {200, manifest("0.0.4", sig)});
  auto [ok, value] = call("updater_install");
  EXPECT_EQ(value, "install failed: signature: made with a different key");
  expect_untouched();
}

TEST_F(UpdaterFixture, BadAnswersFailTheCheckWithTheirCause) {
  const std::string url = server.base() + kManifestPath;
  struct Case {
    UpdateServer::Route route;
    std::string error;
  };
  // The broken JSON is 11 characters long, so its error is at column 12. The last body is 70 *
  // 1024 = 71680 bytes, over the limit of 65536, and is refused for its size before its content
  // matters.
  const Case cases[] = {
      {{200, "{\"version\":"},
       "update check failed: manifest: parse error at line 1, column 12: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {{200, R"({"version":"0.0.4","url":"https://x/p"})"}, "update check failed: manifest: no `signature`"},
      {{500, "oops"}, "update check failed: " + url + ": the server answered 500 Internal Server Error"},
      {{200, std::string(70 * 1024, ' ')}, "update check failed: " + url + ": larger than the limit of 65536 bytes"},
  };
  for (const auto& c : cases) {
    server.set(kManifestPath, c.route);
    // Both commands give the same text, since an install that can't complete its check reports the
    // check's failure.
    for (const char* command : {"updater_check", "updater_install"}) {
      auto [ok, value] = call(command);
      EXPECT_FALSE(ok);
      EXPECT_EQ(value, c.error) << command;
    }
  }
  expect_untouched();
}

// A redirect may move the check to another https address, never through
// plain HTTP: a hop to http is refused before anything is sent to it, even
// when the chain would end on https again.
TEST_F(UpdaterFixture, RedirectsStayOnHttps) {
  config->check_limit = std::chrono::seconds(20);  // many checks, some of 21 hops, on a loaded machine
  UpdateServer plain(false);
  const std::string moved = "/moved.json";
  // The message names the address first asked, not the hop that was refused.
  const std::string off_https = "update check failed: " + server.base() + kManifestPath + ": redirected off https";
  struct Case {
    const char* name;
    std::string first_hop;  // the manifest's Location
    std::string error;      // empty: the check succeeds
  };
  const Case cases[] = {
      {"relative, https", moved, ""},
      {"absolute, https", server.base() + moved, ""},
      {"straight to http", plain.base() + moved, off_https},
      {"https through http to https", plain.base() + "/hop", off_https},
  };
  // These routes would let the check succeed if a hop over http were followed, so a lapse shows up
  // as a wrong success and not as some other error.
  plain.set("/hop", {302, "", false, server.base() + moved});
  plain.set(moved, {204, ""});
  server.set(moved, {204, ""});
  for (const auto& c : cases) {
    for (unsigned status : {301u, 302u, 307u, 308u}) {
      server.set(kManifestPath, {status, "", false, c.first_hop});
      auto [ok, value] = call("updater_check");
      if (c.error.empty()) {
        EXPECT_TRUE(ok) << c.name << " " << status << ": " << value.dump();
      } else {
        EXPECT_FALSE(ok) << c.name << " " << status;
        EXPECT_EQ(value, c.error) << c.name << " " << status;
      }
    }
  }
  // The error alone does not prove that nothing was sent; the count on the plain server does.
  EXPECT_EQ(plain.hits("/hop") + plain.hits(moved), 0);
  // Two cases that succeed times four status codes makes 8 visits.
  EXPECT_EQ(server.hits(moved), 8);
  // A loop ends at a fixed number of hops.
  server.set(kManifestPath, {302, "", false, kManifestPath});
  // The manifest path now redirects to itself, so just the limit on hops can end this check.
  auto [ok, value] = call("updater_check");
  EXPECT_FALSE(ok);
  EXPECT_EQ(value, "update check failed: " + server.base() + kManifestPath + ": too many redirects");
  expect_untouched();
}

TEST_F(UpdaterFixture, AServerThatNeverAnswersHitsTheTimeLimit) {
  // The third field is stall: the request is taken and left unanswered.
  server.set(kManifestPath, {200, "", true});
  auto begin = std::chrono::steady_clock::now();
  auto [ok, value] = call("updater_check");
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_FALSE(ok);
  EXPECT_EQ(value, "update check failed: " + server.base() + kManifestPath + ": no complete answer within 1500 ms");
  // Leaves 2.5 seconds above the limit for a slow machine, and still shows that the limit ended
  // the wait.
  EXPECT_LT(took, std::chrono::seconds(4));

  // A stalled download fails the same way, and a second install meanwhile is
  // refused rather than run beside the first.
  offer("0.0.4", new_build, "0.0.4", new_build);
  server.set(kPackagePath, {200, "", true});
  // The loop below waits up to 300 * 10 ms until the package is asked for, which shows that the
  // first install is under way. Without it the second could come first.
  auto first = start("updater_install");
  for (int i = 0; i < 300 && server.hits(kPackagePath) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Has to arrive before the first download hits its 1500 ms limit, or there would be no running
  // install to collide with.
  auto [second_ok, second] = call("updater_install");
  EXPECT_EQ(second, "install failed: another install is already running");
  ASSERT_TRUE(first->wait(std::chrono::seconds(5)));
  // The first install still ends with its own time limit, so the refused one did not disturb it.
  EXPECT_EQ(first->value(),
            "install failed: " + server.base() + kPackagePath + ": no complete answer within 1500 ms");
  expect_untouched();
}

TEST_F(UpdaterFixture, OversizedPackageAndUntrustedServerAreRefused) {
  // new_build is 31 bytes, so 16 is too small for it. The manifest is longer than that too and
  // still gets through, because this limit applies to the package alone.
  config->max_package_bytes = 16;
  offer("0.0.4", new_build, "0.0.4", new_build);
  auto [ok, value] = call("updater_install");
  EXPECT_EQ(value, "install failed: " + server.base() + kPackagePath + ": larger than the limit of 16 bytes");
  expect_untouched();

  // The test certificate is trusted only when named: the system's store
  // refuses it.
  config->trusted_certificates.clear();
  // The install above has already asked for the manifest, so the count is compared with this value
  // and not with 0.
  int asked = server.hits(kManifestPath);
  auto [check_ok, check] = call("updater_check");
  EXPECT_FALSE(check_ok);
  // Compares just the start of the message, up to the address, and leaves the wording of the cause
  // open.
  EXPECT_EQ(check.get<std::string>().rfind("update check failed: " + server.base() + kManifestPath + ": ", 0), 0u)
      << check.dump();
  EXPECT_EQ(server.hits(kManifestPath), asked);  // refused during the handshake
}

TEST_F(UpdaterFixture, AKeyThatDoesNotLoadFailsAsInit) {
  // The space and the exclamation mark are not in the Base64 alphabet. The key is loaded before
  // any request goes out, so both commands give the same init error and the server sees no visit.
  config->public_key = "not base64!";
  for (const char* command : {"updater_check", "updater_install"}) {
    auto [ok, value] = call(command);
    EXPECT_EQ(value, "updater init: public key: invalid base64") << command;
  }
  EXPECT_EQ(server.hits(kManifestPath), 0);
}

}  // namespace
}  // namespace holvik::shell
