// Reading a git config as git does, for the two things the sandbox needs
// from it: the files it includes, and a submodule's `core.worktree` taken
// out without touching anything else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandbox/git_controls.hpp"
#include "sandbox/git_includes.hpp"

namespace holvik {
namespace {

namespace gi = sandbox::git_includes;

// Checks the reading of git config text on plain strings, without running git. include_values
// lists the include paths as written, include_target turns one of them into a file path, and
// without_core_worktree returns the text with that key removed. The last two give no value when
// there is no target or nothing to remove.
TEST(GitIncludes, ValuesAsGitReadsThem) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"plain", "[include]\n\tpath = ../shared\n", {"../shared"}},
      {"section and key in any case", "[InClUdE]\n  PATH=a\n", {"a"}},
      {"includeIf of every condition", "[includeIf \"gitdir:~/w/\"]\npath = w.inc\n[includeIf \"onbranch:x\"]\npath=b\n",
       {"w.inc", "b"}},
      {"quotes, escapes and a comment", "[include]\npath = \"a b\\\\c\" ; note\n", {"a b\\c"}},
      {"continued on the next line", "[include]\npath = lo\\\nng\n", {"long"}},
      {"key on the header's line", "[include] path = same-line\n", {"same-line"}},
      {"an include with a subsection is not one", "[include \"x\"]\npath = no\n", {}},
      {"includeIf without a condition is not one", "[includeIf]\npath = no\n", {}},
      {"other sections' path keys", "[core]\npath = no\n[remote \"o\"]\npath = no\n", {}},
      {"old-style subsection of include", "[include.x]\npath = no\n", {}},
      {"empty value and comment lines", "[include]\n# path = no\npath =\npath = yes\r\n", {"yes"}},
  };
  // The whole list is compared, so order and number count too: in the last case the empty "path ="
  // adds no entry and "yes" loses its carriage return.
  for (const auto& c : cases) EXPECT_EQ(gi::include_values(c.text), c.want) << c.name;
}

TEST(GitIncludes, TargetsRelativeToTheConfigAndTheHome) {
  const std::filesystem::path config = "/w/proj/.git/config";
  const std::optional<std::filesystem::path> home = "/home/u";
  // The target is joined to the config's folder and the ".." stays in it, not folded away as text.
  EXPECT_EQ(gi::include_target("../.shared", config, home), "/w/proj/.git/../.shared");
  EXPECT_EQ(gi::include_target("/etc/x", config, home), "/etc/x");
  EXPECT_EQ(gi::include_target("~/g.inc", config, home), "/home/u/g.inc");
  // "~/" can only be resolved when a home is known.
  EXPECT_EQ(gi::include_target("~/g.inc", config, std::nullopt), std::nullopt);
  // Another user's home, git's install prefix and an empty value give no target, not a guessed
  // path.
  for (const char* unknown : {"~bob/x", "%(prefix)/etc/x", ""})
    EXPECT_EQ(gi::include_target(unknown, config, home), std::nullopt) << unknown;
}

TEST(GitIncludes, CoreWorktreeTakenOutAndNothingElse) {
  using sandbox::git_controls::without_core_worktree;
  // The key goes with its whole line, tab and line feed included, and the bytes around it stay the
  // same.
  EXPECT_EQ(without_core_worktree("[core]\n\tbare = false\n\tworktree = ../../../sub\n[remote \"origin\"]\n\turl = x\n"),
            "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = x\n");
  // Every core section is searched, in any letter case, and a header stays even when its section
  // ends up empty.
  EXPECT_EQ(without_core_worktree("[Core]\n  WorkTree=../a\n[core]\nworktree = ../b\n"), "[Core]\n[core]\n");
  // Another section's worktree key, a longer key and a file without one.
  EXPECT_EQ(without_core_worktree("[extra]\nworktree = x\n[core]\nworktreeConfig = true\n"), std::nullopt);
  // No value, as opposed to an unchanged copy, tells the caller that nothing needs rewriting.
  EXPECT_EQ(without_core_worktree(""), std::nullopt);
}

}  // namespace
}  // namespace holvik
