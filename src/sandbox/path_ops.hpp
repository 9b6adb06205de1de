#pragma once
// Component-wise path comparisons used when deciding what a sandbox may see.
// Repeated and trailing separators and "." components do not count; ".." is
// kept as a component unless a function says it resolves it; no symbolic
// link is followed and no file is touched.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace holvik::sandbox {

// The components of a path ("/" first for an absolute path).
std::vector<std::string> path_components(const std::filesystem::path& p);

// p equals base or lies below it.
bool path_at_or_under(const std::filesystem::path& p, const std::filesystem::path& base);
// p lies strictly below base.
bool path_strictly_under(const std::filesystem::path& p, const std::filesystem::path& base);
// path_at_or_under(p, base / tail) for a relative tail, without building
// that path (the tables of home locations are asked this many times a
// launch).
bool path_at_or_under_joined(const std::filesystem::path& p, const std::filesystem::path& base, std::string_view tail);

// The path with "." removed and ".." taken back textually ("/.." stays "/"),
// without a trailing separator. A relative path keeps its leading "..".
std::filesystem::path normalise_lexically(const std::filesystem::path& p);

// p below base, as the relative remainder (empty when they are equal).
// Only meaningful when path_at_or_under(p, base).
std::filesystem::path remainder_under(const std::filesystem::path& p, const std::filesystem::path& base);

}  // namespace holvik::sandbox
