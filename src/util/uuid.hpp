#pragma once
// Version-4 UUIDs (environment and session ids) and the random tokens built
// from them.
#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace holvik::util {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  static Uuid new_v4();
  std::string hyphenated() const;  // 8-4-4-4-12, lower case
  std::string simple() const;      // 32 digits, lower case
  auto operator<=>(const Uuid&) const = default;
};

// Accepts the hyphenated form, 32 plain digits, the hyphenated form in braces
// and behind "urn:uuid:" (the prefix in lower case only); hex digits in
// either case. The error is the reason only; callers prefix "bad uuid: ".
Result<Uuid> parse_uuid(std::string_view text);

// 32 lower-case hexadecimal digits taken from a fresh random version-4 UUID.
std::string random_token();

// Fills buf with bytes from the kernel's CSPRNG; panics if it cannot.
void random_bytes(void* buf, size_t len);

}  // namespace holvik::util
