// From the request head a tool sends to the address the proxy connects to:
// the literal path and the lookup path (with a stand-in resolver fed by the
// input). Whatever the bytes, the host that is reported is the host that was
// checked, a literal is exactly what inet_pton reads from that host, and the
// endpoints to connect are exactly the checked addresses, none of them
// loopback, unspecified, link-local or blocked.
// sources: src/network/destination.cpp src/network/targets.cpp src/network/http_head.cpp src/environment/hosts.cpp src/environment/unicode_lower.cpp src/util/text.cpp
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <variant>

#include "network/destination.hpp"
#include "network/http_head.hpp"
#include "network/targets.hpp"

using namespace holvik::network;
using namespace holvik::network::proxy;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

bool loopbackish(const asio::ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return b[0] == 127 || b[0] == 0 || (b[0] == 169 && b[1] == 254);
  }
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return loopbackish(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  auto b = v6.to_bytes();
  bool zero96 = true;
  for (int i = 0; i < 12; ++i) zero96 = zero96 && b[i] == 0;
  return zero96 || v6.is_loopback() || v6.is_unspecified() || v6.is_link_local();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // First byte: how many bytes of target follow; the rest feeds the resolver.
  size_t target_len = std::min<size_t>(data[0], size - 1);
  std::string target(reinterpret_cast<const char*>(data) + 1, target_len);
  const uint8_t* rest = data + 1 + target_len;
  size_t rest_size = size - 1 - target_len;

  auto request = parse_proxy_head("CONNECT " + target + " HTTP/1.1\r\n\r\n");
  if (!request) return 0;
  auto [host, port] = split_host_port(request->target, 443);
  const bool bracketed = request->target.starts_with('[');
  auto destination = parse_destination(host, port, bracketed);
  if (!destination) return 0;

  // What is reported is exactly the host that was checked.
  check(destination->host == host && destination->port == port);
  for (unsigned char c : host) check(c > 0x20 && c < 0x7f);

  std::vector<asio::ip::address> resolved;
  if (destination->literal) {
    // The literal is what a strict parser reads from the whole host.
    in6_addr v6{};
    in_addr v4{};
    check(bracketed == destination->literal->is_v6());
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
      check(destination->literal->is_v4());
      check(std::memcmp(destination->literal->to_v4().to_bytes().data(), &v4, 4) == 0);
    } else {
      check(::inet_pton(AF_INET6, host.c_str(), &v6) == 1);
      check(destination->literal->is_v6());
      check(std::memcmp(destination->literal->to_v6().to_bytes().data(), &v6, 16) == 0);
    }
    resolved.push_back(*destination->literal);
  } else {
    // A name: never something the C library would read as an address.
    in_addr v4{};
    check(::inet_aton(host.c_str(), &v4) == 0);
    // The stand-in resolver answers with addresses taken from the input.
    while (rest_size >= 5 && resolved.size() < 8) {
      if (rest[0] & 1) {
        asio::ip::address_v6::bytes_type b;
        if (rest_size < 17) break;
        std::memcpy(b.data(), rest + 1, 16);
        resolved.emplace_back(asio::ip::address_v6(b));
        rest += 17, rest_size -= 17;
      } else {
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), rest + 1, 4);
        resolved.emplace_back(asio::ip::address_v4(b));
        rest += 5, rest_size -= 5;
      }
    }
  }

  const std::vector<std::string> entries = {"192.0.2.1", "[2001:db8::1]", "example.com", "10.0.0.0:80"};
  auto blocked = blocked_addresses(entries);
  auto checked = checked_endpoints(resolved, port, blocked);
  if (auto* endpoints = std::get_if<std::vector<asio::ip::tcp::endpoint>>(&checked)) {
    // Connected to: the checked addresses, in order, nothing else.
    check(endpoints->size() == resolved.size());
    for (size_t i = 0; i < resolved.size(); ++i) {
      const auto& ep = (*endpoints)[i];
      check(ep.port() == port);
      check(ep.address() == canonical(resolved[i]));
      check(!loopbackish(ep.address()) && !forbidden_address(ep.address()));
      for (const auto& b : blocked) check(ep.address() != b);
      check(ep.address() != asio::ip::make_address("192.0.2.1"));
      check(ep.address() != asio::ip::make_address("10.0.0.0"));
    }
  } else {
    bool any_bad = false;
    for (const auto& a : resolved) {
      auto c = canonical(a);
      any_bad = any_bad || forbidden_address(c) || c == asio::ip::make_address("192.0.2.1") ||
                c == asio::ip::make_address("2001:db8::1") || c == asio::ip::make_address("10.0.0.0");
    }
    check(any_bad);
  }
  return 0;
}
