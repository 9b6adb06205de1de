#pragma once
// Why a launch failed, as the user reads it, and the record the two launch
// commands reject with.
#include <string>
#include <vector>

#include "util/json.hpp"

namespace holvik::launcher {

struct LauncherError {
  enum class Kind { ProfileNotFound, BinaryNotResolved, WorkspaceMissing, Proxy, BrowserBridge, VaultAccess, Spawn, State, TrustRefused };
  Kind kind = Kind::State;
  // The variant's payload as text: the profile id, the workspace, the inner
  // error's text, or the trust refusal's message.
  std::string detail;
  std::vector<std::string> offending_paths;  // TrustRefused only

  static LauncherError spawn(std::string text) { return {Kind::Spawn, std::move(text), {}}; }
  static LauncherError state(std::string text) { return {Kind::State, std::move(text), {}}; }

  // The variant's fixed text with its payload.
  std::string text() const;
  bool operator==(const LauncherError&) const = default;
};

inline std::string error_text(const LauncherError& e) { return e.text(); }

// {"kind":"profile_needs_trust_ui","message":…,"offending_paths":[…]} for a
// trust refusal, {"kind":"other","message":…} for everything else.
Json launch_ipc_error(const LauncherError& e);
Json launch_ipc_error_other(std::string message);

}  // namespace holvik::launcher
