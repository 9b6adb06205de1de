#pragma once
// Asking the desktop's Secret Service whether it holds an item for a
// credential, without unlocking anything, showing a prompt or reading a
// secret.
//
// The probe runs on a private GLib main context of the calling thread and is
// bounded by a GCancellable that fires at the limit: a service that never
// answers costs the limit, and nothing is left running afterwards.
#include <chrono>
#include <optional>
#include <string>

#include "discovery/credentials.hpp"

namespace holvik::discovery {

inline constexpr std::chrono::milliseconds kSecretProbeLimit{2000};

// An item whose attribute "key" equals `match` (locked or not), else one
// whose attribute "label" does; nothing on any failure or at the limit.
std::optional<CredentialLocation> scan_secret_service_inner(const std::string& match,
                                                       std::chrono::milliseconds limit = kSecretProbeLimit);

}  // namespace holvik::discovery
