// The synthetic machine-id's hash and its stability.
#include "sandbox/machine_id.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

namespace holvik {
namespace {

TEST(MachineId, SipHashAgreesWithTheReferenceRounds) {
  // libsodium implements SipHash-2-4; the same code with 2-4 rounds must
  // agree with it for every length around the block size, so the 1-3
  // variant differs only in its round counts.
  ASSERT_GE(sodium_init(), 0);
  unsigned char key[crypto_shorthash_siphash24_KEYBYTES];
  for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
  uint64_t k0, k1;
  std::memcpy(&k0, key, 8);
  std::memcpy(&k1, key + 8, 8);
  std::string msg;
  for (int len = 0; len < 40; ++len) {
    unsigned char out[8];
    crypto_shorthash_siphash24(out, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), key);
    uint64_t expected;
    std::memcpy(&expected, out, 8);
    EXPECT_EQ(sandbox::siphash(2, 4, k0, k1, msg), expected) << len;
    msg += static_cast<char>(0xF0 ^ len);
  }
}

TEST(MachineId, StablePerEnvironmentAndDistinct) {
  auto a = util::parse_uuid("11111111-2222-4333-8444-555555555555").value();
  auto b = util::parse_uuid("11111111-2222-4333-8444-555555555556").value();
  std::string ta = sandbox::machine_id_text(a);
  EXPECT_EQ(ta.size(), 32u);
  EXPECT_EQ(ta.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ta, sandbox::machine_id_text(a));
  EXPECT_NE(ta, sandbox::machine_id_text(b));
  EXPECT_NE(ta, sandbox::machine_id_text(std::nullopt));
}

}  // namespace
}  // namespace holvik
