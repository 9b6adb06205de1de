#pragma once
// The parent and the final name of a path, read the way the state files'
// callers expect: repeated separators, a trailing separator and "."
// components other than a leading one do not count, so "dir/file/" names
// "file" in "dir"; ".." is a component of its own and is not a name.
#include <filesystem>
#include <optional>
#include <string>

namespace holvik::state {

// Nothing for "" and "/"; the empty path for a bare relative name.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path);
// Nothing when the last component is "/", "." or "..".
std::optional<std::string> file_name_of(const std::filesystem::path& path);

}  // namespace holvik::state
