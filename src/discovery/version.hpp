#pragma once
// Learning a tool's version by running it.
//
// The executable is whatever file sits under the tool's name, and a
// sandboxed tool may have written it: it runs only inside a minimal sandbox
// (sandbox/minimal.hpp: system and its own folders read-only, an empty
// home, no network, a clean environment), never on the host; without
// bubblewrap there is no version. The run is bounded: 5 seconds, then its
// whole process group is killed; at most 64 KiB of output and error output
// together; input from /dev/null; none of our descriptors. A tool that
// hangs costs a scan 5 seconds, not forever.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "profile/profile.hpp"

namespace holvik::discovery {

inline constexpr std::chrono::milliseconds kVersionProbeLimit{5000};
inline constexpr size_t kVersionOutputCap = 64 * 1024;

// The version text: the group "version" of the first match of the pattern
// in the output, a line feed and the error output (else the whole match),
// trimmed; nothing when the command is empty, the executable cannot start,
// the pattern does not compile or does not match.
std::optional<std::string> probe_version(const std::filesystem::path& executable, const profile::VersionCheck& check,
                                         std::chrono::milliseconds limit = kVersionProbeLimit);

// The matching step alone, on already collected text.
std::optional<std::string> match_version(std::string_view text, std::string_view pattern);

}  // namespace holvik::discovery
