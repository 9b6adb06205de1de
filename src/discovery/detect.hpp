#pragma once
// Tool discovery: which profiles' tools are installed on this host. For one
// profile, detect_tool finds the executable (names first, then places: every
// search path and PATH are tried for the first name before the second), the
// desktop entry that belongs to it, the version it reports and how it was
// packaged. Nothing is kept between calls.
//
// Finding a tool runs it once with its profile's version arguments. The tool
// is whatever file sits under that name, so the probe is held to a time
// limit, an output cap, no input and none of our descriptors (version.hpp).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "discovery/host.hpp"
#include "profile/profile.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace holvik::discovery {

enum class DetectionSource { CliBinary, DesktopEntryExec, AppBundle };
enum class Packaging { Native, Snap, Flatpak };

// "cli_binary", "desktop_entry_exec", "app_bundle".
std::string_view detection_source_word(DetectionSource source);
// "native", "snap", "flatpak".
std::string_view packaging_word(Packaging packaging);

struct DetectedTool {
  std::string profile_id;
  std::string profile_name;
  std::filesystem::path binary_path;
  std::optional<std::filesystem::path> desktop_file_path;
  std::optional<std::string> version;
  DetectionSource detection_source = DetectionSource::CliBinary;
  bool cli_tool = false;
  profile::ToolUi ui = profile::ToolUi::Cli;
  Packaging packaging = Packaging::Native;
  bool operator==(const DetectedTool&) const = default;
};

// From the executable's path, then the desktop entry's path.
Packaging packaging_of(const std::filesystem::path& binary,
                       const std::optional<std::filesystem::path>& desktop_entry);

// The tool of one profile, or nothing when neither an executable nor a
// desktop entry is found. Never fails otherwise; blocks for up to the version
// probe's time limit.
std::optional<DetectedTool> detect_tool(const Host& host, const profile::Profile& profile);
// The executable detect_tool would answer, found the same way, without
// running it (a launch needs only the path).
std::optional<std::filesystem::path> find_tool_executable(const Host& host, const profile::Profile& profile);
std::optional<std::filesystem::path> find_tool_executable(const profile::Profile& profile);
std::optional<DetectedTool> detect_tool(const profile::Profile& profile);

// Every detected tool, in profile order.
std::vector<DetectedTool> detect_tools(const Host& host, const std::vector<profile::Profile>& profiles);

// Keys profile_id, profile_name, binary_path, desktop_file_path (left out
// when none), version (left out when none), detection_source, cli_tool, ui,
// packaging. Fails with "path contains invalid UTF-8 characters".
util::Result<Json> detected_tool_json(const DetectedTool& tool);
util::Result<Json> detected_tools_json(const std::vector<DetectedTool>& tools);

}  // namespace holvik::discovery
