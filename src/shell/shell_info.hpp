#pragma once
#include <string>

namespace holvik::shell {
// The shell's name and version as the build text shows them.
std::string shell_name();
std::string shell_version();
}  // namespace holvik::shell
