#pragma once
// Semantic versions (major.minor.patch with an optional pre-release and
// build part) and their precedence, for deciding whether an offered update
// is strictly newer than the running build.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace holvik::update {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty for a release
};

// Strict: no leading zeros in numeric parts, no empty identifiers, ASCII
// alphanumerics and '-' only; a leading "v" is not accepted. Build metadata
// after '+' is checked and ignored.
std::optional<Version> parse_version(std::string_view text);
// <0, 0, >0 by semantic-version precedence.
int compare(const Version& a, const Version& b);

}  // namespace holvik::update
