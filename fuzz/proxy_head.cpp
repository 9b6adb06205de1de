// The request-head readers of the proxy and the browser bridge never crash
// on any input, give the same answer however the bytes are split into reads,
// and keep their bounds: a found head lies within the cap, and a rewritten
// head carries exactly one Proxy-Authorization line (the session's, last)
// with every line ended by CR LF.
// sources: src/network/http_head.cpp src/util/text.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "network/http_head.hpp"

using namespace holvik::network;

namespace {

constexpr std::string_view kAuth = "Basic aG9sdmlrOnRva2Vu";

void check(bool ok) {
  if (!ok) std::abort();
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool names_credentials(std::string_view line) {
  static constexpr std::string_view kName = "proxy-authorization:";
  if (line.size() < kName.size()) return false;
  for (size_t i = 0; i < kName.size(); ++i)
    if (lower(line[i]) != kName[i]) return false;
  return true;
}

// Feeds the bytes in pieces whose sizes come from the first input byte.
template <class Scan>
auto fed_in_pieces(std::string_view input, size_t step, Scan scan) {
  size_t upto = 0;
  for (;;) {
    upto = std::min(input.size(), upto + step);
    auto r = scan(input.substr(0, upto));
    if (r.kind != decltype(r)::kNeedMore || upto == input.size()) return r;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  ProxyHeadScanner whole;
  HeadEnd all_at_once = whole.scan(input);
  ProxyHeadScanner pieces;
  HeadEnd in_pieces = fed_in_pieces(input, step, [&](std::string_view s) { return pieces.scan(s); });
  check(all_at_once.kind == in_pieces.kind && all_at_once.length == in_pieces.length);
  if (all_at_once.kind == HeadEnd::kFound) {
    check(all_at_once.length <= kMaxProxyHeadBytes && all_at_once.length <= input.size());
    check(input[all_at_once.length - 1] == '\n');
  }
  std::string_view head = all_at_once.kind == HeadEnd::kFound ? input.substr(0, all_at_once.length) : input;
  if (auto request = parse_proxy_head(head)) {
    for (const auto& [name, value] : request->headers)
      for (char c : name) check(!(c >= 'A' && c <= 'Z'));
  }

  BridgeHeadRewriter a{std::string(kAuth)};
  BridgeScan one = a.scan(input);
  BridgeHeadRewriter b{std::string(kAuth)};
  BridgeScan many = fed_in_pieces(input, step, [&](std::string_view s) { return b.scan(s); });
  check(one.kind == many.kind && one.consumed == many.consumed);
  if (one.kind == BridgeScan::kDone) {
    check(a.head() == b.head());
    const std::string& out = a.head();
    check(out.ends_with("\r\n\r\n"));
    const std::string ours = "Proxy-Authorization: " + std::string(kAuth) + "\r\n\r\n";
    check(out.ends_with(ours));
    // Every line ends in CR LF, and only the last header names credentials.
    size_t start = 0, credentials = 0;
    while (start < out.size()) {
      size_t lf = out.find('\n', start);
      check(lf != std::string::npos && lf > start && out[lf - 1] == '\r');
      std::string_view line(out.data() + start, lf - start);
      if (start != 0 && names_credentials(line)) ++credentials;
      start = lf + 1;
    }
    check(credentials == 1);
    check(one.consumed <= input.size());
  }
  return 0;
}
