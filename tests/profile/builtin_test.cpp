// The built-in profiles: the embedded table matches the YAML files it is
// generated from, all eight load, and their values are the shipped ones.
#include <unistd.h>

#include <gtest/gtest.h>

#include "profile/builtin.hpp"
#include "profile/views.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

namespace holvik::profile {
namespace {

namespace fs = std::filesystem;

// Checks the embedded BUILTIN_PROFILES table in three steps: its text against the YAML sources,
// the Profile objects that load_builtin_profiles makes from it, then single values in a few of
// them. The first test reads the source tree at run time through HOLVIK_SOURCE_DIR, so that tree
// must exist where the test runs. The second walks the table, the loaded list and the expected
// rows by one shared index, which makes order part of what is checked. The third looks profiles up
// by id instead. The two tests that need loaded profiles load their own, so neither depends on the
// other.
const fs::path kBuiltinDir = fs::path(HOLVIK_SOURCE_DIR) / "src" / "profile" / "builtin";

// The id doubles as the file name, as in "vs-code" and vs-code.yaml. Whole texts are compared, so
// even a changed space or YAML comment fails until the table is generated again.
TEST(ProfileBuiltins, EmbeddedTextsAreTheYamlFiles) {
  for (const BuiltinProfile& b : BUILTIN_PROFILES)
    EXPECT_EQ(b.yaml, holvik::testing::read_all(kBuiltinDir / (std::string(b.id) + ".yaml"))) << b.id;
}

TEST(ProfileBuiltins, AllEightLoadInOrderWithTheirSummaries) {
  auto loaded = load_builtin_profiles();
  ASSERT_TRUE(loaded.ok()) << loader::error_text(loaded.error());
  // Row i describes entry i of the table, so a profile added or moved there needs the same change
  // here.
  struct Row {
    std::string id, name, description, icon;
    size_t domains, vault_keys, credentials;
  } rows[] = {
      {"terminal", "Terminal", "Shielded shell — run any command with the project's folders + network", "terminal.svg", 0,
       0, 0},
      {"claude-code", "Claude Code", "Anthropic's official CLI for Claude", "claude.svg", 2, 1, 1},
      {"vs-code", "Visual Studio Code", "Microsoft's cross-platform code editor", "vs-code.svg", 5, 0, 0},
      {"cursor", "Cursor", "The AI-first code editor", "cursor.svg", 5, 0, 0},
      {"codex-cli", "Codex CLI", "OpenAI's command-line coding agent", "openai.svg", 1, 1, 1},
      {"continue-dev", "Continue.dev", "Open-source AI code assistant — runs inside VS Code", "continue.svg", 6, 2, 2},
      {"jupyter-lab", "Jupyter Lab", "Web-based notebook IDE — spawns local server, opens browser", "jupyter.svg", 3, 0,
       0},
      {"browser", "Browser",
       "Chromium-family browser wrapped under holvik's sandbox; tab + domain observation active on Linux, Mac proxy "
       "lands in v0.0.4",
       "browser.svg", 0, 0, 0},
  };
  const auto& profiles = loaded.value();
  // This has to stop the test: the loop below runs to profiles.size() and would read past the end
  // of rows if more profiles had loaded.
  ASSERT_EQ(profiles.size(), std::size(rows));
  for (size_t i = 0; i < profiles.size(); ++i) {
    const Profile& p = profiles[i];
    const Row& row = rows[i];
    SCOPED_TRACE(row.id);
    // The table's own id and the id parsed from the YAML are separate values; both must name the
    // same row.
    EXPECT_EQ(BUILTIN_PROFILES[i].id, row.id);
    EXPECT_EQ(p.id, row.id);
    EXPECT_EQ(p.name, row.name);
    EXPECT_EQ(p.description, row.description);
    EXPECT_EQ(p.icon, row.icon);
    EXPECT_EQ(p.network.expected_domains.size(), row.domains);
    EXPECT_EQ(p.launch.env.inject_from_vault.size(), row.vault_keys);
    EXPECT_EQ(p.credentials.size(), row.credentials);
    // The tier depends on the way in: Profile::load_from_bytes yields UserAuthored, while this
    // path must yield BuiltIn.
    EXPECT_EQ(p.trust_tier, TrustTier::BuiltIn);
    // Shared by all eight.
    EXPECT_EQ(p.schema_version, 1u);
    EXPECT_EQ(p.version, "1.0");
    EXPECT_EQ(p.signature, std::nullopt);
    // Loading keeps placeholders such as {binary} as plain text.
    EXPECT_EQ(p.discovery.version_check.cmd, (std::vector<std::string>{"{binary}", "--version"}));
    EXPECT_TRUE(p.fs_policy.network);
    EXPECT_TRUE(p.network.warn_on_other);
    // rfind with position 0 can match just at the start, so a result of 0 means the path begins
    // with {home}/.
    for (const auto& c : p.credentials)
      for (const auto& path : c.scan_paths) EXPECT_EQ(path.rfind("{home}/", 0), 0u) << path;
    // Nothing in a shipped profile deserves a warning of its own digest.
    EXPECT_EQ(risky_path_warnings(p), std::vector<std::string>{});
  }
}

TEST(ProfileBuiltins, ValuesTheLauncherAndDiscoveryRelyOn) {
  auto loaded = load_builtin_profiles();
  ASSERT_TRUE(loaded.ok());
  // Returns a reference into `loaded`, which must therefore outlive the profiles named below.
  auto by_id = [&](std::string_view id) -> const Profile& {
    for (const Profile& p : loaded.value())
      if (p.id == id) return p;
    // A fatal assertion needs a function returning void, so a missing id is recorded as a failure
    // and the first profile stands in to let the test go on.
    ADD_FAILURE() << id;
    return loaded.value().front();
  };
  const Profile& terminal = by_id("terminal");
  EXPECT_EQ(terminal.launch.env.extra.at("PS1"), "holvik \\w\\$ ");
  EXPECT_EQ(terminal.launch.env.extra.at("HISTFILE"), "{workspace}/.holvik-history");
  EXPECT_EQ(terminal.launch.effective_ui(), ToolUi::Cli);
  EXPECT_FALSE(terminal.launch.effective_single_instance());

  const Profile& jupyter = by_id("jupyter-lab");
  EXPECT_EQ(jupyter.discovery.binary_names, (std::vector<std::string>{"jupyter-lab", "jupyter"}));
  EXPECT_EQ(jupyter.launch.ui, ToolUi::Web);
  EXPECT_EQ(jupyter.launch.web_port, 8888);
  EXPECT_EQ(jupyter.launch.web_url_template, "http://localhost:{port}/lab?token={token}");
  EXPECT_TRUE(jupyter.launch.effective_single_instance());
  EXPECT_EQ(jupyter.launch.env.extra.at("JUPYTER_ENABLE_LAB"), "yes");

  const Profile& vscode = by_id("vs-code");
  const Profile& cont = by_id("continue-dev");
  // Continue.dev runs inside VS Code, so both profiles have to find the same editor; changing the
  // discovery values of one means changing the other.
  EXPECT_EQ(vscode.discovery.binary_names, cont.discovery.binary_names);
  EXPECT_EQ(vscode.discovery.search_paths, cont.discovery.search_paths);
  EXPECT_EQ(vscode.discovery.desktop_file, "code.desktop");
  EXPECT_EQ(cont.discovery.desktop_file, "code.desktop");
  EXPECT_EQ(vscode.discovery.app_bundle_id, cont.discovery.app_bundle_id);
  EXPECT_EQ(vscode.launch.effective_ui(), ToolUi::Gui);
  EXPECT_TRUE(vscode.launch.effective_single_instance());
  EXPECT_EQ(vscode.fs_policy.reads.size(), 15u);  // 3 + the 7 macOS paths + 5
  EXPECT_EQ(vscode.fs_policy.writes.size(), 14u);

  const Profile& browser = by_id("browser");
  EXPECT_FALSE(browser.launch.env.inject_proxy);
  EXPECT_EQ(browser.discovery.binary_names.size(), 5u);
  // With no desktop file, the five binary names are enough for the validation rule that asks for
  // at least one way to find the tool.
  EXPECT_EQ(browser.discovery.desktop_file, std::nullopt);
  EXPECT_EQ(browser.fs_policy.reads.size(), 6u + 2u + 8u);
  EXPECT_EQ(browser.fs_policy.writes.size(), 3u + 4u + 8u);

  const Profile& claude = by_id("claude-code");
  EXPECT_EQ(claude.network.expected_domains.front(), "api.anthropic.com");
  EXPECT_EQ(claude.launch.env.inject_from_vault, std::vector<std::string>{"ANTHROPIC_API_KEY"});
  // at() throws on an empty list, which the framework reports as a failure, where operator[] would
  // be undefined behaviour.
  EXPECT_EQ(claude.credentials.at(0),
            (CredentialSpec{"ANTHROPIC_API_KEY", {"{home}/.config/claude/auth.json"}, true, "ANTHROPIC_API_KEY"}));
  EXPECT_EQ(by_id("codex-cli").discovery.search_paths, claude.discovery.search_paths);
  EXPECT_EQ(cont.credentials.at(1).scan_paths,
            (std::vector<std::string>{"{home}/.config/openai/auth.json", "{home}/.continue/config.json"}));
}

}  // namespace
}  // namespace holvik::profile
