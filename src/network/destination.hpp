#pragma once
// Where an authenticated CONNECT may go: the step from the host text a tool
// wrote to the address the proxy connects to. Pure functions, fuzzed as one
// path (fuzz/connect_destination.cpp).
//
// What it defends against, and how:
// - Text that one part of the system reads differently from another (a NUL
//   cutting a C string short, "127.1" or "0x7f000001" that the C library's
//   lenient parser takes for an address): a host must be a strict address
//   literal (exactly what inet_pton accepts, no scope) or a plain DNS name
//   (ASCII letters, digits, '-', '_', dots; nothing inet_aton would read as
//   an address). Anything else is refused before any lookup.
// - The proxy reopening what the filtered sandbox's firewall closed: every
//   address a name resolves to is checked, and when any of them is a
//   loopback, unspecified or link-local address (169.254.0.0/16 holds cloud
//   metadata services), in any spelling (IPv4-mapped and -compatible IPv6
//   included), the request is refused. Private LAN ranges stay reachable.
// - A blocked address reached under another spelling or through a name: a
//   blocked-hosts entry that is an address also matches every resolved
//   address of the destination, compared as addresses.
// - A second lookup answering differently: the proxy connects only to the
//   endpoints returned here, which are the addresses that were checked.
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace holvik::network::proxy {

struct Destination {
  std::string host;  // as the tool wrote it (and as events report it)
  uint16_t port = 0;
  // Set when host is an address literal: no lookup is made.
  std::optional<asio::ip::address> literal;
};

// The destination named by host (as split from the target), or nothing when
// the text is neither a strict address literal nor a plain DNS name. A host
// that was written in brackets must be an IPv6 literal.
std::optional<Destination> parse_destination(std::string_view host, uint16_t port, bool bracketed);

// IPv4-mapped IPv6 addresses as the IPv4 address they stand for.
asio::ip::address canonical(const asio::ip::address& a);

// Loopback, unspecified ("this network") or link-local, in any spelling.
bool forbidden_address(const asio::ip::address& a);

// The blocked-hosts entries that are addresses (after the usual
// normalisation; brackets allowed), canonical.
std::vector<asio::ip::address> blocked_addresses(const std::vector<std::string>& blocked_hosts);

enum class Refusal { kInvalidHost, kBlocked, kForbiddenAddress };

// The endpoints to try, in order, for a destination whose addresses are
// `resolved` (the literal, or a lookup's answer): every one of them canonical
// and checked. A refusal when any address is forbidden or blocked.
std::variant<std::vector<asio::ip::tcp::endpoint>, Refusal> checked_endpoints(
    const std::vector<asio::ip::address>& resolved, uint16_t port,
    const std::vector<asio::ip::address>& blocked);

}  // namespace holvik::network::proxy
