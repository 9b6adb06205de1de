// Which start-up file lines set a secret, and what the copy keeps.
#include "sandbox/startup_files.hpp"

#include <gtest/gtest.h>

namespace holvik::sandbox::startup_files {
namespace {

// The match goes by the parts of a name, in either case: TOKEN counts alone or at the end, but not
// as the start of TOKENIZERS. KEY needs something in front of it, so OPENAI_KEY counts while KEY
// and KEY_HOME do not.
TEST(StartupFiles, SecretShapedNames) {
  for (const char* yes : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GITHUB_TOKEN", "AWS_SECRET_ACCESS_KEY",
                          "DB_PASSWORD", "my_secret", "HF_TOKEN", "SOME_APIKEY", "GOOGLE_CREDENTIALS",
                          "SSH_PRIVATE_KEY", "TOKEN", "MYSQL_PASSWD", "OPENAI_KEY", "STRIPE_KEY",
                          "SMTP_PASS", "GPG_PASSPHRASE", "deploy_keys"})
    EXPECT_TRUE(secret_shaped(yes)) << yes;
  for (const char* no : {"EDITOR", "PATH", "TOKENIZERS_PARALLELISM", "KEYMAP", "KEY_HOME",
                         "HISTSIZE", "GPG_TTY", "API_URL", "KEY", "PASSAGE_DIR"})
    EXPECT_FALSE(secret_shaped(no)) << no;
}

// A line goes as a whole even when just one of its assignments is a secret, as in the row that
// also sets PATH. Reading a secret, or naming one in a comment, leaves the line alone.
TEST(StartupFiles, LinesThatSetASecretBecomeNoOps) {
  // The colon is a shell command that does nothing. A bare comment would not do: an if block whose
  // only line was replaced by it would be a syntax error.
  constexpr char kLeft[] = ": # holvik: a line that sets a secret was left out";
  struct Row {
    const char* line;
    bool left_out;
  } rows[] = {
      {"export OPENAI_API_KEY=sk-1", true},
      {"  export OPENAI_API_KEY=\"sk-1\"  # mine", true},
      {"OPENAI_API_KEY=sk-1", true},
      {"declare -x GITHUB_TOKEN=ghp", true},
      {"export PATH=$PATH:~/bin GITHUB_TOKEN=ghp", true},
      {"DB_PASSWORD=x; export DB_PASSWORD", true},
      {"export DB_PASSWORD", true},
      {"typeset -x HF_TOKEN", true},
      {"[ -f ~/.x ] && export AWS_SECRET_ACCESS_KEY=abc", true},
      {"export 'OPENAI_API_KEY'=sk-1", true},
      {"export \"GITHUB_TOKEN\"=ghp", true},
      {"set -a; DB_PASSWORD+=x", true},
      {"export EDITOR=vim", false},
      {"alias ll='ls -l'", false},
      {"export TOKENIZERS_PARALLELISM=false", false},
      {"# the OPENAI_API_KEY lives in the vault", false},
      {"echo $GITHUB_TOKEN", false},
  };
  for (const Row& r : rows) {
    // Starts at a value no row expects, so the test fails if the function adds to the count or
    // leaves it untouched when nothing was removed.
    size_t removed = 9;
    std::string out = without_secret_exports(r.line, &removed);
    EXPECT_EQ(out, r.left_out ? std::string(kLeft) : std::string(r.line)) << r.line;
    EXPECT_EQ(removed, r.left_out ? 1u : 0u) << r.line;
  }
  // A statement over several lines goes whole: no part of the value stays
  // in the copy, and what is left is still valid shell.
  struct Multi {
    const char* text;
    // One L for each physical line of the statement, so the copy has as many lines as the
    // original.
    const char* copy;  // L: the line left out
  } multi[] = {
      {"export OPENAI_API_KEY=\\\nsk-split\nexport A=1\n", "L\nL\nexport A=1\n"},
      {"export \\\n  GITHUB_TOKEN=ghp\necho ok\n", "L\nL\necho ok\n"},
      {"export OPENAI_API_K\\\nEY=sk-split\n", "L\nL\n"},
      {"export DB_PASSWORD=\"first\nsecond\"\nexport B=2\n", "L\nL\nexport B=2\n"},
      {"X_TOKEN='a\n# not a comment in a quote\nb'\nexport C=3", "L\nL\nL\nexport C=3"},
      {"export PATH=\\\n/bin\n# don't count this quote\nexport D=4\n",
       "export PATH=\\\n/bin\n# don't count this quote\nexport D=4\n"},
      {"echo \"it's\" # a comment's quote\nexport E_TOKEN=x\n", "echo \"it's\" # a comment's quote\nL\n"},
  };
  for (const Multi& m : multi) {
    std::string want = m.copy;
    // Searches from the start each time, which ends because the replacement text has no capital L.
    // The expected copies must not use that letter for anything else either.
    for (size_t at; (at = want.find('L')) != std::string::npos;) want.replace(at, 1, kLeft);
    EXPECT_EQ(without_secret_exports(m.text), want) << m.text;
  }
  // Lines keep their order and their endings; a block stays valid.
  EXPECT_EQ(without_secret_exports("if true; then\n  export X_TOKEN=1\nfi\nexport A=1\n"),
            std::string("if true; then\n") + kLeft + "\nfi\nexport A=1\n");
}

// Both the name and the place count: .inputrc is not read by a shell, and a .bashrc in a project
// below the home or in /etc is not the user's start-up file.
TEST(StartupFiles, OnlyShellStartUpFilesInTheHome) {
  EXPECT_TRUE(is_shell_startup_file("/home/u/.bashrc", "/home/u"));
  EXPECT_TRUE(is_shell_startup_file("/home/u/.zshrc", "/home/u"));
  EXPECT_FALSE(is_shell_startup_file("/home/u/.inputrc", "/home/u"));
  EXPECT_FALSE(is_shell_startup_file("/home/u/proj/.bashrc", "/home/u"));
  EXPECT_FALSE(is_shell_startup_file("/etc/.bashrc", "/home/u"));
}

}  // namespace
}  // namespace holvik::sandbox::startup_files
