#pragma once
// Keeps a descriptor on our own executable from the first moment of the
// process, so that re-executing ourselves as the filtered-network helper
// starts the very file we were started from even after an update or rebuild
// replaced it on disk.
#include <optional>
#include <string>

#include "util/result.hpp"

namespace holvik::self_exec {

// Opens /proc/self/exe (O_PATH, close-on-exec) once; a failure is ignored.
void init_self_exec();
// The kept descriptor, if any.
std::optional<int> exe_fd();
// "/proc/{pid}/fd/{fd}" through the kept descriptor, else the executable's
// path; fails with "resolve holvik helper exe: {}".
util::Result<std::string> helper_path();
// True when the file we were started from is no longer on disk by its name.
bool binary_was_replaced();

}  // namespace holvik::self_exec
