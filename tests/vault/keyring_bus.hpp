#pragma once
// Runs scenarios of this test binary against a real Secret Service: each
// scenario runs in a child process of its own, inside a private session bus
// (dbus-run-session with a configuration without service directories, so
// nothing is activated behind the test's back) and, when asked, beside a
// real gnome-keyring-daemon unlocked with a test password, with a HOME and a
// 0700 XDG_RUNTIME_DIR of its own.
//
// The scenario's cases are gtest tests registered only inside that child
// (see HOLVIK_VAULT_SCENARIO), so a plain run lists just the launchers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace holvik::vault::testing {

inline constexpr const char* kScenarioVariable = "HOLVIK_VAULT_SCENARIO";

// The scenario this process runs, or empty in the ordinary test process.
std::string current_scenario();

struct LiveCase {
  const char* scenario;
  const char* name;
  void (*body)();
};

// Registers the cases of the current scenario as tests of the suite
// "VaultLive.<scenario>"; does nothing outside a scenario child.
bool register_live_cases(const std::vector<LiveCase>& cases);

// Runs the scenario's cases in a child under a private bus. Skips (with the
// reason) when dbus-run-session, or gnome-keyring-daemon for a keyring
// scenario, is not installed. Fails with the child's output otherwise.
void run_scenario(const std::string& scenario, bool with_keyring);

}  // namespace holvik::vault::testing
