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
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string_view>

#include "util/result.hpp"

namespace holvik::state {

// On failure the error text is the operating system's message (callers add
// the path), or "write_atomic_secure: path has no parent" / "... has no file
// name". No temporary file is left behind on any failure.
util::Status write_atomic_secure(const std::filesystem::path& target, std::string_view bytes);

// A write killed between creating its temporary file and the rename leaves
// "<name>.tmp.<nanoseconds>.<pid>" behind, a full copy of the state. Removes
// those of the given file names in dir whose writer is no longer running (or
// that are older than `age`, in case the process id was reused). Only
// regular files of exactly that naming are touched; failures are ignored.
// Returns how many were removed.
size_t remove_stale_temp_files(const std::filesystem::path& dir, std::initializer_list<std::string_view> names,
                               std::chrono::seconds age = std::chrono::hours(1));

}  // namespace holvik::state
