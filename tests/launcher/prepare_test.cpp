// Launch preparation: argument templates, the redacted preview, snap
// detection and hints, generated secrets.
#include "launcher/prepare.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace holvik {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

TEST(LaunchPrepare, ExpandArgs) {
  Strings tmpl{"{user_args}", "--x={user_args}", "--dir={workspace}", "plain", "--p={proxy_url}", "{project_id}"};
  EXPECT_EQ(launcher::expand_args(tmpl, "/w/{home}", "/h", "pid", "http://p"),
            (Strings{"--dir=/w//h", "plain", "--p=http://p", "pid"}));
}

TEST(LaunchPrepare, PreviewRedactsSecretsAndProxies) {
  struct Row {
    Strings argv;
    Strings expected;
  } rows[] = {
      {{"--proxy-server=http://holvik:tok@127.0.0.1:1", "--user-data-dir=/x"},
       {"--proxy-server=<redacted>", "--user-data-dir=/x"}},
      {{"--header=a=b", "--other=--header=x", "--proxy-pac-url=u"},
       {"--header=<redacted>", "--other=--header=x", "--proxy-pac-url=<redacted>"}},
      {{"--setenv", "HTTPS_PROXY", "http://holvik:tok@h:1", "--setenv", "LANG", "C.UTF-8"},
       {"--setenv", "HTTPS_PROXY", "<redacted>", "--setenv", "LANG", "C.UTF-8"}},
      {{"--setenv", "API_KEY", "s3", "--setenv", "HTTP_PROXY", "u"},
       {"--setenv", "API_KEY", "<redacted>", "--setenv", "HTTP_PROXY", "<redacted>"}},
      // The name and the value after --setenv are never looked at for "=".
      {{"--setenv", "--header=x", "--proxy-server=y"}, {"--setenv", "--header=x", "--proxy-server=y"}},
      {{"bwrap", "--setenv", "API_KEY"}, {"bwrap", "--setenv", "API_KEY"}},
      {{"--setenv"}, {"--setenv"}},
      {{"\xff"}, {"\uFFFD"}},
  };
  for (const auto& r : rows) EXPECT_EQ(launcher::argv_preview(r.argv, {"API_KEY"}), r.expected);
}

TEST(LaunchPrepare, SnapDetection) {
  testing::TempDir dir;
  fs::create_symlink("/snap/firefox/current/usr/lib/firefox/firefox", dir / "firefox");
  fs::create_symlink("../../snap/bin/code", dir / "rel");  // relative, outside /snap once joined
  fs::create_symlink("/usr/lib/code/code", dir / "code");
  testing::write_all(dir / "plain", "x");
  struct Row {
    fs::path path;
    bool snap;
  } rows[] = {
      {"/snap/bin/code", true},        {"/snap/bin", true},           {"/snap/core/1/x", true},
      {"/snap/core22/x", false},       {"/usr/bin/snap", true},       {"/snap/bin/snap", true},
      {dir / "firefox", true},         {dir / "code", false},         {dir / "plain", false},
      {dir / "rel", false},            {"/usr/bin/code-missing", false},
  };
  for (const auto& r : rows) EXPECT_EQ(launcher::is_snap_provided(r.path), r.snap) << r.path;
}

TEST(LaunchPrepare, SnapHints) {
  EXPECT_EQ(launcher::snap_alternative_hint("terminal"),
            "Install this tool via its native .deb / .rpm / AppImage / upstream tarball instead of snap. "
            "snap-confine and flatpak-bwrap can't nest inside holvik's sandbox — see SNAP-INVESTIGATION.md in the "
            "holvik repo.");
  EXPECT_EQ(launcher::snap_alternative_hint("vs-code"), launcher::snap_alternative_hint("vscode"));
  struct Row {
    const char* id;
    size_t lines;
    const char* first;
  } rows[] = {{"vs-code", 5, "Install from the Microsoft apt repo instead:"},
              {"cursor", 1, "Install Cursor's .deb from "},
              {"browser", 4, "Install a non-snap browser:"},
              {"firefox", 3, "Install the Mozilla .deb instead:"}};
  for (const auto& r : rows) {
    std::string h = launcher::snap_alternative_hint(r.id);
    EXPECT_EQ(static_cast<size_t>(std::count(h.begin(), h.end(), '\n')) + 1, r.lines) << r.id;
    EXPECT_EQ(h.rfind(r.first, 0), 0u) << r.id;
  }
}

TEST(LaunchPrepare, SyntheticSecrets) {
  auto a = launcher::generate_synthetic_secrets("jupyter-lab");
  auto b = launcher::generate_synthetic_secrets("jupyter-lab");
  ASSERT_EQ(a.size(), 1u);
  const std::string& token = a.at("JUPYTER_TOKEN");
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token[12], '4');
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(token, b.at("JUPYTER_TOKEN"));
  EXPECT_TRUE(launcher::generate_synthetic_secrets("browser").empty());
}

}  // namespace
}  // namespace holvik
