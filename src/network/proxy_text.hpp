#pragma once
// The filtering proxy's texts and pure helpers: credentials, targets, the
// request event and the exact bytes of every reply. Kept apart from the
// server so that they can be tested and fuzzed without sockets.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "network/targets.hpp"
#include "util/json.hpp"

namespace holvik::network::proxy {

// One request the proxy answered.
struct NetEvent {
  // Milliseconds since the Unix epoch. A 64-bit count holds every instant
  // the clock can show for the next half a billion years.
  uint64_t ts_ms = 0;
  std::string method;
  std::string host;
  uint16_t port = 0;
  uint64_t bytes = 0;
  bool expected = false;
  std::string status;

  bool operator==(const NetEvent&) const = default;
};

// False for an answered request (`open`, `tunnel`); true for every refusal
// (the client got a 4xx or 5xx of ours and no tunnel).
bool is_refusal(const NetEvent& event);

// The seven members in their fixed order, then "refused" (is_refusal): the
// page draws a refusal as one from this flag, never from the status or
// method text.
Json to_json(const NetEvent& event);

inline constexpr std::string_view kStatusAuthMissing = "auth-missing";
inline constexpr std::string_view kStatusAuthInvalid = "auth-invalid";
inline constexpr std::string_view kStatusBlocked = "blocked";
inline constexpr std::string_view kStatusOpen = "open";
inline constexpr std::string_view kStatusTunnel = "tunnel";
inline constexpr std::string_view kStatusPlainRefused = "502 plain HTTP refused";
// A CONNECT to a name while the session already waits on its limit of
// lookups: answered with the bare 502 at once.
inline constexpr std::string_view kStatusTooManyLookups = "502 too many lookups";
// A CONNECT to a name beyond the session's lookups per second: the bare 502
// at once, no query sent.
inline constexpr std::string_view kStatusLookupRate = "502 lookup rate exceeded";
// A name that has no address, whose lookup got no answer in time, or whose
// client hung up before the answer: the name went out to the resolver, so
// the user sees it. The bare 502 (when the client is still there).
inline constexpr std::string_view kStatusLookupFailed = "502 lookup failed";
// No address of the host accepted the connection in time: the bare 502.
inline constexpr std::string_view kStatusConnectFailed = "502 connect failed";
// The session's share of the process's descriptors has no room for the
// lookup or the connection onward: the 503.
inline constexpr std::string_view kStatusShareFull = "503 descriptor share full";
// The session already holds its limit of tunnels to the address and port it
// would connect to (each uses one of the local ports towards it): the 503.
inline constexpr std::string_view kStatusDestinationFull = "503 too many tunnels to one destination";

inline constexpr std::string_view kAuthBody = "holvik proxy: missing or invalid Proxy-Authorization\n";
inline constexpr std::string_view kPlainBody = "holvik v0.0.1 does not forward plain HTTP. Use HTTPS.\n";
inline constexpr std::string_view kReplyForbidden = "HTTP/1.1 403 Forbidden\r\n\r\n";
inline constexpr std::string_view kReplyBadGateway = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
// Sent (then the connection closes) to a client that finds the proxy or the
// bridge at its connection cap, or that waited for its head while newer
// clients needed the room.
inline constexpr std::string_view kReplyBusy =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 57\r\n"
    "Connection: close\r\n\r\nholvik proxy: too many open connections, try again later\n";
inline constexpr std::string_view kReplyEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

// The 407 reply (head and body) and the 502 reply to methods other than
// CONNECT, byte for byte.
const std::string& auth_required_reply();
const std::string& plain_refused_reply();

// 32 lower-case hexadecimal characters from a fresh random version-4 UUID.
std::string generate_token();

// "Basic " and the padded standard Base64 of "holvik:" and the token: the one
// Proxy-Authorization value the proxy accepts.
std::string basic_auth_value(std::string_view token);

// Equal lengths are compared over every byte, so the time taken does not
// show where the first difference is.
bool credentials_match(std::string_view provided, std::string_view expected);

// Unix time in whole milliseconds; 0 before the epoch.
uint64_t now_ms();

}  // namespace holvik::network::proxy
