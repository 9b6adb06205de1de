// Gives the test process a private state directory before any test runs, so
// that crash reports written or pruned by tests never touch the real user's.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {
struct PrivateStateHome {
  PrivateStateHome() {
    // Re-executed death-test children share their parent's directory.
    if (const char* inherited = getenv("HOLVIK_TEST_STATE_HOME")) {
      setenv("XDG_STATE_HOME", inherited, 1);
      return;
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "holvik-tests-state-XXXXXX").string();
    if (char* made = mkdtemp(tmpl.data())) {
      dir = made;
      setenv("XDG_STATE_HOME", made, 1);
      setenv("HOLVIK_TEST_STATE_HOME", made, 1);
    }
  }
  ~PrivateStateHome() {
    // Forked death-test children exit too; only the creator cleans up.
    std::error_code ec;
    if (!dir.empty() && getpid() == owner) std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
  pid_t owner = getpid();
} g_private_state_home;
}  // namespace
