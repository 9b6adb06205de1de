#pragma once
// The installed tools of every profile the user has, found on the blocking
// pool (each detection runs the tool's version probe) while the calling
// task waits. Profiles are loaded afresh from the configuration directory.
#include <asio/awaitable.hpp>
#include <filesystem>
#include <vector>

#include "discovery/detect.hpp"
#include "util/result.hpp"

namespace holvik::discovery {

// The detected tools in profile order, or the run time's text when the
// blocking task failed.
asio::awaitable<util::Result<std::vector<DetectedTool>>> scan_installed_tools(std::filesystem::path config_dir);

}  // namespace holvik::discovery
