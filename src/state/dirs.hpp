#pragma once
// Directories and the clock shared by the state files' owners.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>

namespace holvik::state {

// mkdir -p: missing parents get 0777 before the umask, the directory itself
// `mode`; an existing directory (or a link to one) is accepted and keeps its
// mode. Answers 0 or the error number of the step that failed.
int make_dirs(const std::filesystem::path& dir, mode_t mode);

// Unix seconds, never negative.
int64_t now_unix_seconds();

}  // namespace holvik::state
