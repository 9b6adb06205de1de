// Target splitting never crashes, always yields a port, and agrees with how
// a well-formed "host:port" or "[v6]:port" was put together.
// sources: src/network/targets.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "network/targets.hpp"

using namespace holvik::network::proxy;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint16_t port = static_cast<uint16_t>(data[0] << 8 | data[1]);
  std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);

  auto [host, got] = split_host_port(text, 443);
  check(host.size() <= text.size());
  check(text.find(host) != std::string_view::npos);

  // Put together from parts, a target splits back into them.
  const bool bracketed = text.find(']') == std::string_view::npos;
  if (text.find(':') == std::string_view::npos && !text.starts_with('[')) {
    auto [h, p] = split_host_port(std::string(text) + ":" + std::to_string(port), 1);
    check(h == text && p == port);
    auto [h2, p2] = split_host_port(text, 8080);
    check(h2 == text && p2 == 8080);
  }
  if (bracketed) {
    auto [h, p] = split_host_port("[" + std::string(text) + "]:" + std::to_string(port), 1);
    check(h == text && p == port);
  }
  // Whatever follows the last colon, a port is only ever what was written
  // there, or the default.
  auto [h3, p3] = split_host_port(std::string(text) + ":+" + std::to_string(port), 7);
  check(p3 == port || text.starts_with('['));
  (void)h3;

  auto authority = extract_host_from_absolute_url(text);
  if (authority) check(authority->find('/') == std::string::npos && authority->size() <= text.size());
  return 0;
}
