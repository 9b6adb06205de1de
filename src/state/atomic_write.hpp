#pragma once
// Replacing one of the application's own files in a single step.
//
// The new content goes to a fresh temporary file beside the target (created
// exclusively, owner-only, never through a symbolic link), is flushed to the
// device, and is renamed over the target: a reader sees the old content or
// the new one, never a mixture, and the target is 0600 from the moment it
// carries the new content. The routine takes no lock and never creates
// directories; callers that need an order between writes of one file
// serialise them.
#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace holvik::state {

// On failure the error text is the operating system's message (callers add
// the path), or "write_atomic_secure: path has no parent" / "... has no file
// name". No temporary file is left behind on any failure.
util::Status write_atomic_secure(const std::filesystem::path& target, std::string_view bytes);

}  // namespace holvik::state
