// The profile writer: key order, nulls, quoting, and that what it writes
// reads back as the same profile.
#include <gtest/gtest.h>

#include "profile/builtin.hpp"
#include "profile/yaml.hpp"
#include "profile/profile_fixtures.hpp"

namespace holvik::profile {
namespace {

Profile reread(const Profile& p) {
  auto text = yaml::write_profile(p);
  EXPECT_TRUE(text.ok()) << text.error();
  auto back = yaml::read_profile(text.value());
  EXPECT_TRUE(back.ok()) << back.error() << "\n" << text.value();
  return back.ok() ? back.value() : Profile{};
}

// The terminal profile as export writes it: every key of every record in
// declaration order, absent values as null, no web_port.
constexpr std::string_view kTerminalExport = R"(schema_version: 1
id: "terminal"
name: "Terminal"
version: "1.0"
description: "Shielded shell — run any command with the project's folders + network"
icon: "terminal.svg"
discovery:
  binary_names:
    - "bash"
    - "sh"
  search_paths:
    - "/usr/bin"
    - "/bin"
  desktop_file: null
  app_bundle_id: null
  version_check:
    cmd:
      - "{binary}"
      - "--version"
    expected_pattern: ".*"
launch:
  args_template:
    - "-i"
  cli_tool: true
  ui: null
  env:
    inject_from_vault: []
    inject_proxy: true
    extra:
      "HISTFILE": "{workspace}/.holvik-history"
      "HISTFILESIZE": "5000"
      "HISTSIZE": "5000"
      "PS1": "holvik \\w\\$ "
fs_policy:
  reads:
    - "{workspace}"
    - "{home}/.bashrc"
    - "{home}/.bash_profile"
    - "{home}/.bash_aliases"
    - "{home}/.zshrc"
    - "{home}/.profile"
    - "{home}/.inputrc"
    - "/usr"
    - "/etc/hosts"
    - "/etc/resolv.conf"
    - "/etc/ssl/certs"
    - "/etc/machine-id"
    - "/etc/passwd"
    - "/etc/group"
    - "/etc/nsswitch.conf"
  writes:
    - "{workspace}"
    - "/tmp"
    - "/var/tmp"
  network: true
network:
  expected_domains: []
  warn_on_other: true
credentials: []
signature: null
)";

TEST(ProfileWriter, GoldenTerminalExport) {
  auto builtins = load_builtin_profiles();
  ASSERT_TRUE(builtins.ok());
  auto text = yaml::write_profile(builtins.value().front());
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text.value(), kTerminalExport);
}

TEST(ProfileWriter, EveryBuiltinReadsBackEqualApartFromItsTier) {
  auto builtins = load_builtin_profiles();
  ASSERT_TRUE(builtins.ok());
  for (const Profile& p : builtins.value()) {
    Profile back = reread(p);
    EXPECT_EQ(back.trust_tier, TrustTier::UserAuthored) << p.id;
    back.trust_tier = TrustTier::BuiltIn;
    EXPECT_EQ(back, p) << p.id;
  }
}

TEST(ProfileWriter, OptionalValuesAndTheirAbsence) {
  auto base = yaml::read_profile(testing::kMinimalYaml);
  ASSERT_TRUE(base.ok());
  Profile p = base.value();
  auto text = yaml::write_profile(p).value();
  for (const char* line : {"icon: null\n", "  desktop_file: null\n", "  app_bundle_id: null\n", "  ui: null\n",
                           "signature: null\n", "    extra: {}\n", "credentials: []\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  for (const char* key : {"web_port", "web_url_template", "single_instance"})
    EXPECT_EQ(text.find(key), std::string::npos) << key;
  EXPECT_EQ(reread(p), p);

  p.icon = "";
  p.discovery.app_bundle_id = "";
  p.launch.ui = ToolUi::Web;
  p.launch.web_port = 8888;
  p.launch.web_url_template = "http://localhost:{port}/?token={token}";
  p.launch.single_instance = false;
  p.launch.env.extra = {{"", ""}, {"A B", "x"}};
  p.credentials = {{"KEY", {"{home}/k"}, true, ""}, {"OTHER", {}, false, std::nullopt}};
  p.signature = Signature{"ed25519", "key", "sig"};
  text = yaml::write_profile(p).value();
  EXPECT_NE(text.find("  web_port: 8888\n  web_url_template: \"http://localhost:{port}/?token={token}\"\n"
                      "  single_instance: false\n  env:\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(reread(p), p);
}

TEST(ProfileWriter, TextsReadBackAsTheSameText) {
  auto base = yaml::read_profile(testing::kMinimalYaml);
  ASSERT_TRUE(base.ok());
  const std::string samples[] = {
      "1.0", "true", "yes", "no", "8888", "0x10", "0o7", "1e3", ".inf", ".nan", "~", "null", "Null", "", " ",
      "- x", "a: b", "# c", "'q'", "\"dq\"", "multi\nline\n", " lead", "trail ", "\ttab", "back\\slash", "{workspace}",
      "[x]", "{a: b}", "*alias", "&anchor", "!tag", "%dir", "@at", "`tick`", "|", ">", "?", ":", ",", "---", "...",
      "café", "\xE2\x80\xA8", "\xC2\x85", "\xEF\xBB\xBF", "\x7F", "\x01\x1F", "\r\n", "\xF0\x9F\x98\x80",
      // A key written in place may not run past 1,024 characters once
      // escaped: long texts, and short ones whose escapes make them long.
      std::string(2000, 'K'), std::string(600, '"'), std::string(300, '\x01'),
  };
  for (const std::string& s : samples) {
    Profile p = base.value();
    p.name = s;
    p.version = s;
    p.description = s;
    p.icon = s;
    p.fs_policy.reads = {s, s};
    p.launch.env.extra = {{s, s}};
    p.credentials = {{s, {s}, true, s}};
    EXPECT_EQ(reread(p), p) << "sample: " << s;
  }
}

TEST(ProfileWriter, RefusesTextsThatCouldNotReadBack) {
  auto base = yaml::read_profile(testing::kMinimalYaml);
  ASSERT_TRUE(base.ok());
  Profile p = base.value();
  p.description = std::string("a\0b", 3);
  auto r = yaml::write_profile(p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "a text of `description` holds a NUL character");
  p = base.value();
  p.fs_policy.writes = {"/ok", "/caf\xC3"};
  r = yaml::write_profile(p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "a text of `writes` is not valid UTF-8");
}

}  // namespace
}  // namespace holvik::profile
