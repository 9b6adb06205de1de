// A real self-update: a built program of one version asks the local update
// server, installs the next version over its own file and restarts into it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "signing_key.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "update_server.hpp"

namespace holvik::testing {
namespace {

TEST(SelfUpdate, ABuiltProgramReplacesItselfAndRestartsIntoTheNewVersion) {
  UpdateServer server;
  SigningKey key;
  TempDir dir;
  const std::string v1 = read_all(HOLVIK_SELF_UPDATE_V1), v2 = read_all(HOLVIK_SELF_UPDATE_V2);
  ASSERT_FALSE(v1.empty());
  ASSERT_NE(v1, v2);
  auto app = dir / "app";
  write_all(app, v1);
  ::chmod(app.c_str(), 0755);

  std::string sig = key.sign(v2, "timestamp:1 version:0.0.4 target:linux-test");
  server.set("/updates/linux-test/0.0.3-alpha.json",
             {200, R"({"version":"0.0.4","url":")" + server.base() + R"(/pkg/app","signature":")" +
                       SigningKey::base64(sig) + "\"}"});
  server.set("/pkg/app", {200, v2});
  server.set("/updates/linux-test/0.0.4.json", {204, ""});

  auto r = run_process({app.string(), server.base() + "/updates/{{target}}/{{current_version}}.json",
                        server.certificate().string(), key.config_text()},
                       {}, 30000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "running 0.0.3-alpha\ninstalled 0.0.4\nrunning 0.0.4\nup to date\n") << r.err;
  EXPECT_TRUE(read_all(app) == v2);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"app"});
}

}  // namespace
}  // namespace holvik::testing
