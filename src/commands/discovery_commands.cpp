// The scans block on the file system, on each tool's version probe and on
// the Secret Service, so they run on the blocking pool; the command's task
// only waits for them.
#include "commands/discovery_commands.hpp"

#include "async/blocking.hpp"
#include "discovery/credentials.hpp"
#include "discovery/detect.hpp"
#include "discovery/scan.hpp"
#include "discovery/secret_probe.hpp"
#include "state/app_state.hpp"

namespace holvik::commands {
namespace {

struct CredentialScan {
  std::vector<profile::Profile> profiles;
  std::vector<discovery::DetectedCredential> operator()() const {
    discovery::SecretProbe probe = [](const std::string& match) { return discovery::scan_secret_service_inner(match); };
    return discovery::scan_credentials(discovery::Host::current(), profiles, probe);
  }
};

}  // namespace

asio::awaitable<Json> discovery_scan_tools(Call& call) {
  auto app = call.state<state::AppState>("appState");
  auto tools = co_await discovery::scan_installed_tools(app->config_dir());
  if (!tools.ok()) throw CallError{Json(util::format("join error: {}", tools.error()))};
  co_return unwrap(discovery::detected_tools_json(tools.value()));
}

asio::awaitable<Json> discovery_scan_credentials(Call& call) {
  auto app = call.state<state::AppState>("appState");
  CredentialScan scan{profile::load_all(app->config_dir())};
  auto found = co_await async::on_blocking_pool(std::move(scan));
  Json out = Json::array();
  for (const auto& c : found) out.push_back(discovery::detected_credential_json(c));
  co_return out;
}

}  // namespace holvik::commands
