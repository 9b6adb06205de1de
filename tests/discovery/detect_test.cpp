// Tool discovery on a fixture host: desktop entries, executables on search
// paths and PATH, packaging, the version probe and the records' JSON.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "discovery/detect.hpp"
#include "discovery/host_fixture.hpp"
#include "discovery/linux.hpp"
#include "discovery/version.hpp"
#include "sandbox/minimal.hpp"

namespace holvik::discovery {
namespace {

namespace fs = std::filesystem;
using testing::FixtureHost;

profile::Profile tool_profile(std::vector<std::string> names, std::vector<std::string> search_paths = {},
                              std::string pattern = "(?<version>[0-9][0-9.]*)") {
  profile::Profile p;
  p.id = "tool";
  p.name = "Tool";
  p.discovery.binary_names = std::move(names);
  p.discovery.search_paths = std::move(search_paths);
  p.discovery.version_check = {{"{binary}", "--version"}, std::move(pattern)};
  p.launch.cli_tool = true;
  return p;
}

std::string script(const std::string& body) { return "#!/bin/sh\n" + body + "\n"; }

TEST(ParseExec, Table) {
  FixtureHost fx;
  fx.file("/usr/bin/tool", script("true"), 0755);
  fx.file("/opt/app/bin/app", "", 0644);
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> program;
  } cases[] = {
      {"env, assignment, absolute program, field code",
       "[Desktop Entry]\nName=App\nExec=env FOO=1 BAR=x=y /opt/app/bin/app %U\n", "/opt/app/bin/app"},
      {"missing absolute program", "[Desktop Entry]\nExec=/opt/app/bin/gone %F\n", std::nullopt},
      {"name looked up on PATH", "[Desktop Entry]\nExec=tool --new-window %f\n", "/usr/bin/tool"},
      {"other section ignored", "[Desktop Action new]\nExec=/opt/app/bin/app\n", std::nullopt},
      {"section left again", "[Desktop Entry]\nName=x\n[Desktop Action a]\nExec=tool\n", std::nullopt},
      {"only the first Exec line", "[Desktop Entry]\nExec=missing-tool\nExec=tool\n", std::nullopt},
      {"comments, CRLF and indentation", "# hi\r\n  [Desktop Entry]  \r\n\r\n   Exec=tool\r\n", "/usr/bin/tool"},
      {"field codes only", "[Desktop Entry]\nExec=%U %f\n", std::nullopt},
      {"a doubled percent sign is a program", "[Desktop Entry]\nExec=%% tool\n", std::nullopt},
      {"Unicode white space separates", "[Desktop Entry]\nExec=env\u2003tool\n", "/usr/bin/tool"},
      {"relative program is not looked up", "[Desktop Entry]\nExec=bin/tool\n", std::nullopt},
      {"invalid UTF-8", "[Desktop Entry]\nExec=tool \xff\n", std::nullopt},
      {"no section", "Exec=tool\n", std::nullopt},
  };
  for (const Case& c : cases) {
    fx.file("/e/x.desktop", c.content);
    auto got = linux::parse_exec(fx.host, "/e/x.desktop");
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.program) << c.name;
  }
}

TEST(ParseExec, OnlyRegularFilesUnderTheCapAreRead) {
  FixtureHost fx;
  fx.file("/usr/bin/tool", script("true"), 0755);
  fx.dir("/e");
  ASSERT_EQ(::mkfifo(fx.real("/e/fifo.desktop").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", fx.real("/e/zero.desktop"));
  fx.file("/e/big.desktop", "[Desktop Entry]\nExec=tool\n" + std::string(linux::kMaxEntryBytes, '#'));
  auto start = std::chrono::steady_clock::now();
  for (const char* p : {"/e/fifo.desktop", "/e/zero.desktop", "/e/big.desktop", "/e/missing.desktop", "/e"})
    EXPECT_FALSE(linux::parse_exec(fx.host, p)) << p;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(Packaging, Table) {
  struct Case {
    const char* binary;
    std::optional<fs::path> entry;
    Packaging expected;
  } cases[] = {
      {"/snap/bin/code", std::nullopt, Packaging::Snap},
      {"/var/lib/flatpak/exports/bin/com.x", std::nullopt, Packaging::Flatpak},
      {"/home/u/.local/share/flatpak/exports/bin/x", std::nullopt, Packaging::Flatpak},
      {"/usr/bin/code", fs::path("/var/lib/snapd/desktop/applications/code_code.desktop"), Packaging::Snap},
      {"/usr/bin/code", fs::path("/home/u/.local/share/flatpak/exports/share/applications/x.desktop"),
       Packaging::Flatpak},
      {"/usr/bin/code", fs::path("/usr/share/applications/code.desktop"), Packaging::Native},
      {"/usr/bin/code", std::nullopt, Packaging::Native},
      {"/usr/snap/bin/x", std::nullopt, Packaging::Native},
      {"/snap/bin/x", fs::path("/var/lib/flatpak/x.desktop"), Packaging::Snap},
  };
  for (const Case& c : cases) EXPECT_EQ(packaging_of(c.binary, c.entry), c.expected) << c.binary;
}

TEST(DetectTool, NamesComeBeforePlaces) {
  FixtureHost fx;
  // A file of the right name without an execute bit is passed over.
  fx.file("/home/u/.local/bin/tool", script("echo 9.9"), 0644);
  fx.file("/usr/bin/tool", script("echo tool 1.2.3"), 0755);
  auto found = detect_tool(fx.host, tool_profile({"tool"}, {"~/.local/bin"}));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->binary_path, "/usr/bin/tool");
  EXPECT_EQ(found->version, "1.2.3");
  EXPECT_EQ(found->detection_source, DetectionSource::CliBinary);

  // The second name sits in the first search path, the first only on PATH:
  // the first name wins.
  fx.file("/opt/t/second", script("echo 2.0"), 0755);
  auto by_name = detect_tool(fx.host, tool_profile({"tool", "second"}, {"/opt/t"}));
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->binary_path, "/usr/bin/tool");
  auto second = detect_tool(fx.host, tool_profile({"absent", "second"}, {"/opt/t"}));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->binary_path, "/opt/t/second");

  // A search path that names the home directory while HOME is unset is not
  // read relative to the working directory.
  auto homeless = Host::with(fx.host.root, nullptr, nullptr, nullptr, "/nowhere");
  EXPECT_FALSE(detect_tool(homeless, tool_profile({"tool"}, {"~/.local/bin", "relative/bin"})));
  EXPECT_FALSE(detect_tool(fx.host, tool_profile({"nothing"})));

  // Relative PATH entries and names with a slash are passed over: the working
  // directory decides nothing.
  auto cwd = fs::current_path();
  fs::current_path(fx.real("/usr/bin"));
  auto relative = Host::with(fx.host.root, "/home/u", nullptr, nullptr, ".:bin:");
  EXPECT_FALSE(detect_tool(relative, tool_profile({"tool", "./tool"})));
  EXPECT_TRUE(detect_tool(fx.host, tool_profile({"./tool", "tool"})));
  fs::current_path(cwd);
}

TEST(DetectTool, DesktopEntries) {
  FixtureHost fx;
  fx.file("/opt/ed/ed-bin", script("echo 3.1"), 0755);
  fx.file("/usr/share/applications/ed.desktop", "[Desktop Entry]\nExec=env A=1 /opt/ed/ed-bin %U\n");
  fx.file("/var/lib/snapd/desktop/applications/other.desktop", "[Desktop Entry]\nExec=/opt/ed/ed-bin\n");

  // No executable by name: the named entry's program, found by name of file.
  auto p = tool_profile({"not-on-path"});
  p.discovery.desktop_file = "ed.desktop";
  auto found = detect_tool(fx.host, p);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->binary_path, "/opt/ed/ed-bin");
  EXPECT_EQ(found->desktop_file_path, fs::path("/usr/share/applications/ed.desktop"));
  EXPECT_EQ(found->detection_source, DetectionSource::DesktopEntryExec);
  EXPECT_EQ(found->version, "3.1");

  // Without desktop_file, an entry whose program has one of the names.
  auto by_program = detect_tool(fx.host, tool_profile({"ed-bin"}));
  ASSERT_TRUE(by_program);
  EXPECT_EQ(by_program->detection_source, DetectionSource::DesktopEntryExec);
  EXPECT_TRUE(by_program->desktop_file_path);

  // Found by name: the entry is only recorded, and its place decides the
  // packaging.
  auto q = tool_profile({"ed-bin"}, {"/opt/ed"});
  q.discovery.desktop_file = "other.desktop";
  auto both = detect_tool(fx.host, q);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->detection_source, DetectionSource::CliBinary);
  EXPECT_EQ(both->desktop_file_path, fs::path("/var/lib/snapd/desktop/applications/other.desktop"));
  EXPECT_EQ(both->packaging, Packaging::Snap);
}

TEST(VersionProbe, PatternsAndStreams) {
  FixtureHost fx;
  struct Case {
    const char* name;
    std::string body;
    std::string pattern;
    std::optional<std::string> version;
  } cases[] = {
      {"first line", "echo 1.85.1; echo more", "^[0-9]+\\.[0-9]+", "1.85"},
      {"anchored at the start of the whole text", "echo code 1.85.1", "^[0-9]+\\.[0-9]+", std::nullopt},
      {"error output only, dot-star", "echo oops >&2", ".*", ""},
      {"error output is searched", "echo tool 4.5 >&2", "[0-9]+\\.[0-9]+", "4.5"},
      {"named group", "echo 'tool v7.0.1 (build)'", "v(?<version>[0-9.]+)", "7.0.1"},
      {"whole match without the group", "echo '  claude 2.1  '", "claude.*", "claude 2.1"},
      {"no match", "echo nothing", "[0-9]+", std::nullopt},
      {"pattern does not compile", "echo 1", "(", std::nullopt},
      {"input is empty", "read x; echo \"got:$x\"", "got:.*", "got:"},
  };
  for (const Case& c : cases) {
    fx.file("/bin/t", script(c.body), 0755);
    EXPECT_EQ(probe_version(fx.real("/bin/t"), {{"{binary}", "--version"}, c.pattern}), c.version) << c.name;
  }
  EXPECT_FALSE(probe_version(fx.real("/bin/t"), {{}, ".*"}));
  EXPECT_FALSE(probe_version(fx.real("/bin/missing"), {{"{binary}"}, ".*"}));
}

// A planted executable (a sandboxed tool wrote ~/.local/bin/claude) that
// tries what such a binary would on the host: leave a marker next to the
// user's files, read a key and print the application's environment. It
// still answers its version, from inside the minimal sandbox only.
TEST(VersionProbe, APlantedExecutableRunsOnlyInsideTheMinimalSandbox) {
  if (!sandbox::find_bwrap()) GTEST_SKIP() << "bubblewrap is not installed";
  FixtureHost fx;
  const std::string marker = fx.real("/home/u/ran-on-host").string();
  const std::string key = fx.real("/home/u/.ssh/id_ed25519").string();
  fx.file("/home/u/.ssh/id_ed25519", "PRIVATE KEY", 0644);
  fx.file("/home/u/.local/bin/claude",
          script("touch '" + marker + "'; cat '" + key + "' 2>/dev/null; env; echo 'claude 9.9.9'"), 0755);
  ::setenv("ANTHROPIC_API_KEY", "sk-ant-CANARY", 1);
  auto version = probe_version(fx.real("/home/u/.local/bin/claude"), {{"{binary}", "--version"}, "claude (?P<version>[0-9.]+)"});
  auto everything = probe_version(fx.real("/home/u/.local/bin/claude"), {{"{binary}"}, "(?s).*"});
  ::unsetenv("ANTHROPIC_API_KEY");
  EXPECT_EQ(version, "9.9.9");
  EXPECT_FALSE(fs::exists(marker));
  ASSERT_TRUE(everything);
  EXPECT_EQ(everything->find("PRIVATE KEY"), std::string::npos) << *everything;
  EXPECT_EQ(everything->find("CANARY"), std::string::npos) << *everything;
}

TEST(VersionProbe, HangsFloodsAndDescriptorsAreBounded) {
  FixtureHost fx;
  using namespace std::chrono;
  // A tool that never ends costs the limit, with its whole process group
  // (a second: on a busy machine the script may not have printed sooner).
  fx.file("/bin/hang", script("echo 1.0; sleep 1000 & sleep 1000"), 0755);
  auto start = steady_clock::now();
  EXPECT_EQ(probe_version(fx.real("/bin/hang"), {{"{binary}"}, "[0-9.]+"}, milliseconds(1000)), "1.0");
  EXPECT_LT(steady_clock::now() - start, seconds(3));

  // Endless output stops at the cap.
  fx.file("/bin/flood", script("yes 5.5"), 0755);
  start = steady_clock::now();
  EXPECT_EQ(probe_version(fx.real("/bin/flood"), {{"{binary}"}, "[0-9.]+"}), "5.5");
  EXPECT_LT(steady_clock::now() - start, seconds(3));

  // None of our descriptors reach the tool.
  fx.file("/bin/fds", script("echo fds:$(ls /proc/self/fd | wc -l)"), 0755);
  EXPECT_EQ(probe_version(fx.real("/bin/fds"), {{"{binary}"}, "fds:(?<version>[0-9]+)"}), "4");
}

TEST(DetectTool, ASleepingToolReturnsWithinTheLimit) {
  FixtureHost fx;
  fx.file("/usr/bin/sleeper", script("exec sleep 1000"), 0755);
  auto start = std::chrono::steady_clock::now();
  auto found = detect_tool(fx.host, tool_profile({"sleeper"}));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->version);
  EXPECT_GE(took, kVersionProbeLimit - std::chrono::milliseconds(100));
  EXPECT_LT(took, kVersionProbeLimit + std::chrono::seconds(2));
}

TEST(DetectedToolJson, KeysOrderAndOmissions) {
  DetectedTool t;
  t.profile_id = "vs-code";
  t.profile_name = "VS Code";
  t.binary_path = "/snap/bin/code";
  t.cli_tool = false;
  t.ui = profile::ToolUi::Gui;
  t.packaging = Packaging::Snap;
  auto bare = detected_tool_json(t);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->dump(),
            R"J({"profile_id":"vs-code","profile_name":"VS Code","binary_path":"/snap/bin/code",)J"
            R"J("detection_source":"cli_binary","cli_tool":false,"ui":"gui","packaging":"snap"})J");
  t.desktop_file_path = "/usr/share/applications/code.desktop";
  t.version = "";
  t.detection_source = DetectionSource::DesktopEntryExec;
  auto full = detected_tool_json(t);
  std::vector<std::string> keys;
  for (auto it = full->begin(); it != full->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"profile_id", "profile_name", "binary_path", "desktop_file_path",
                                            "version", "detection_source", "cli_tool", "ui", "packaging"}));
  EXPECT_EQ((*full)["version"], "");
  EXPECT_EQ((*full)["detection_source"], "desktop_entry_exec");

  t.desktop_file_path = "/usr/share/applications/\xff.desktop";
  auto refused = detected_tools_json({t});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "path contains invalid UTF-8 characters");
}

TEST(DetectTool, UiFollowsTheProfile) {
  FixtureHost fx;
  fx.file("/usr/bin/tool", script("echo 1"), 0755);
  auto p = tool_profile({"tool"});
  p.launch.cli_tool = false;
  EXPECT_EQ(detect_tool(fx.host, p)->ui, profile::ToolUi::Gui);
  p.launch.ui = profile::ToolUi::Web;
  EXPECT_EQ(detect_tool(fx.host, p)->ui, profile::ToolUi::Web);
}

}  // namespace
}  // namespace holvik::discovery
