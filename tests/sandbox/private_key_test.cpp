// The name of a sandbox's own folders.
#include "sandbox/private_key.hpp"

#include <gtest/gtest.h>

namespace holvik::sandbox {
namespace {

TEST(PrivateKey, AnEnvironmentByItsIdEachWorkspaceByItsPath) {
  auto env = util::parse_uuid("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d").value();
  EXPECT_EQ(private_key(env, "/home/u/a"), "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  EXPECT_EQ(private_key(env, "/home/u/b"), private_key(env, "/home/u/a"));

  const std::string a = private_key(std::nullopt, "/home/u/work/app");
  EXPECT_EQ(a, private_key(std::nullopt, "/home/u/work/app"));  // stable
  EXPECT_TRUE(a.starts_with("workspace-app-")) << a;
  EXPECT_EQ(a.size(), std::string("workspace-app-").size() + 32);
  // The same last name elsewhere, and names that would read the same once
  // made safe, are still apart.
  for (const char* other : {"/home/u/play/app", "/home/u/work/app/", "/home/u/work/ap?", "/home/u/work/ap_"})
    EXPECT_NE(private_key(std::nullopt, other), a) << other;
  // Nothing of the name can climb out of the folder it names.
  for (const char* odd : {"/home/u/..", "/", "/home/u/a b/\xff\n.."}) {
    std::string k = private_key(std::nullopt, odd);
    EXPECT_EQ(k.find('/'), std::string::npos) << k;
    EXPECT_EQ(k.find(".."), std::string::npos) << k;
    EXPECT_EQ(k.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_"), std::string::npos) << k;
  }
}

}  // namespace
}  // namespace holvik::sandbox
