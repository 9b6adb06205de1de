#pragma once
// The name of a sandbox's own folders on the host: its stand-ins for the
// home's tool folders, its font cache and its machine id. What one sandbox
// writes there (a tool's settings with start-up hooks, logins, transcripts)
// is read back by the next sandbox of the same name, so the name must never
// be shared between projects: an environment's id, and for a launch without
// an environment a name derived from its workspace's canonical path.
#include <filesystem>
#include <optional>
#include <string>

#include "util/uuid.hpp"

namespace holvik::sandbox {

// The environment's hyphenated id; without one "workspace-NAME-HASH": NAME
// the workspace's last component reduced to a few safe characters (for a
// reader of the folder), HASH 32 hexadecimal digits of the BLAKE2b digest
// of the whole path (what keeps two workspaces apart).
std::string private_key(const std::optional<util::Uuid>& environment_id, const std::filesystem::path& canonical_workspace);

}  // namespace holvik::sandbox
