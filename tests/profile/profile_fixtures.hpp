#pragma once
// Small profile texts shared by the profile tests.
#include <algorithm>
#include <string>
#include <string_view>

namespace holvik::profile::testing {

// Every required key and nothing else.
inline constexpr std::string_view kMinimalYaml = R"(schema_version: 1
id: tool
name: Tool
version: "1.0"
description: ""
discovery:
  binary_names: [tool]
  version_check:
    cmd: ["{binary}", "--version"]
    expected_pattern: ".*"
launch:
  args_template: ["{user_args}"]
  cli_tool: true
  env: {}
fs_policy:
  network: true
network:
)";

// The text with its first line that starts with `prefix` (indentation
// included) replaced by `line`, or with `line` appended when no line
// matches.
inline std::string with_line(std::string_view prefix, std::string_view line,
                             std::string_view base = kMinimalYaml) {
  std::string text(base);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (std::string_view(text).substr(start, std::min(prefix.size(), end - start)) == prefix) {
      text.replace(start, end - start, line);
      return text;
    }
    start = end + 1;
  }
  return text + std::string(line) + "\n";
}

}  // namespace holvik::profile::testing
