#pragma once
// The synthetic /etc/machine-id of a sandbox: stable for one environment,
// different between environments, unrelated to the host's own id (which
// would let every tool fingerprint the machine and link its sessions).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/uuid.hpp"

namespace holvik::sandbox {

// SipHash with c compression and d finalisation rounds (2-4 is the
// reference; 1-3 is the one machine-ids use).
uint64_t siphash(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1, std::string_view bytes);

// 32 lower-case hexadecimal digits (no line end) for an environment, or for
// launches without one in the workspace `workspace` (its canonical path).
std::string machine_id_text(const std::optional<util::Uuid>& environment_id, std::string_view workspace = {});

}  // namespace holvik::sandbox
