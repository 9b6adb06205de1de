// open_url against a recording xdg-open stand-in on PATH.
#include <gtest/gtest.h>

#include <thread>

#include "support/command_calls.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace holvik::commands {
namespace {

namespace fs = std::filesystem;

// Records its arguments (NUL-separated) and whether its output goes to a
// character device (the null device), then marks itself done. Shell
// built-ins only: PATH holds nothing but its own directory.
constexpr const char* kXdgOpen = R"(#!/bin/sh
d=${0%/*}
printf '%s\0' "$@" > "$d/argv"
if [ -c /proc/self/fd/1 ] && [ -c /proc/self/fd/2 ]; then echo null > "$d/output"; else echo other > "$d/output"; fi
echo "noise on stdout"
echo "noise on stderr" >&2
: > "$d/done"
)";

// Cuts the recorded text at each NUL. The script ends an argument with NUL, so "a\0b\0" gives
// {"a", "b"} and the final NUL adds no empty entry.
std::vector<std::string> split_nul(const std::string& all) {
  std::vector<std::string> out;
  for (size_t i = 0; i < all.size();) {
    size_t j = all.find('\0', i);
    out.push_back(all.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

TEST(OpenUrl, PassesHttpAddressesAsOneArgumentAndRefusesTheRest) {
  auto host = std::make_shared<testing::RecordingHost>();
  shell::AppHandle app(host);
  const std::string accepted[] = {
      "http://",
      "https://example.com/a b c",
      "https://example.com/?q=$(touch /tmp/holvik-pwned);`id`|&;<>*'\"\\",
      "http://example.com/line\nsecond line",
      "https://-n",
  };
  // A fresh directory per address keeps a `done` or `argv` left by the previous round from
  // satisfying this one.
  for (const auto& url : accepted) {
    testing::TempDir dir;
    testing::write_all(dir / "xdg-open", kXdgOpen);
    // The script has to be executable to be started from PATH.
    fs::permissions(dir / "xdg-open", fs::perms::owner_all);
    testing::ScopedEnv path("PATH", dir.path().string());
    EXPECT_EQ(testing::command_ok(app, "open_url", {{"url", url}}), nullptr) << url;
    // Polls for up to 500 × 10 ms, about five seconds. The script creates `done` last, so `argv`
    // and `output` are complete once it exists.
    for (int i = 0; i < 500 && !fs::exists(dir / "done"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(dir / "done")) << url;
    // Comparing the whole vector proves that blanks, quotes and the newline did not split the
    // address.
    EXPECT_EQ(split_nul(testing::read_all(dir / "argv")), std::vector<std::string>{url});
    EXPECT_EQ(testing::read_all(dir / "output"), "null\n");
  }
  // Had a shell expanded the `$(touch ...)` in the third address, this file would exist.
  EXPECT_FALSE(fs::exists("/tmp/holvik-pwned"));

  testing::TempDir dir;
  testing::write_all(dir / "xdg-open", kXdgOpen);
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  testing::ScopedEnv path("PATH", dir.path().string());
  // The scheme must match in lower case, from the first character and with both slashes.
  for (const char* url : {"HTTP://example.com", "Https://example.com", " https://example.com", "ftp://example.com",
                          "file:///etc/passwd", "mailto:a@example.com", "javascript:alert(1)", "", "http:/x",
                          "https:"}) {
    EXPECT_EQ(testing::command_err(app, "open_url", {{"url", url}}), "only http(s) URLs are allowed") << url;
  }
  // A script started by mistake gets time to write `argv` before its absence is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(dir / "argv"));
}

// PATH names an empty directory, so the lookup ends in ENOENT, whose text follows the prefix.
TEST(OpenUrl, WithoutXdgOpenFailsWithTheSystemError) {
  testing::TempDir empty;
  testing::ScopedEnv path("PATH", empty.path().string());
  auto host = std::make_shared<testing::RecordingHost>();
  shell::AppHandle app(host);
  EXPECT_EQ(testing::command_err(app, "open_url", {{"url", "https://example.com"}}),
            "xdg-open failed: No such file or directory");
}

}  // namespace
}  // namespace holvik::commands
