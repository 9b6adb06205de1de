/*
 * Names a sandbox's folders by the environment id if there is one, otherwise by a readable part,
 * which may repeat between workspaces, plus a digest of the whole path.
 */
#include "sandbox/private_key.hpp"

#include <sodium.h>

namespace holvik::sandbox {

namespace {

constexpr size_t kNameCap = 32;
constexpr size_t kDigestBytes = 16;

std::string readable_name(const std::filesystem::path& workspace) {
  const std::string last = workspace.filename().native();
  std::string out;
  for (char c : last) {
    if (out.size() == kNameCap) break;
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    // Works byte by byte, so a two-byte UTF-8 letter becomes "__" and counts twice towards the
    // cap.
    out += safe ? c : '_';
  }
  // The root path, or one ending in "/", has an empty last component.
  return out.empty() ? std::string("folder") : out;
}

}  // namespace

std::string private_key(const std::optional<util::Uuid>& environment_id, const std::filesystem::path& canonical_workspace) {
  if (environment_id) return environment_id->hyphenated();
  const std::string& path = canonical_workspace.native();
  (void)sodium_init();  // once; later calls return at once
  unsigned char digest[kDigestBytes];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(path.data()), path.size(), nullptr, 0);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hash;
  for (unsigned char b : digest) {
    // High half first: the byte 0xa7 becomes "a7".
    hash += kHex[b >> 4];
    hash += kHex[b & 15];
  }
  return "workspace-" + readable_name(canonical_workspace) + "-" + hash;
}

}  // namespace holvik::sandbox
