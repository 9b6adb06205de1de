/*
 * Decodes minisign keys and signature files and checks them with libsodium. The configured key
 * passes through parse_public_key_line, and the resulting PublicKey goes to verify, which checks
 * the file signature first and then the global signature over the trusted comment. Only when both
 * hold does verify return that comment, whose tokens check_binding compares with a version and a
 * target. check_binding does no cryptography, so it must be given a comment that verify returned.
 */
#include "update/minisign.hpp"

#include <sodium.h>

#include <vector>

#include "util/format.hpp"

namespace holvik::update {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr size_t kMaxLine = 4096;

bool init_sodium() {
  // The static initialiser runs once, even with several threads; sodium_init answers 1 when the
  // library was already set up, hence >= 0.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Splits at line feeds, dropping one carriage return before each; a final
// line feed does not open an empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

util::Result<std::string> decode_base64(std::string_view text, size_t max_bytes) {
  if (!init_sodium()) return util::err("crypto library unavailable");
  // Four characters carry three bytes, and the extra 3 covers an unpadded remainder: 6 characters
  // get 1 * 3 + 3 = 6 bytes of room and need 4.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Because `end` is passed, libsodium reports success even when it stops at a foreign character,
  // so only `end` at the very end of the text proves that everything was decoded.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    // Retry without padding: minisign always pads, other encoders may not.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
        end != text.data() + text.size())
      return util::err("invalid base64");
  }
  // The cap is applied after decoding; the buffer above is sized by the input, so callers bound
  // memory by bounding `text`.
  if (len > max_bytes) return util::err("base64 text too long");
  out.resize(len);
  return out;
}

util::Result<PublicKey> parse_public_key_line(std::string_view line) {
  auto raw = decode_base64(line, 64);
  if (!raw.ok()) return util::err("public key: " + raw.error());
  const std::string& b = raw.value();
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, which makes the fixed offsets 2 and 10
  // below valid.
  if (b.size() != 42 || b.compare(0, 2, "Ed") != 0) return util::err("public key: not an Ed25519 minisign key");
  PublicKey key;
  std::copy(b.begin() + 2, b.begin() + 10, key.key_id.begin());
  std::copy(b.begin() + 10, b.end(), key.key.begin());
  return key;
}

util::Result<PublicKey> parse_public_key_config(std::string_view base64_file) {
  auto file = decode_base64(base64_file, 1024);
  if (!file.ok()) return util::err("public key: " + file.error());
  auto lines = lines_of(file.value());
  if (lines.size() != 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted)
    return util::err("public key: expected a comment line and a key line");
  return parse_public_key_line(lines[1]);
}

util::Result<std::string> verify(const PublicKey& key, std::string_view signature_file, std::string_view data) {
  if (!init_sodium()) return util::err("crypto library unavailable");
  auto lines = lines_of(signature_file);
  if (lines.size() != 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted)
    return util::err("signature: not a minisign signature file");
  for (auto line : lines)
    if (line.size() > kMaxLine) return util::err("signature: line too long");
  auto sig = decode_base64(lines[1], 128);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature, so the signature starts at
  // offset 10.
  if (!sig.ok() || sig.value().size() != 74) return util::err("signature: malformed signature line");
  const std::string& s = sig.value();
  bool prehashed;
  if (s.compare(0, 2, "ED") == 0)
    prehashed = true;
  else if (s.compare(0, 2, "Ed") == 0)
    prehashed = false;
  else
    return util::err("signature: unsupported algorithm");
  // A differing key id gives a clearer message than a failed signature would; a matching id proves
  // nothing, and the checks below decide.
  if (s.compare(2, 8, reinterpret_cast<const char*>(key.key_id.data()), 8) != 0)
    return util::err("signature: made with a different key");
  const auto* signature = reinterpret_cast<const unsigned char*>(s.data() + 10);

  int bad;
  if (prehashed) {
    // The maximum digest size is 64 bytes, the BLAKE2b-512 that "ED" signatures are made over.
    // Another length would give another digest and no signature would match.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    bad = crypto_sign_verify_detached(signature, digest, sizeof digest, key.key.data());
  } else {
    bad = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()),
                                      data.size(), key.key.data());
  }
  if (bad) return util::err("signature verification failed");

  // The global signature covers the file signature and the trusted comment.
  std::string_view trusted = lines[2].substr(kTrusted.size());
  auto global = decode_base64(lines[3], 128);
  if (!global.ok() || global.value().size() != crypto_sign_BYTES)
    return util::err("signature: malformed trusted comment signature");
  // The signed message is the 64 raw signature bytes followed by the comment without its "trusted
  // comment: " prefix. Including the prefix, the algorithm or the key id would make genuine files
  // fail.
  std::string signed_part(s.data() + 10, 64);
  signed_part.append(trusted);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global.value().data()),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                  key.key.data()) != 0)
    return util::err("trusted comment verification failed");
  return std::string(trusted);
}

util::Status check_binding(std::string_view trusted_comment, std::string_view version, std::string_view target) {
  bool version_ok = false, target_ok = false;
  std::string want_version = util::format("version:{}", version), want_target = util::format("target:{}", target);
  size_t i = 0;
  while (i < trusted_comment.size()) {
    size_t j = trusted_comment.find_first_of(" \t", i);
    if (j == std::string_view::npos) j = trusted_comment.size();
    std::string_view token = trusted_comment.substr(i, j - i);
    // Whole tokens are compared, so "version:1.2.30" does not satisfy a wanted "version:1.2.3".
    // Two blanks in a row give an empty token, which matches neither.
    if (token == want_version) version_ok = true;
    if (token == want_target) target_ok = true;
    i = j + 1;
  }
  if (!version_ok)
    return util::err(util::format("the signature does not name version {} (trusted comment: {})", version,
                                  trusted_comment));
  if (!target_ok)
    return util::err(util::format("the signature does not name target {} (trusted comment: {})", target,
                                  trusted_comment));
  return {};
}

}  // namespace holvik::update
