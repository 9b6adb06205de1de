#pragma once
// Finding a program by name on a search path, the one way every caller
// does it: only absolute PATH entries count (an empty or relative entry
// would resolve against whatever the working directory happens to be), and
// only an executable regular file (after links) is a program.
#include <filesystem>
#include <optional>
#include <string_view>

namespace holvik::process {

// The first match, as joined from the PATH entry. Names with a slash are not
// looked up. With a root other than "/", each candidate is looked at under
// root (a fixture tree standing in for the host); the path returned is still
// the host path.
std::optional<std::filesystem::path> find_on_path(std::string_view name, std::string_view path_var,
                                                  const std::filesystem::path& root = "/");

}  // namespace holvik::process
