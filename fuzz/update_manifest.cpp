// The update manifest, version and signature readers take what a network
// peer sends: they never crash, an offer is always strictly newer than the
// running version, and nothing verifies against the embedded key.
// sources: src/update/manifest.cpp src/update/minisign.cpp src/update/version.cpp src/util/strict_json.cpp src/util/format.cpp src/util/text.cpp
// packages: libsodium
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/manifest.hpp"
#include "update/minisign.hpp"
#include "update/settings.hpp"
#include "update/version.hpp"

using namespace holvik::update;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const Version current = *parse_version("0.0.3-alpha");

  auto offer = read_manifest(text, "0.0.3-alpha");
  if (offer.ok() && offer.value()) {
    auto v = parse_version(offer.value()->version);
    if (!v || compare(*v, current) <= 0) std::abort();
    if (offer.value()->url.rfind("https://", 0) != 0) std::abort();
  }
  if (auto v = parse_version(text); v && compare(*v, *v) != 0) std::abort();

  // The first NUL splits a signature file (before) from the signed
  // bytes (after); the real key never accepts what a fuzzer makes.
  static const PublicKey key = parse_public_key_config(kPublicKey).value();
  size_t split = text.find('\x00');
  std::string_view sig = text.substr(0, split), rest = split == std::string_view::npos ? "" : text.substr(split + 1);
  if (verify(key, sig, rest).ok()) std::abort();
  (void)check_binding(text, "0.0.4", "linux-x86_64");
  return 0;
}
