#pragma once
// The one error type of every vault operation. It is never serialised: where
// it leaves the vault it becomes its display text. No variant ever carries a
// secret value; a Backend text is a step name and the service's cause.
#include <string>

namespace holvik::vault {

struct VaultError {
  enum class Kind {
    Backend,              // "vault backend error: {}" (step name, ": ", cause)
    PortableUnavailable,  // the vault has no store
    NotFound,             // "key not found: {}" with the key
    Locked,               // produced by no operation; kept for the texts
    Cancelled,            // produced by no operation; kept for the texts
  };
  Kind kind;
  std::string text;  // Backend and Locked: the carried text; NotFound: the key

  static VaultError backend(std::string step_and_cause) { return {Kind::Backend, std::move(step_and_cause)}; }
  static VaultError portable_unavailable() { return {Kind::PortableUnavailable, {}}; }
  static VaultError not_found(std::string key) { return {Kind::NotFound, std::move(key)}; }
  bool operator==(const VaultError&) const = default;
};

std::string error_text(const VaultError& e);

inline constexpr const char* kPortableUnavailableText =
    "portable backend not implemented in v0.0.1 — install a secret-service agent (GNOME Keyring, "
    "KWallet) or wait for v0.0.2";

}  // namespace holvik::vault
