/*
 * Renders a launch failure in two forms, a sentence for the user and a JSON record that carries
 * the same sentence, plus the paths for a trust refusal.
 */
#include "launcher/errors.hpp"

#include "util/format.hpp"

namespace holvik::launcher {

std::string LauncherError::text() const {
  switch (kind) {
    case Kind::ProfileNotFound: return util::format("profile `{}` not found in bundled set", detail);
    case Kind::BinaryNotResolved: return util::format("could not resolve binary for profile `{}` — is the tool installed?", detail);
    case Kind::WorkspaceMissing: return util::format("workspace `{}` does not exist", detail);
    case Kind::Proxy: return util::format("proxy error: {}", detail);
    case Kind::BrowserBridge: return util::format("browser proxy bridge error: {}", detail);
    case Kind::VaultAccess: return util::format("vault error: {}", detail);
    case Kind::Spawn: return util::format("spawn error: {}", detail);
    case Kind::State: return util::format("state error: {}", detail);
    // Already a whole message, so it gets no prefix.
    case Kind::TrustRefused: return detail;
  }
  // Reached only when kind holds a value outside the enum.
  return detail;
}

Json launch_ipc_error_other(std::string message) {
  Json out = Json::object();
  out["kind"] = "other";
  out["message"] = std::move(message);
  return out;
}

Json launch_ipc_error(const LauncherError& e) {
  // A Spawn error with detail "x" becomes kind "other" with the message "spawn error: x"; only a
  // trust refusal keeps a kind of its own.
  if (e.kind != LauncherError::Kind::TrustRefused) return launch_ipc_error_other(e.text());
  Json out = Json::object();
  out["kind"] = "profile_needs_trust_ui";
  out["message"] = e.detail;
  out["offending_paths"] = e.offending_paths;
  return out;
}

}  // namespace holvik::launcher
