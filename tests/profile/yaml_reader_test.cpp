// The profile reader: defaults, the error texts, types decided by the text
// as written, and hostile input.
#include <gtest/gtest.h>

#include <chrono>

#include "profile/yaml.hpp"
#include "profile/profile_fixtures.hpp"

namespace holvik::profile {
namespace {

using testing::kMinimalYaml;
using testing::with_line;

std::string read_error(std::string_view text) {
  auto r = yaml::read_profile(text);
  if (r.ok()) return "accepted";
  return r.error();
}

TEST(ProfileReader, MinimalDocumentTakesTheDefaults) {
  auto r = yaml::read_profile(kMinimalYaml);
  ASSERT_TRUE(r.ok()) << r.error();
  const Profile& p = r.value();
  EXPECT_EQ(p.schema_version, 1u);
  EXPECT_EQ(p.id, "tool");
  EXPECT_EQ(p.version, "1.0");
  EXPECT_EQ(p.description, "");
  EXPECT_EQ(p.icon, std::nullopt);
  EXPECT_EQ(p.signature, std::nullopt);
  EXPECT_TRUE(p.credentials.empty());
  EXPECT_TRUE(p.discovery.search_paths.empty());
  EXPECT_EQ(p.discovery.desktop_file, std::nullopt);
  EXPECT_EQ(p.discovery.app_bundle_id, std::nullopt);
  EXPECT_TRUE(p.launch.env.inject_from_vault.empty());
  EXPECT_FALSE(p.launch.env.inject_proxy);
  EXPECT_TRUE(p.launch.env.extra.empty());
  EXPECT_EQ(p.launch.ui, std::nullopt);
  EXPECT_EQ(p.launch.web_port, std::nullopt);
  EXPECT_EQ(p.launch.single_instance, std::nullopt);
  EXPECT_TRUE(p.fs_policy.reads.empty());
  EXPECT_TRUE(p.fs_policy.writes.empty());
  EXPECT_TRUE(p.network.expected_domains.empty());
  EXPECT_TRUE(p.network.warn_on_other);  // an empty `network` value is an empty mapping
  EXPECT_EQ(p.trust_tier, TrustTier::UserAuthored);

  auto cred = yaml::read_profile(std::string(kMinimalYaml) + "credentials:\n  - name: KEY\n");
  ASSERT_TRUE(cred.ok()) << cred.error();
  ASSERT_EQ(cred.value().credentials.size(), 1u);
  EXPECT_EQ(cred.value().credentials[0], (CredentialSpec{"KEY", {}, false, std::nullopt}));
}

TEST(ProfileReader, RefusesWithTheFirstFaultAndItsPlace) {
  struct Row {
    std::string text;
    std::string error;
  } rows[] = {
      // Required keys: the first missing one in declaration order.
      {"schema_version: 1\nversion: x\n", "missing field `id` at line 1 column 1"},
      {with_line("id:", "id:"), "missing field `id` at line 3 column 1"},  // null counts as missing
      {with_line("name:", "name: ~"), "missing field `name` at line 3 column 7"},
      {with_line("description:", "description: null"), "missing field `description` at line 5 column 14"},
      {with_line("    expected_pattern:", "    expected_pattern:"), "missing field `expected_pattern` at line 11 column 1"},
      {with_line("    cmd:", "", with_line("    expected_pattern:", "")), "missing field `cmd` at line 11 column 1"},
      {with_line("  network: true", "  reads: []"), "missing field `network` at line 16 column 3"},
      {with_line("  cli_tool:", "  ui: cli"), "missing field `cli_tool` at line 12 column 3"},
      {std::string(kMinimalYaml) + "credentials:\n  - scan_shell_rc: true\n",
       "missing field `name` at line 19 column 5"},
      {std::string(kMinimalYaml) + "signature:\n  algorithm: ed25519\n  signature: s\n",
       "missing field `public_key_id` at line 19 column 3"},
      // Declared keys given twice, at any level; unknown keys may repeat.
      {std::string(kMinimalYaml) + "id: again\n", "duplicate field `id` at line 18 column 1"},
      {with_line("  cli_tool:", "  cli_tool: true\n  cli_tool: false"), "duplicate field `cli_tool` at line 14 column 3"},
      {std::string(kMinimalYaml) + "x-note: 1\nx-note: 2\n", "accepted"},
      // Types.
      {with_line("schema_version:", "schema_version: \"1\""),
       "invalid type: string \"1\", expected u32 at line 1 column 17"},
      {with_line("schema_version:", "schema_version: 1.0"),
       "invalid type: floating point `1.0`, expected u32 at line 1 column 17"},
      {with_line("schema_version:", "schema_version: -1"), "invalid value: integer `-1`, expected u32 at line 1 column 17"},
      {with_line("schema_version:", "schema_version: 4294967296"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {with_line("schema_version:", "schema_version: 99999999999999999999999"),
       "invalid value: integer `99999999999999999999999`, expected u32 at line 1 column 17"},
      {with_line("  cli_tool:", "  cli_tool: yes"), "invalid type: string \"yes\", expected a boolean at line 13 column 13"},
      {with_line("  cli_tool:", "  cli_tool: \"true\""),
       "invalid type: string \"true\", expected a boolean at line 13 column 13"},
      {with_line("  cli_tool:", "  cli_tool:"), "invalid type: null, expected a boolean at line 14 column 3"},
      {with_line("  cli_tool:", "  cli_tool: true\n  web_port: \"8888\""),
       "invalid type: string \"8888\", expected u16 at line 14 column 13"},
      {with_line("  cli_tool:", "  cli_tool: true\n  web_port: 65536"),
       "invalid value: integer `65536`, expected u16 at line 14 column 13"},
      {with_line("  binary_names:", "  binary_names: tool"),
       "invalid type: string \"tool\", expected a sequence at line 7 column 17"},
      {with_line("  binary_names:", "  binary_names: [[tool]]"),
       "invalid type: sequence, expected a string at line 7 column 18"},
      {with_line("  binary_names:", "  binary_names: [~]"), "invalid type: null, expected a string at line 7 column 18"},
      {with_line("discovery:", "discovery: 5",
                 with_line("  binary_names:", "", with_line("  version_check:", "", with_line("    cmd:", "", with_line("    expected_pattern:", ""))))), "invalid type: integer `5`, expected struct Discovery at line 6 column 12"},
      {with_line("  env:", "  env: []"), "invalid type: sequence, expected struct EnvSpec at line 14 column 8"},
      {with_line("  env:", "  env: {extra: [A]}"), "invalid type: sequence, expected a map at line 14 column 16"},
      {std::string(kMinimalYaml) + "credentials: {name: x}\n", "invalid type: map, expected a sequence at line 18 column 14"},
      {std::string(kMinimalYaml) + "signature: ed25519\n",
       "invalid type: string \"ed25519\", expected struct Signature at line 18 column 12"},
      {"- a\n", "invalid type: sequence, expected struct Profile at line 1 column 1"},
      {"just text\n", "invalid type: string \"just text\", expected struct Profile at line 1 column 1"},
      // The ui word: exact, lower case.
      {with_line("  cli_tool:", "  cli_tool: true\n  ui: Web"),
       "unknown variant `Web`, expected one of `cli`, `gui`, `web` at line 14 column 7"},
      {with_line("  cli_tool:", "  cli_tool: true\n  ui: CLI"),
       "unknown variant `CLI`, expected one of `cli`, `gui`, `web` at line 14 column 7"},
      {with_line("  cli_tool:", "  cli_tool: true\n  ui: [web]"),
       "invalid type: sequence, expected enum ToolUi at line 14 column 7"},
  };
  for (const auto& row : rows) EXPECT_EQ(read_error(row.text), row.error) << row.text;
}

TEST(ProfileReader, TypesFollowTheTextAsWritten) {
  auto r = yaml::read_profile(with_line("name:", "name: true") + "icon: 1.0\n");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().name, "true");  // any scalar is a text, by its characters
  EXPECT_EQ(r.value().icon, "1.0");

  auto v = yaml::read_profile(with_line("version:", "version: 1.10"));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.value().version, "1.10");  // not the number 1.1

  auto tagged = yaml::read_profile(with_line("name:", "name: !!str 0x1F") + "signature:\n");
  ASSERT_TRUE(tagged.ok()) << tagged.error();
  EXPECT_EQ(tagged.value().name, "0x1F");
  EXPECT_EQ(tagged.value().signature, std::nullopt);  // a null optional record is absent

  struct Port {
    std::string value;
    std::optional<uint16_t> port;
  } ports[] = {{"8888", 8888}, {"0", 0}, {"65535", 65535}, {"0x22b8", 8888}, {"0o21270", 8888}, {"+80", 80}, {"~", {}}, {"", {}}};
  for (const auto& row : ports) {
    auto p = yaml::read_profile(with_line("  cli_tool:", "  cli_tool: true\n  web_port: " + row.value));
    ASSERT_TRUE(p.ok()) << row.value << ": " << p.error();
    EXPECT_EQ(p.value().launch.web_port, row.port) << row.value;
  }

  struct Flag {
    std::string value;
    bool flag;
  } flags[] = {{"true", true}, {"True", true}, {"TRUE", true}, {"false", false}, {"False", false}, {"FALSE", false}};
  for (const auto& row : flags) {
    auto p = yaml::read_profile(with_line("  cli_tool:", "  cli_tool: " + row.value));
    ASSERT_TRUE(p.ok()) << row.value;
    EXPECT_EQ(p.value().launch.cli_tool, row.flag) << row.value;
  }
}

TEST(ProfileReader, UnknownKeysAreSkippedAtEveryLevel) {
  std::string text = with_line("  env:", "  x-launch: {deep: [1, {a: b}]}\n  env:\n    x-env: [1]\n    extra: {A: b}");
  text += "x-top:\n  nested:\n    - {a: [b, {c: d}]}\n";
  auto r = yaml::read_profile(text);
  ASSERT_TRUE(r.ok()) << r.error();
  auto plain = yaml::read_profile(with_line("  env:", "  env:\n    extra: {A: b}"));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(r.value(), plain.value());
}

TEST(ProfileReader, LaunchDerivedValues) {
  struct Row {
    std::string lines;  // replaces "cli_tool: true"
    ToolUi ui;
    bool single;
  } rows[] = {
      {"  cli_tool: true", ToolUi::Cli, false},
      {"  cli_tool: false", ToolUi::Gui, false},
      {"  cli_tool: false\n  ui: web", ToolUi::Web, false},
      {"  cli_tool: true\n  ui: ~", ToolUi::Cli, false},
      {"  cli_tool: true\n  web_port: 8888", ToolUi::Cli, true},
      {"  cli_tool: true\n  web_port: 8888\n  single_instance: false", ToolUi::Cli, false},
      {"  cli_tool: false\n  single_instance: true", ToolUi::Gui, true},
  };
  for (const auto& row : rows) {
    auto p = yaml::read_profile(with_line("  cli_tool:", row.lines));
    ASSERT_TRUE(p.ok()) << row.lines << ": " << p.error();
    EXPECT_EQ(p.value().launch.effective_ui(), row.ui) << row.lines;
    EXPECT_EQ(p.value().launch.effective_single_instance(), row.single) << row.lines;
  }
}

TEST(ProfileReader, ExtraKeepsTheLastValueOfANameInByteOrder) {
  auto p = yaml::read_profile(
      with_line("  env:", "  env:\n    extra:\n      PS1: a\n      HISTSIZE: \"1\"\n      PS1: b\n      HISTFILE: x"));
  ASSERT_TRUE(p.ok()) << p.error();
  std::vector<std::pair<std::string, std::string>> got(p.value().launch.env.extra.begin(),
                                                        p.value().launch.env.extra.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"HISTFILE", "x"}, {"HISTSIZE", "1"}, {"PS1", "b"}}));
}

TEST(ProfileReader, HostileTextsAreRefusedPromptly) {
  std::string deep_flow = "x: " + std::string(600, '[') + std::string(600, ']') + "\n";
  std::string deep_block;
  for (int i = 0; i < 600; ++i) deep_block += std::string(static_cast<size_t>(i), ' ') + "k:\n";
  // Each level refers to the previous one ten times: expanding it would
  // need 10^9 nodes; shared aliases need none.
  // Each level refers to the previous one ten times: expanding the last
  // would take 10^10 values; shared aliases take none.
  std::string bomb = "x-bomb:\n  a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    bomb += std::string("  ") + c + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", " : "") + "*" + static_cast<char>(c - 1);
    bomb += "]\n";
  }
  struct Row {
    std::string name;
    std::string text;
    std::string error;
  } rows[] = {
      {"empty", "", "the text holds no document"},
      {"comment only", "# nothing\n", "the text holds no document"},
      {"two documents", std::string(kMinimalYaml) + "---\nid: x\n", "the text holds more than one document at line 18 column 1"},
      {"raw NUL", with_line("name:", std::string("name: a\0b", 9)), "the text holds a NUL character"},
      {"escaped NUL", with_line("name:", "name: \"a\\0b\""), "a text holds a NUL character at line 3 column 7"},
      {"NUL in a path", with_line("  network: true", "  network: true\n  reads: [\"/ok\", \"/x\\0/../etc\"]"),
       "a text holds a NUL character at line 17 column 18"},
      {"invalid UTF-8", with_line("name:", "name: caf\xC3"), "the text is not valid UTF-8"},
      {"UTF-16", std::string("\xFF\xFEi\0d\0", 6), "the text holds a NUL character"},
      {"lone surrogate", with_line("name:", "name: \"\\ud800\""), "invalid unicode: 55296 at line 3 column 14"},
      {"deep flow", deep_flow, "document nests deeper than 64 levels at line 1 column 67"},
      {"deep block", deep_block, "document nests deeper than 64 levels at line 64 column 64"},
      {"unbalanced", "a: [\n", "end of sequence flow not found at line 2 column 1"},
      {"too large", std::string(kMaxProfileBytes + 1, '#'), "the text is larger than 1048576 bytes"},
      {"alias bomb, unused", bomb + std::string(kMinimalYaml) + "x-use: *j\n", "accepted"},
      {"alias bomb as a list of texts", bomb + with_line("  network: true", "  network: true\n  reads: *j"),
       "invalid type: sequence, expected a string at line 10 column 6"},
  };
  for (const auto& row : rows) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_error(row.text), row.error) << row.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << row.name;
  }
}

}  // namespace
}  // namespace holvik::profile
