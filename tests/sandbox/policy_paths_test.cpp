// Placeholder resolution of profile path entries and variable templates.
#include "sandbox/policy_paths.hpp"

#include <gtest/gtest.h>

namespace holvik {
namespace {

namespace fs = std::filesystem;
using sandbox::expand_template_value;
using sandbox::resolve_policy_path;

// Resolves each entry against one fixed workspace; a missing expected value means the entry has to
// be refused, not passed on as literal text. The rows run in pairs where a small difference
// decides: "~/" is the home folder while a bare "~" is nothing, and "{home}/.x" resolves or not
// depending on whether a home is given.
TEST(PolicyPaths, ResolveTable) {
  const fs::path ws = "/w/proj";
  const std::optional<fs::path> home = fs::path("/home/u"), cfg = fs::path("/home/u/.cfg"), none;
  struct Row {
    // A std::string, not a C string, so the row with a NUL inside keeps its 13 bytes. A system
    // call would stop at the NUL and open /etc/shadow.
    std::string entry;
    // False withholds the home and the config folder together.
    bool with_home;
    std::optional<std::string> expected;
  } rows[] = {
      {"{workspace}", true, "/w/proj"},
      {"{workspace}/", true, "/w/proj"},
      {"{workspace}/a/b", true, "/w/proj/a/b"},
      // A placeholder is a whole folder: glued to more text it names nothing.
      {"{workspace}a", true, std::nullopt},
      {"{workspace}../envB", true, std::nullopt},
      {"{home}..", true, std::nullopt},
      {"{workspace}//etc", true, "/etc"},
      {"{home}/.x", true, "/home/u/.x"},
      {"{home}/.x", false, std::nullopt},
      {"~/.x", false, std::nullopt},
      {"~/", true, "/home/u"},
      {"~/a", true, "/home/u/a"},
      {"~", true, std::nullopt},
      {"~root/x", true, std::nullopt},
      {"{config_dir}/t", true, "/home/u/.cfg/t"},
      {"{config_dir}/t", false, std::nullopt},
      {"rel/x", true, std::nullopt},
      {"{project_id}/x", true, std::nullopt},
      {"{Workspace}", true, std::nullopt},
      {"", true, std::nullopt},
      {"/abs/{home}", true, "/abs/{home}"},
      {"/abs/../x", true, "/abs/../x"},  // textual: ".." stays
      {std::string("/etc/shadow\0x", 13), true, std::nullopt},
  };
  for (const auto& r : rows) {
    auto got = resolve_policy_path(r.entry, ws, r.with_home ? home : none, r.with_home ? cfg : none);
    if (r.expected)
      EXPECT_EQ(got, std::optional<fs::path>(*r.expected)) << r.entry;
    else
      EXPECT_FALSE(got) << r.entry << " -> " << got->native();
  }
}

// A template is free text, so a placeholder without a value stays as written, where a path entry
// would be refused.
TEST(PolicyPaths, ExpandTemplateValue) {
  const fs::path ws = "/w/{home}";
  EXPECT_EQ(expand_template_value("{home}:{workspace}", ws, std::nullopt, std::nullopt, "p"), "{home}:/w/{home}");
  // Replacements run in sequence: a {home} brought in by the workspace is replaced too.
  EXPECT_EQ(expand_template_value("{workspace}|{project_id}", ws, fs::path("/h"), fs::path("/c"), "id"), "/w//h|id");
  EXPECT_EQ(expand_template_value("{config_dir}/x", ws, fs::path("/h"), std::nullopt, ""), "{config_dir}/x");
  EXPECT_EQ(expand_template_value("plain value", ws, fs::path("/h"), fs::path("/c"), "id"), "plain value");
  // The byte 0xFF is not valid UTF-8, so it comes out as the replacement character.
  EXPECT_EQ(expand_template_value("{workspace}", fs::path("/w/\xff"), std::nullopt, std::nullopt, ""), "/w/\uFFFD");
}

}  // namespace
}  // namespace holvik
