#pragma once
// Name lookups for the proxies: asynchronous and cancellable (c-ares), run
// on the calling network loop, never on a thread of their own.
//
// What it defends against, and how:
// - One tool's lookups stalling everybody: a name whose DNS server never
//   answers costs a query and a timer on the loop, never a thread, so no
//   pool that launches, diffs or other sessions need fills up.
// - The cost of a lookup: each network loop keeps one c-ares channel (the
//   resolver configuration read once, its sockets shared), made anew only
//   when /etc/resolv.conf changes; off the loops a lookup gets a channel of
//   its own.
// - Lookups that nobody waits for any more: when the time limit passes or
//   the client that asked hangs up (whatever it sent before), the waiter is
//   woken at once and the answer dropped, so whatever counts the lookup
//   (the session's lookups in flight) is free again. c-ares cannot take
//   back one query of a shared channel: it runs out on c-ares' own time
//   limits, costing no descriptor of its own; callers bound how many they
//   start per second.
// - Descriptor leaks into spawned tools: the resolver's sockets are made
//   close-on-exec in the call that creates them.
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace holvik::network {

// The addresses of a name, at most 32; empty when it has none (or holds a
// NUL). Nothing when no answer came before `until`, or when `waiter` (the
// client that asked, if given) hung up meanwhile; the lookup is then
// abandoned (see above). `servers` replaces the system's name servers ("ip:port,…");
// empty: the system's configuration. Runs on the calling coroutine's
// executor, which must run one handler at a time.
// `ttl` (if given) gets how long the answer may be kept: the shortest
// time to live of its records, 0 when it has none (or came from the hosts
// file).
asio::awaitable<std::optional<std::vector<asio::ip::address>>> resolve_name(
    std::string host, std::chrono::steady_clock::time_point until, std::string servers = {},
    asio::ip::tcp::socket* waiter = nullptr, std::chrono::seconds* ttl = nullptr);

}  // namespace holvik::network
