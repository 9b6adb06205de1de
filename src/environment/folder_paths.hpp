#pragma once
// What a workspace folder given by the page must look like before it is
// stored. A relative path would be resolved against whatever directory the
// application or a launch happens to run in; a NUL byte would be cut short
// by every system call, so the folder bound would not be the folder shown.
#include <filesystem>
#include <optional>
#include <string>

namespace holvik::environment {

// The refusal text for a folder that cannot be stored, or nothing when it
// is fine: "folder path must be absolute: {}", "folder path contains a NUL
// byte: {}" (the path, lossily as UTF-8, a NUL shown as \0).
std::optional<std::string> folder_path_problem(const std::filesystem::path& folder);

}  // namespace holvik::environment
