#pragma once
// Verification of detached minisign signatures (Ed25519, plain "Ed" or
// prehashed "ED" with BLAKE2b-512) over a package held in memory.
//
// The signature's trusted comment is covered by the global signature, so it
// is where the signer binds a package to one version and one target: an old
// but genuinely signed package offered again under a newer version number
// fails `check_binding`.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace holvik::update {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

// The configured key: Base64 of a minisign public key file (a comment line
// and the key line).
util::Result<PublicKey> parse_public_key_config(std::string_view base64_file);
// The key line alone ("RW..." Base64).
util::Result<PublicKey> parse_public_key_line(std::string_view line);

// Verifies `signature_file` (the text of a .minisig file) over `data`;
// answers the trusted comment.
util::Result<std::string> verify(const PublicKey& key, std::string_view signature_file, std::string_view data);

// The trusted comment must carry the tokens "version:{version}" and
// "target:{target}" (blank-separated, anywhere in the comment).
util::Status check_binding(std::string_view trusted_comment, std::string_view version, std::string_view target);

// Base64 (standard alphabet, padding optional, no white space inside) to
// bytes, with a cap on the decoded size.
util::Result<std::string> decode_base64(std::string_view text, size_t max_bytes);

}  // namespace holvik::update
