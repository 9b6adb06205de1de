// Credential discovery on a fixture home: merging the profiles' specs, the
// shell start-up file and configuration file scans, value extraction.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "discovery/credentials.hpp"
#include "discovery/host_fixture.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

namespace holvik::discovery {
namespace {

namespace fs = std::filesystem;
using testing::FixtureHost;

profile::Profile with_credentials(std::vector<profile::CredentialSpec> creds) {
  profile::Profile p;
  p.id = "p";
  p.credentials = std::move(creds);
  return p;
}

profile::CredentialSpec rc_spec(std::string name) { return {std::move(name), {}, true, std::nullopt}; }

TEST(CredentialSpecs, BuiltinsMergeIntoTwoCredentials) {
  testing::TempDir config;
  auto specs = collect_unique_specs(profile::load_all(config.path()));
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[0], (CredSpec{"ANTHROPIC_API_KEY",
                                {"{home}/.config/claude/auth.json", "{home}/.continue/config.json"},
                                true,
                                "ANTHROPIC_API_KEY"}));
  EXPECT_EQ(specs[1], (CredSpec{"OPENAI_API_KEY",
                                {"{home}/.config/openai/auth.json", "{home}/.continue/config.json"},
                                true,
                                "OPENAI_API_KEY"}));
}

TEST(CredentialSpecs, MergeRules) {
  auto specs = collect_unique_specs({
      with_credentials({{"K", {"/a", "/b"}, false, std::nullopt}, {"L", {}, false, "l"}}),
      with_credentials({{"K", {"/b", "/c", "/a"}, true, "first"}, {"k", {}, false, std::nullopt}}),
      with_credentials({{"K", {}, false, "second"}}),
  });
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0], (CredSpec{"K", {"/a", "/b", "/c"}, true, "first"}));
  EXPECT_EQ(specs[1].name, "L");
  EXPECT_EQ(specs[2].name, "k");
}

TEST(ShellRcScan, Table) {
  struct Case {
    const char* name;
    const char* file;
    std::string content;
    bool found;
  } cases[] = {
      {"export", "/home/u/.bashrc", "# keys\nexport API_KEY=abc\n", true},
      {"plain, indented", "/home/u/.zshrc", "  API_KEY=abc", true},
      {"behind a comment sign", "/home/u/.bashrc", "# export API_KEY=abc\n", false},
      {"white space around =", "/home/u/.bashrc", "API_KEY = abc\n", false},
      {"longer name", "/home/u/.profile", "API_KEY_2=abc\n", false},
      {"fish -gx", "/home/u/.config/fish/config.fish", "set -gx API_KEY abc\n", true},
      {"fish long flags", "/home/u/.config/fish/config.fish", "set --global --export API_KEY abc\n", true},
      {"fish longer name", "/home/u/.config/fish/config.fish", "set -gx API_KEY_2 abc\n", false},
      {"fish name at line end", "/home/u/.config/fish/config.fish", "set -gx API_KEY\n", true},
      {"fish name at file end", "/home/u/.config/fish/config.fish", "set -gx API_KEY", true},
      {"fish syntax in a POSIX file", "/home/u/.bashrc", "set -gx API_KEY abc\n", false},
      {"POSIX syntax in the fish file", "/home/u/.config/fish/config.fish", "export API_KEY=abc\n", false},
      {"invalid UTF-8 is skipped", "/home/u/.bashrc", "export API_KEY=abc \xff\n", false},
  };
  for (const Case& c : cases) {
    FixtureHost fx;
    fx.file(c.file, c.content);
    auto found = scan_shell_rc_files(fx.host, "API_KEY");
    EXPECT_EQ(found.size(), c.found ? 1u : 0u) << c.name;
    if (c.found && !found.empty()) {
      bool fish = std::string_view(c.file).ends_with(".fish");
      EXPECT_EQ(found[0].kind, fish ? LocationKind::FishConfig : LocationKind::ShellRc) << c.name;
      EXPECT_EQ(found[0].path, "~" + std::string(c.file).substr(7)) << c.name;
    }
  }
  // What the extraction reads a value from, the scan reports, also for a
  // name that ends in a non-word character.
  FixtureHost fx;
  fx.file("/home/u/.config/fish/config.fish", "set -gx A. v\n");
  EXPECT_EQ(scan_shell_rc_files(fx.host, "A.").size(), 1u);
  EXPECT_EQ(extract_credential_values(fx.host, "A.", {with_credentials({rc_spec("A.")})}).size(), 1u);
}

TEST(Extraction, Table) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> value;
    const char* key = "API_KEY";
  } cases[] = {
      {"double quotes", "export API_KEY=\"sk-1\"\n", "sk-1"},
      {"single quotes", "API_KEY='sk-1'", "sk-1"},
      {"comment after the quote keeps both", "API_KEY=\"sk-1\" # work\n", "\"sk-1\" # work"},
      {"white space trimmed", "API_KEY=   sk-1  \t\n", "sk-1"},
      {"CRLF line", "API_KEY=sk-1\r\n", "sk-1"},
      {"first assignment counts", "API_KEY=one\nAPI_KEY=two\n", "one"},
      {"empty quotes", "API_KEY=\"\"\n", ""},
      {"lone quote", "API_KEY=\"\n", "\""},
      {"mixed quotes", "API_KEY='sk-1\"\n", "'sk-1\""},
      {"empty value", "API_KEY=\nnext=1\n", std::nullopt},
      {"blank value", "API_KEY=  \t\nnext=1\n", std::nullopt},
      {"regex characters match only themselves", "AxB+=1\nA.B+=2\n", "2", "A.B+"},
  };
  for (const Case& c : cases) {
    FixtureHost fx;
    fx.file("/home/u/.bashrc", c.content);
    auto got = extract_credential_values(fx.host, c.key, {with_credentials({rc_spec(c.key)})});
    std::optional<std::string> value;
    if (!got.empty()) value = got[0].second;
    EXPECT_EQ(value, c.value) << c.name;
  }
}

TEST(Extraction, FishValueStaysOnItsLine) {
  struct Case {
    std::string content;
    std::optional<std::string> value;
  } cases[] = {
      {"set -gx API_KEY 'sk-fish'\n", "sk-fish"},
      {"set -Ux API_KEY sk-fish # note\n", "sk-fish # note"},
      {"set -gx API_KEY\nset -gx OTHER not-this\n", std::nullopt},
      {"set -gx API_KEY   \n\nsecret-next-line\n", std::nullopt},
      {"set\n-gx API_KEY value\n", std::nullopt},
  };
  for (const Case& c : cases) {
    FixtureHost fx;
    fx.file("/home/u/.config/fish/config.fish", c.content);
    auto got = extract_credential_values(fx.host, "API_KEY", {with_credentials({rc_spec("API_KEY")})});
    std::optional<std::string> value;
    if (!got.empty()) {
      value = got[0].second;
      EXPECT_EQ(got[0].first, (CredentialLocation{LocationKind::FishConfig, "~/.config/fish/config.fish"}));
    }
    EXPECT_EQ(value, c.value) << c.content;
  }
}

TEST(Extraction, FilesInTableOrderAndOnlyWhenAsked) {
  FixtureHost fx;
  fx.file("/home/u/.profile", "export API_KEY=from-profile\n");
  fx.file("/home/u/.bashrc", "export API_KEY=from-bashrc\n");
  fx.file("/home/u/.zshrc", "export API_KEY=bad \xff\n");
  fx.file("/home/u/.config/fish/config.fish", "set -x API_KEY from-fish\n");
  auto got = extract_credential_values(fx.host, "API_KEY", {with_credentials({rc_spec("API_KEY")})});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::make_pair(CredentialLocation{LocationKind::ShellRc, "~/.bashrc"}, std::string("from-bashrc")));
  EXPECT_EQ(got[1].first.path, "~/.profile");
  EXPECT_EQ(got[2].second, "from-fish");

  // A credential no profile asks to look for in shell files: nothing read.
  EXPECT_TRUE(extract_credential_values(fx.host, "API_KEY", {with_credentials({{"API_KEY", {}, false, {}}})}).empty());
  EXPECT_TRUE(extract_credential_values(fx.host, "OTHER", {with_credentials({rc_spec("API_KEY")})}).empty());
  auto homeless = Host::with(fx.host.root, nullptr, nullptr, nullptr, nullptr);
  EXPECT_TRUE(extract_credential_values(homeless, "API_KEY", {with_credentials({rc_spec("API_KEY")})}).empty());
}

TEST(Extraction, TheImportersEntryPointReadsThisHome) {
  FixtureHost fx;
  fx.file("/home/u/.bashrc", "export API_KEY=sk-real\n");
  std::string old_home = util::env_or_empty("HOME");
  ::setenv("HOME", fx.real("/home/u").c_str(), 1);
  auto got = extract_credential_values("API_KEY", {with_credentials({rc_spec("API_KEY")})});
  ::setenv("HOME", old_home.c_str(), 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, "sk-real");
}

TEST(ConfigScan, MentionsAnywhereRegularFilesOnly) {
  FixtureHost fx;
  fx.file("/home/u/.config/tool/auth.json", "{\"note\": \"API_KEY lives here\", \"x\": \"\xff\"}");
  fx.file("/etc/tool.conf", "nothing relevant");
  fx.dir("/home/u/.config/dir.json");
  ASSERT_EQ(::mkfifo(fx.real("/home/u/fifo").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", fx.real("/home/u/zero"));
  fx.file("/home/u/big", std::string(kMaxScannedFileBytes + 1, 'A') + "API_KEY");
  auto start = std::chrono::steady_clock::now();
  auto found = scan_config_files(fx.host, "API_KEY",
                                 {"/etc/tool.conf", "{home}/.config/tool/auth.json", "~/fifo", "~/zero", "~/big",
                                  "{home}/.config/dir.json", "relative/auth.json", "~/.config/tool/auth.json"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(found, (std::vector<CredentialLocation>{{LocationKind::ConfigFile, "{home}/.config/tool/auth.json"},
                                                    {LocationKind::ConfigFile, "~/.config/tool/auth.json"}}));
  // Shell files that are not regular files are passed over the same way.
  ASSERT_EQ(::mkfifo(fx.real("/home/u/.bashrc").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", fx.real("/home/u/.zshrc"));
  EXPECT_TRUE(scan_shell_rc_files(fx.host, "API_KEY").empty());
}

TEST(CredentialScan, LocationsInOrderAndRedacted) {
  FixtureHost fx;
  fx.file("/home/u/.zshrc", "export A_KEY=secret-a\n");
  fx.file("/home/u/a.json", "A_KEY");
  std::vector<std::string> asked;
  SecretProbe probe = [&](const std::string& match) -> std::optional<CredentialLocation> {
    asked.push_back(match);
    if (match == "a-item") return CredentialLocation{LocationKind::SecretService, "libsecret item (label=a-item)"};
    return std::nullopt;
  };
  auto found = scan_credentials(fx.host,
                                {with_credentials({{"A_KEY", {"~/a.json"}, true, "a-item"},
                                                   {"B_KEY", {"~/a.json"}, true, "b-item"},
                                                   {"C_KEY", {}, false, std::nullopt}})},
                                probe);
  EXPECT_EQ(asked, (std::vector<std::string>{"a-item", "b-item"}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(detected_credential_json(found[0]).dump(),
            R"J({"name":"A_KEY","found_in":[{"kind":"shell_rc","path":"~/.zshrc"},)J"
            R"J({"kind":"config_file","path":"~/a.json"},)J"
            R"J({"kind":"secret_service","path":"libsecret item (label=a-item)"}],"value_preview":"[REDACTED]"})J");
  EXPECT_EQ(detected_credential_json(found[0]).dump().find("secret-a"), std::string::npos);
}

}  // namespace
}  // namespace holvik::discovery
