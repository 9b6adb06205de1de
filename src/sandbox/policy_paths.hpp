#pragma once
// Profile path entries and variable templates. A profile names host paths
// with placeholders for places known only at launch ("{workspace}", "{home}",
// "{config_dir}", "~/"); these functions turn them into host paths and texts.
// Resolution is purely textual: it touches no file, keeps "." and ".." and
// follows no link. Deciding whether the result is safe to expose is the
// trust check's and the sandbox builder's job.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace holvik::sandbox {

// The host path an entry denotes, or nothing when it cannot be resolved: an
// empty or relative entry, "~" alone or with a user name, a missing base, an
// unknown placeholder, a placeholder followed by anything but "/" (so
// "{workspace}../x" names nothing), or an entry holding a NUL byte (which would silently
// shorten the path handed to the operating system).
std::optional<std::filesystem::path> resolve_policy_path(std::string_view entry,
                                                         const std::filesystem::path& workspace,
                                                         const std::optional<std::filesystem::path>& home,
                                                         const std::optional<std::filesystem::path>& config_dir);

// The value with "{workspace}", "{home}", "{config_dir}" and "{project_id}"
// replaced in that order, each pass on the result of the previous one; a
// placeholder whose base is absent stays.
std::string expand_template_value(std::string_view value, const std::filesystem::path& workspace,
                                  const std::optional<std::filesystem::path>& home,
                                  const std::optional<std::filesystem::path>& config_dir,
                                  std::string_view project_id);

// Every occurrence of `from` replaced by `to`, scanning left to right.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace holvik::sandbox
