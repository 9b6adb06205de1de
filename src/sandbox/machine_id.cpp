/*
 * Derives a stable 32-digit id by hashing one key, made from the environment id or else the
 * workspace path, twice with SipHash under two different labels. Each hash gives half of the text.
 * Changing a label, the key layout or the round counts changes the ids that existing environments
 * get.
 */
#include "sandbox/machine_id.hpp"

#include <cstdio>

namespace holvik::sandbox {

namespace {

// A b of 0 would shift by 64, which is undefined.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

std::string key_part(const std::optional<util::Uuid>& id, std::string_view workspace) {
  std::string out;
  if (id) {
    // A 16-byte slice as hashed by its length prefix, then the bytes.
    uint64_t len = 16;
    // Least significant byte first: 0x10, then seven zero bytes.
    for (int i = 0; i < 8; ++i) out += static_cast<char>((len >> (8 * i)) & 0xFF);
    for (uint8_t b : id->bytes) out += static_cast<char>(b);
  } else {
    // Each workspace its own id: one shared by every launch without an
    // environment would link them all.
    out = "legacy-workspace-launch";
    out += '\xFF';
    out += workspace;
  }
  return out;
}

}  // namespace

uint64_t siphash(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1, std::string_view bytes) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  const size_t n = bytes.size();
  size_t i = 0;
  // The unsigned char step keeps bytes from 0x80 up from being sign-extended into the word.
  auto byte = [&](size_t at) { return static_cast<uint64_t>(static_cast<unsigned char>(bytes[at])); };
  for (; i + 8 <= n; i += 8) {
    uint64_t m = 0;
    for (int k = 0; k < 8; ++k) m |= byte(i + k) << (8 * k);
    s.v3 ^= m;
    for (int r = 0; r < c_rounds; ++r) s.round();
    s.v0 ^= m;
  }
  // The top byte holds the length modulo 256, the lower ones the 0 to 7 bytes left over: an
  // 11-byte input gives 0x0B above its bytes 8 to 10.
  uint64_t last = static_cast<uint64_t>(n & 0xFF) << 56;
  for (size_t k = 0; i + k < n; ++k) last |= byte(i + k) << (8 * k);
  s.v3 ^= last;
  for (int r = 0; r < c_rounds; ++r) s.round();
  s.v0 ^= last;
  s.v2 ^= 0xFF;
  for (int r = 0; r < d_rounds; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string machine_id_text(const std::optional<util::Uuid>& environment_id, std::string_view workspace) {
  std::string key = key_part(environment_id, workspace);
  std::string lo_input = std::string("holvik-machine-id-v1") + '\xFF' + key;
  std::string hi_input = std::string("holvik-machine-id-v1-hi") + '\xFF' + key;
  uint64_t lo = siphash(1, 3, 0, 0, lo_input);
  uint64_t hi = siphash(1, 3, 0, 0, hi_input);
  char buf[33];
  // Zero padding keeps both halves at 16 digits, so a small hash cannot shorten the id.
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(hi),
                static_cast<unsigned long long>(lo));
  return std::string(buf, 32);
}

}  // namespace holvik::sandbox
