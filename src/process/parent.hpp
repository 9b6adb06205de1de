#pragma once
// The parent of a process, from /proc/PID/status ("PPid:"). Blocking; empty
// when the entry cannot be read (the process is gone) or makes no sense.
#include <cstdint>
#include <optional>

namespace holvik::process {

std::optional<uint32_t> parent_of(uint32_t pid);

}  // namespace holvik::process
