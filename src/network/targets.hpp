#pragma once
// Where a proxy request wants to go, taken from text the client wrote. Pure
// functions over untrusted text, fuzzed on their own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace holvik::network::proxy {

// "host:port", "[v6]:port" or a bare host; a missing or malformed port gives
// the default.
std::pair<std::string, uint16_t> split_host_port(std::string_view s, uint16_t default_port);

// The authority of an absolute http:// or https:// target (may be empty).
std::optional<std::string> extract_host_from_absolute_url(std::string_view s);

}  // namespace holvik::network::proxy
