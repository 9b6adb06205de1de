// The helper switch of the real executable: exit statuses and texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/process.hpp"

namespace holvik {
namespace {

TEST(HelperSwitch, ExitStatusesAndTexts) {
  auto spec = std::filesystem::temp_directory_path() / "holvik-helper-switch-spec.json";
  std::ofstream(spec) << "{}";
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string err;
  } rows[] = {
      {{"--holvik-filtered-launch"}, 2, "holvik filtered network helper: missing spec path\n"},
      {{"--holvik-filtered-launch", "/nonexistent/spec.json", "ignored"},
       1,
       "holvik filtered network helper: open filtered launch spec /nonexistent/spec.json: No such "
       "file or directory\n"},
      // A record it cannot read stays where it is.
      {{"--holvik-filtered-launch", spec.string()},
       1,
       "holvik filtered network helper: parse filtered launch spec " + spec.string() + ": missing field `version`"},
  };
  for (const auto& row : rows) {
    std::vector<std::string> argv = {HOLVIK_TEST_BINARY};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    // No display: if the desktop application started by mistake it would fail differently.
    auto r = testing::run_process(argv, {"-DISPLAY", "-WAYLAND_DISPLAY"}, 10000);
    EXPECT_EQ(r.status, row.status) << row.args[0];
    EXPECT_EQ(r.err.rfind(row.err, 0), 0u) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n"));
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(std::filesystem::exists(spec));
  std::filesystem::remove(spec);
}

}  // namespace
}  // namespace holvik
