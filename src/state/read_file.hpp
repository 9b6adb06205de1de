#pragma once
// Reading one of the application's own files whole, with a size cap.
//
// The files live in a directory the user controls, so anything may stand
// under their names: only a regular file is read (a FIFO must not hang
// start-up, a device must not be drained), and never more than the cap.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace holvik::state {

// The content; nothing when the file does not exist. Every other failure is
// an error whose text is the operating system's message or "not a regular
// file" / "file is larger than {} bytes".
util::Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path,
                                                           size_t max_bytes);

}  // namespace holvik::state
