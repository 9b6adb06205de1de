/*
 * Tests a folder path for a NUL byte before testing that it is absolute, so a path with both
 * problems is reported for the NUL.
 */
#include "environment/folder_paths.hpp"

#include "util/format.hpp"
#include "util/text.hpp"

namespace holvik::environment {

std::optional<std::string> folder_path_problem(const std::filesystem::path& folder) {
  const std::string& raw = folder.native();
  // The string carries its own length, so a NUL is found wherever it stands.
  if (raw.find('\0') != std::string::npos) {
    std::string shown;
    for (char c : raw) {
      if (c == '\0')
        shown.append("\\0");
      else
        shown.push_back(c);
    }
    return util::format("folder path contains a NUL byte: {}", util::lossy_utf8(shown));
  }
  if (!folder.is_absolute()) return util::format("folder path must be absolute: {}", util::lossy_utf8(raw));
  return std::nullopt;
}

}  // namespace holvik::environment
