#pragma once
// The files a git config file pulls in (`include.path`, and the `path` of
// every `includeIf` section, whatever its condition): git reads them as if
// they were part of the config, so a command they name runs like one in
// the config itself.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace holvik::sandbox::git_includes {

// The raw path values, in file order, from the text of a config file.
std::vector<std::string> include_values(std::string_view config_text);

// Where git looks for one such value: relative to the folder of the file
// that names it, "~/" in the home folder. Nothing for forms that cannot be
// worked out here ("~user/", "%(prefix)/", an empty value, a NUL byte).
std::optional<std::filesystem::path> include_target(std::string_view value, const std::filesystem::path& config_file,
                                                    const std::optional<std::filesystem::path>& home);

// How deep git follows includes inside includes.
inline constexpr int kIncludeDepth = 10;

}  // namespace holvik::sandbox::git_includes
