#pragma once
// The browser proxy bridge: a second loopback proxy port for a sandboxed web
// browser, which is pointed at a proxy URL without credentials. The bridge
// adds the session's credentials and relays to the session's filtering
// proxy, but only for the browser's own processes.
//
// What it defends against, and how:
// - Any other local process borrowing the session's credentials: every
//   connection is attributed to a process (lsof, then the /proc parent
//   chain) and admitted only when that process descends from the armed tool.
//   Until the bridge is armed, every connection is dropped.
// - Leaking anything to a refused peer: every refusal is a silent close; the
//   bridge never answers itself (every HTTP reply comes from the proxy).
// - Exhausting the host through the bridge, or starving the browser with a
//   flood of connections from another local process: connections waiting
//   to be attributed are judged together by one lsof run (which lists every
//   connection of the system), one run at a time, each with a time limit
//   and an output cap; so a flood costs one run, not one per connection,
//   and the browser's own connection is judged within two runs. Beyond
//   4096 waiting, new ones are dropped; beyond a cap on those open at once
//   (the bridge's share of the process's descriptor budget, which counts
//   its relay pipes too), new ones get a 503. A peer that is
//   admitted must deliver its head within a time limit and within 65,536
//   counted bytes, enforced while reading.
// - Credentials from the client reaching the proxy first: every header named
//   exactly Proxy-Authorization is removed before the session's is added.
// - Descriptor leaks into spawned tools: every socket is close-on-exec.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/channel.hpp"
#include "util/result.hpp"

namespace holvik::network::browser_bridge {

struct BridgeBindError {
  std::string address;
  std::string error;
  // "bind browser proxy bridge on {}: {}"
  std::string text() const;
};

struct BridgeOptions {
  std::chrono::milliseconds head_time_limit{30000};
  std::chrono::milliseconds lookup_time_limit{5000};
  // Connections open at once; beyond it new ones get a 503. 0: derived
  // from the descriptor limit.
  size_t max_connections = 0;
};

// The process id the bridge admits (with its descendants); 0 while unarmed.
using ArmedPid = std::atomic<uint32_t>;

struct BrowserProxyBridgeHandle {
  std::optional<async::Signal::Sender> stop;
  std::shared_ptr<ArmedPid> armed;
  uint16_t port = 0;

  // Admits the process and its descendants from now on, replacing any
  // earlier one. Process ids 0 and 1 would admit every process on the
  // system: they leave the bridge unarmed.
  void arm(uint32_t pid);

  BrowserProxyBridgeHandle() = default;
  BrowserProxyBridgeHandle(BrowserProxyBridgeHandle&&) = default;
  BrowserProxyBridgeHandle& operator=(BrowserProxyBridgeHandle&&) = default;
  ~BrowserProxyBridgeHandle();
};

// The same text as the proxy's: "Basic " and the padded Base64 of
// "holvik:" and the token.
std::string basic_auth_value(std::string_view token);

// Binds 127.0.0.1 on a port the system chooses and starts the accept loop.
util::Result<BrowserProxyBridgeHandle, BridgeBindError> start_browser_proxy_bridge(uint16_t proxy_port,
                                                                                  std::string_view proxy_token,
                                                                                  BridgeOptions options = {});

}  // namespace holvik::network::browser_bridge
