#pragma once
// The per-session filtering proxy: a loopback HTTP proxy that is the only
// way out of a filtered sandbox.
//
// What it defends against, and how:
// - Other local processes using the session's way out: every request must
//   carry the session's Basic credentials (a fresh random token), compared
//   in constant time once the lengths match.
// - Traffic the user cannot see or refuse: only CONNECT is relayed, after a
//   check against the environment's blocked hosts; plain HTTP is answered
//   with a fixed refusal and never forwarded. Every answered request becomes
//   a NetEvent for the page.
// - A client that talks without end before it has authenticated: the request
//   head is capped at 64 KiB while it is read and must arrive within a time
//   limit; either failure closes the connection with no reply and no event.
//   An upstream that neither answers nor refuses is given up after a time
//   limit too (502, as for a refused connect).
// - One tool, or several sessions' tools together, taking every descriptor
//   of the application (and with them the other sessions' way out, and the
//   application's own files): the application raises its descriptor limit
//   to what the system grants; every proxy charges what it holds
//   (connections, the sockets it opens onward, refused sockets that linger,
//   relay pipes, lookups) to its share of one process-wide budget that
//   leaves the application a reserve; the shares shrink as sessions start,
//   so that the running ones at their shares always leave one more share
//   free (see network/descriptor_budget.hpp). Past its share a proxy gives
//   new connections a 503 and closes them (a lookup refused for it gets a
//   "503 descriptor share full" event); only that session is refused.
// - One session's tunnels using up the local ports towards one server that
//   other sessions need too: a session holds at most
//   `max_tunnels_per_destination` tunnels to one address and port at once;
//   past it a 503 and a "503 too many tunnels to one destination" event.
// - Any local process (no token needed) starving the session's own tool:
//   connections that have not delivered their head yet are capped apart;
//   when that cap is reached the one that has waited longest gets a 503 and
//   makes room. A tool's request head arrives with its connection, so it is
//   read long before a flood could push it out.
// - Reaching what the sandbox's firewall closed (services on the host's
//   loopback, cloud metadata) or a blocked address under another spelling:
//   see network/destination.hpp. Those refusals get 403 and a "blocked"
//   event, so the user sees a scan.
// - A client that never reads pinning memory: the relay keeps at most
//   kMaxUnsentBytes unsent per socket before it stops reading the far side,
//   and clamps the far side's window (kStalledWindow) while it waits; a
//   tunnel that flows keeps the window the kernel gives it.
// - A flood of refused requests hiding the real ones from the user: every
//   answered request's events are kept; refusals are coalesced on their way
//   to the page (launcher/event_forwarder.hpp).
// - Descriptor leaks into spawned tools: every socket is close-on-exec.
// - One tool's slow name lookups stalling every session (a DNS server that
//   never answers holds a lookup for about ten seconds): names are resolved
//   asynchronously on the network loops (network/resolver.hpp), never on a
//   pool that launches and diffs share; a session has at most
//   `max_lookups` in flight, and beyond it a CONNECT gets a 502 at once
//   with a "502 too many lookups" event; a lookup whose client hangs up
//   (whatever it sent before) is abandoned and frees its place at once.
//   Address literals need no lookup.
// - One tool flooding the resolver every session shares: a session starts
//   at most `lookups_per_second` lookups on average (`lookup_burst` at
//   once); beyond it a 502 at once and a "502 lookup rate exceeded" event,
//   no query sent.
// - Data leaving in names (or in addresses and ports) unseen: a lookup or a
//   connect that fails still reached the network, so it gets an event too
//   ("502 lookup failed" with the name, "502 connect failed"), coalesced
//   like every refusal.
//
// The proxy serves one request per connection. Connections are not tracked:
// stopping the proxy closes its listener, and tunnels already open run on
// until one of their ends closes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "async/channel.hpp"
#include "network/proxy_text.hpp"
#include "util/result.hpp"

namespace holvik::network::proxy {

using EventReceiver = async::Channel<NetEvent>::Receiver;

struct ProxyBindError {
  std::string address;
  std::string error;
  // "bind error on {}: {}"
  std::string text() const;
};

struct ProxyOptions {
  // Time a client has to deliver its whole request head.
  std::chrono::milliseconds head_time_limit{30000};
  // Time an upstream has to resolve and accept the connection; past it the
  // client gets the bare 502, as for any failed connect.
  std::chrono::milliseconds connect_time_limit{30000};
  // Connections open at once (each tunnel holds two descriptors); beyond
  // it new connections get a 503. 0: derived from the descriptor limit.
  size_t max_connections = 0;
  // Connections still delivering their head; 0: a quarter of the
  // connection cap, at most 256.
  size_t max_unauthenticated = 0;
  // Name lookups of the session in flight at once.
  size_t max_lookups = 8;
  // Name lookups the session may start per second on average, and at once
  // after a quiet spell.
  double lookups_per_second = 20;
  double lookup_burst = 40;
  // Tunnels of the session to one address and port at once; 0: a
  // sixteenth of the system's local port range.
  size_t max_tunnels_per_destination = 0;
  // Name servers ("ip:port,…") in place of the system's; tests only.
  std::string name_servers;
};

// The running proxy. Dropping it stops the accept loop (a failed send is
// ignored); the rest is simply released.
struct ProxyHandle {
  std::optional<async::Signal::Sender> stop;
  std::string token;
  // Taken out once by whoever forwards the events. The channel ends when the
  // accept loop and every connection are done.
  std::optional<EventReceiver> events;
  uint16_t port = 0;

  ProxyHandle() = default;
  ProxyHandle(ProxyHandle&&) = default;
  ProxyHandle& operator=(ProxyHandle&&) = default;
  ~ProxyHandle();
};

// Binds 127.0.0.1 on a port the system chooses and starts the accept loop on
// the run time. The lists are copied: a later change of the environment does
// not reach a running proxy.
util::Result<ProxyHandle, ProxyBindError> start_proxy(std::vector<std::string> expected_domains,
                                                      std::vector<std::string> blocked_hosts,
                                                      ProxyOptions options = {});

// Tunnels relaying on each network loop now (every proxy of the process
// together), in loop order.
std::vector<size_t> relays_per_loop();

}  // namespace holvik::network::proxy
