/*
 * Cuts host, port and authority out of target text by position alone, without checking the host; a
 * port that parse_port refuses becomes the caller's default.
 */
#include "network/targets.hpp"

namespace holvik::network::proxy {
namespace {

// An optional '+', then one or more ASCII digits, at most 65535.
std::optional<uint16_t> parse_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checked at each digit, so v is at most 65535 before a multiplication and a long run of
    // digits cannot wrap around to a valid port.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

}  // namespace

std::pair<std::string, uint16_t> split_host_port(std::string_view s, uint16_t default_port) {
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']', 1);
    if (close != std::string_view::npos) {
      std::string host(s.substr(1, close - 1));
      if (close + 1 < s.size() && s[close + 1] == ':')
        return {std::move(host), parse_port(s.substr(close + 2)).value_or(default_port)};
      return {std::move(host), default_port};
    }
  }
  // "example.org:+443" gives port 443; "example.org:99999" keeps the host and takes the default.
  size_t colon = s.rfind(':');
  if (colon != std::string_view::npos)
    return {std::string(s.substr(0, colon)), parse_port(s.substr(colon + 1)).value_or(default_port)};
  return {std::string(s), default_port};
}

std::optional<std::string> extract_host_from_absolute_url(std::string_view s) {
  std::string_view rest;
  if (s.starts_with("http://"))
    rest = s.substr(7);
  else if (s.starts_with("https://"))
    rest = s.substr(8);
  else
    return std::nullopt;
  return std::string(rest.substr(0, rest.find('/')));
}

}  // namespace holvik::network::proxy
