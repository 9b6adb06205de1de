// The terminal table, the choice among installed terminals and the wrapper
// script, against stand-in terminals in a private search path.
#include "launcher/terminal.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace holvik::launcher {
namespace {

using testing::TempDir;

class Terminals : public ::testing::Test {
 protected:
  void install(const std::string& name) {
    auto p = dir_.path() / name;
    std::ofstream(p) << "#!/bin/sh\nexit 0\n";
    ::chmod(p.c_str(), 0755);
  }
  std::string path() const { return dir_.path().native(); }
  TempDir dir_;
};

TEST(TerminalTable, RowsInFallbackOrder) {
  std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"kitty", {}},         {"alacritty", {"-e"}}, {"foot", {}},       {"wezterm", {"start", "--"}},
      {"xterm", {"-e"}},     {"urxvt", {"-e"}},     {"st", {"-e"}},     {"gnome-terminal", {"--wait", "--"}},
      {"konsole", {"-e"}},   {"x-terminal-emulator", {"-e"}}};
  auto table = terminal_table();
  ASSERT_EQ(table.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(table[i].name, want[i].first);
    EXPECT_EQ(std::vector<std::string>(table[i].args.begin(), table[i].args.end()), want[i].second);
  }
}

TEST(TerminalScript, ByteForByte) {
  std::string script = wrapper_script(shell_command_line({"bwrap", "it's", "", "a b"}));
  EXPECT_EQ(script,
            "'bwrap' 'it'\\''s' '' 'a b'\n"
            "__holvik_rc=$?\n"
            "if [ \"$__holvik_rc\" -ne 0 ]; then\n"
            "  printf '\\n\\033[1;31m=== holvik: process exited with code %s ===\\033[0m\\n' \"$__holvik_rc\"\n"
            "  printf 'Press Enter to close\xE2\x80\xA6'\n"
            "  IFS= read -r __holvik_ignore\n"
            "fi");
  // Invalid UTF-8 is replaced, never passed to the shell raw.
  EXPECT_EQ(shell_command_line({"a\xff"}), "'a\xEF\xBF\xBD'");
}

TEST(TerminalScript, ShellRunsTheQuotedCommandAndReportsFailure) {
  // The script as the terminal's shell runs it, without a terminal: the
  // quoted argument reaches the program intact, and a failure prints the
  // banner with the exit code (Enter is answered by the empty input).
  TempDir dir;
  auto out = dir / "out";
  std::string cmd = shell_command_line({"/bin/sh", "-c", "printf '%s' \"$1\" > " + out.native() + "; exit 3", "x",
                                        "it's $HOME `x`"});
  std::string run = "sh -c " + shell_command_line({wrapper_script(cmd)}) + " </dev/null";
  FILE* p = ::popen(run.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string printed;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) printed.append(buf, n);
  ::pclose(p);
  std::ifstream in(out);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "it's $HOME `x`");
  EXPECT_NE(printed.find("=== holvik: process exited with code 3 ==="), std::string::npos) << printed;
}

TEST_F(Terminals, ChoiceOrder) {
  install("xterm");
  install("kitty");
  install("foot");
  install("myterm");
  struct Case {
    std::optional<std::string> preferred, terminal_var;
    std::vector<std::string> head;  // argv before "sh"
  };
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {"kitty"}},                     // table order, no arguments between
      {"xterm", std::nullopt, {"xterm", "-e"}},                    // the preference
      {"myterm", std::nullopt, {"kitty"}},                         // a preference outside the table is ignored
      {"alacritty", std::nullopt, {"kitty"}},                      // preferred but not installed
      {std::nullopt, "foot", {"foot"}},                            // TERMINAL naming a row
      {std::nullopt, "myterm", {path() + "/myterm", "-e"}},        // TERMINAL outside the table: its path
      {std::nullopt, "wezterm", {"kitty"}},                        // TERMINAL row not installed
      {std::nullopt, "", {"kitty"}},                               // empty TERMINAL
      {"xterm", "foot", {"xterm", "-e"}},                          // the preference first
  };
  for (const auto& c : cases) {
    auto cmd = build_terminal_command("SCRIPT", c.preferred, c.terminal_var, path());
    ASSERT_TRUE(cmd.ok()) << cmd.error();
    std::vector<std::string> want = c.head;
    want.insert(want.end(), {"sh", "-c", "SCRIPT"});
    EXPECT_EQ(cmd->argv, want) << c.preferred.value_or("-") << " / " << c.terminal_var.value_or("-");
    EXPECT_EQ(cmd->program.parent_path(), dir_.path());
  }
}

TEST_F(Terminals, NoneInstalled) {
  auto cmd = build_terminal_command("S", std::nullopt, std::nullopt, path());
  ASSERT_FALSE(cmd.ok());
  EXPECT_EQ(cmd.error(),
            "no terminal emulator found. Install kitty, alacritty, foot, or xterm (or set a preferred terminal in "
            "Advanced → Settings).");
  EXPECT_TRUE(detect_terminals(path()).empty());
}

TEST_F(Terminals, DetectListsInstalledRowsInTableOrder) {
  install("x-terminal-emulator");
  install("xterm");
  install("st");
  install("myterm");
  EXPECT_EQ(detect_terminals(path()), (std::vector<std::string>{"xterm", "st", "x-terminal-emulator"}));
  auto cmd = build_terminal_command("S", std::nullopt, std::nullopt, path());
  ASSERT_TRUE(cmd.ok());
  EXPECT_FALSE(cmd->activated);
}

TEST_F(Terminals, ActivatedTerminalsAreMarked) {
  install("gnome-terminal");
  auto cmd = build_terminal_command("S", std::nullopt, std::nullopt, path());
  ASSERT_TRUE(cmd.ok());
  EXPECT_TRUE(cmd->activated);
  EXPECT_EQ(cmd->argv, (std::vector<std::string>{"gnome-terminal", "--wait", "--", "sh", "-c", "S"}));
}

}  // namespace
}  // namespace holvik::launcher
