#pragma once
// One Xauthority entry as the file holds it: family, then address, display
// number, protocol name and cookie, each with a big-endian 16-bit length.
#include <cstdint>
#include <string>

namespace holvik::testing {

inline std::string xauth_entry(uint16_t family, const std::string& addr, const std::string& number,
                               const std::string& cookie) {
  std::string e{static_cast<char>(family >> 8), static_cast<char>(family & 0xFF)};
  for (const std::string& part : {addr, number, std::string("MIT-MAGIC-COOKIE-1"), cookie}) {
    e += static_cast<char>(part.size() >> 8);
    e += static_cast<char>(part.size() & 0xFF);
    e += part;
  }
  return e;
}

}  // namespace holvik::testing
