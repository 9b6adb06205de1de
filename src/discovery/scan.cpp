/*
 * Loads the profiles on the calling task, then runs detection over them on the blocking pool and
 * returns the tools or the failure text.
 */
#include "discovery/scan.hpp"

#include <exception>
#include <optional>
#include <string>

#include "async/blocking.hpp"

namespace holvik::discovery {
namespace {

// Named, not a lambda written inside co_await (see async/blocking.hpp).
struct ToolScan {
  std::vector<profile::Profile> profiles;
  std::vector<DetectedTool> operator()() const { return detect_tools(Host::current(), profiles); }
};

}  // namespace

asio::awaitable<util::Result<std::vector<DetectedTool>>> scan_installed_tools(std::filesystem::path config_dir) {
  ToolScan scan{profile::load_all(config_dir)};
  std::vector<DetectedTool> tools;
  std::optional<std::string> failure;
  try {
    tools = co_await async::on_blocking_pool(std::move(scan));
  } catch (const std::exception& e) {
    // The text is copied because it may not outlive the exception; the result is then returned
    // outside the handler.
    failure = e.what();
  }
  if (failure) co_return util::Err{std::move(*failure)};
  co_return tools;
}

}  // namespace holvik::discovery
