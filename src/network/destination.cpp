#include "network/destination.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "environment/hosts.hpp"

namespace holvik::network::proxy {
namespace {

constexpr size_t kMaxNameLength = 253;
constexpr size_t kMaxLabelLength = 63;

bool name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Exactly inet_pton's forms; the text is copied so no NUL can cut it short.
std::optional<asio::ip::address> strict_literal(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  char buf[INET6_ADDRSTRLEN + 1] = {};
  std::memcpy(buf, text.data(), text.size());
  in_addr v4{};
  if (::inet_pton(AF_INET, buf, &v4) == 1) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &v4, 4);
    return asio::ip::address(asio::ip::address_v4(b));
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, buf, &v6) == 1) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &v6, 16);
    return asio::ip::address(asio::ip::address_v6(b));
  }
  return std::nullopt;
}

// What the C library would take for an IPv4 address while resolving a name:
// inet_aton's forms ("127.1", "2130706433", "0x7f000001", "0177.0.0.1").
bool lenient_ipv4(std::string_view text) {
  char buf[kMaxNameLength + 2] = {};
  std::memcpy(buf, text.data(), std::min(text.size(), kMaxNameLength + 1));
  in_addr ignored{};
  return ::inet_aton(buf, &ignored) != 0;
}

bool plain_name(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  if (s.empty() || s.size() > kMaxNameLength) return false;
  size_t label = 0;
  bool digits_only = true;  // the current label
  for (char c : s) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      digits_only = true;
      continue;
    }
    if (!name_byte(c) || ++label > kMaxLabelLength) return false;
    digits_only = digits_only && c >= '0' && c <= '9';
  }
  // No top-level domain is all digits: such a text is an address written
  // in some form the strict parser refused ("192.0.2.1.", "1.2.3.4.5").
  return label != 0 && !digits_only;
}

bool v4_forbidden(const asio::ip::address_v4& a) {
  auto b = a.to_bytes();
  return b[0] == 0 || b[0] == 127 || (b[0] == 169 && b[1] == 254);
}

}  // namespace

std::optional<Destination> parse_destination(std::string_view host, uint16_t port, bool bracketed) {
  auto literal = strict_literal(host);
  if (bracketed) {
    if (!literal || !literal->is_v6()) return std::nullopt;
    return Destination{std::string(host), port, literal};
  }
  if (literal) return literal->is_v4() ? std::optional(Destination{std::string(host), port, literal}) : std::nullopt;
  if (!plain_name(host) || lenient_ipv4(host)) return std::nullopt;
  return Destination{std::string(host), port, std::nullopt};
}

asio::ip::address canonical(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6() && a.to_v6().scope_id() != 0) return asio::ip::address(asio::ip::address_v6(a.to_v6().to_bytes()));
  return a;
}

bool forbidden_address(const asio::ip::address& address) {
  asio::ip::address a = canonical(address);
  if (a.is_v4()) return v4_forbidden(a.to_v4());
  auto v6 = a.to_v6();
  if (v6.is_unspecified() || v6.is_loopback() || v6.is_link_local()) return true;
  // ::a.b.c.d (IPv4-compatible, long deprecated): never a real destination.
  auto b = v6.to_bytes();
  return std::all_of(b.begin(), b.begin() + 12, [](unsigned char x) { return x == 0; });
}

std::vector<asio::ip::address> blocked_addresses(const std::vector<std::string>& blocked_hosts) {
  std::vector<asio::ip::address> out;
  for (const auto& entry : blocked_hosts) {
    auto normalized = environment::normalize_blocked_host(entry);
    if (!normalized) continue;
    std::string_view text = *normalized;
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    if (auto a = strict_literal(text)) out.push_back(canonical(*a));
  }
  return out;
}

std::variant<std::vector<asio::ip::tcp::endpoint>, Refusal> checked_endpoints(
    const std::vector<asio::ip::address>& resolved, uint16_t port, const std::vector<asio::ip::address>& blocked) {
  std::vector<asio::ip::tcp::endpoint> out;
  out.reserve(resolved.size());
  for (const auto& r : resolved) {
    asio::ip::address a = canonical(r);
    if (forbidden_address(a)) return Refusal::kForbiddenAddress;
    if (std::find(blocked.begin(), blocked.end(), a) != blocked.end()) return Refusal::kBlocked;
    out.emplace_back(a, port);
  }
  return out;
}

}  // namespace holvik::network::proxy
