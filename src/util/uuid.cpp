/*
 * Makes random version-4 UUIDs, prints them and parses them from text. parse_uuid picks the form
 * by length and strips braces or prefix; the hyphenated parser checks the groups and passes the
 * bare digits to parse_simple, which fills the bytes. Both parsers also take the whole input and
 * an offset, so that an error names the position in the text the caller gave.
 */
#include "util/uuid.hpp"

#include <sys/random.h>

#include <cerrno>

#include "util/format.hpp"
#include "util/panic.hpp"

namespace holvik::util {
namespace {
constexpr char kHex[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Shows the single byte at index and counts positions from 1, so index 0 is reported as 1.
std::string char_error(std::string_view whole, size_t index) {
  std::string shown(1, whole[index]);
  return format(
      "invalid character: expected an optional prefix of `urn:uuid:` followed by "
      "[0-9a-fA-F-], found `{}` at {}",
      shown, index + 1);
}

Result<Uuid> parse_simple(std::string_view digits, std::string_view whole, size_t offset) {
  Uuid u;
  for (size_t i = 0; i < 32; ++i) {
    int v = hex_value(digits[i]);
    if (v < 0) return err(char_error(whole, offset + i));
    // An even i sets the high half and the next i adds the low one: "a7" gives a0, then a7. This
    // relies on bytes starting as zeros.
    u.bytes[i / 2] = static_cast<uint8_t>(u.bytes[i / 2] | (i % 2 ? v : v << 4));
  }
  return u;
}

Result<Uuid> parse_hyphenated(std::string_view s, std::string_view whole, size_t offset) {
  static constexpr size_t kGroups[5] = {8, 4, 4, 4, 12};
  std::string digits;
  digits.reserve(32);
  size_t pos = 0;
  int group = 0;
  size_t len = 0;
  size_t groups_seen = 1;
  // Count groups first so that a wrong count is reported as such.
  for (char c : s)
    if (c == '-') ++groups_seen;
  // Exactly four hyphens keep group at 4 or below, within kGroups.
  if (groups_seen != 5) return err(format("invalid group count: expected 5, found {}", groups_seen));
  for (pos = 0; pos < s.size(); ++pos) {
    char c = s[pos];
    if (c == '-') {
      if (len != kGroups[group])
        return err(format("invalid group length in group {}: expected {}, found {}", group,
                          kGroups[group], len));
      ++group;
      len = 0;
      continue;
    }
    if (hex_value(c) < 0) return err(char_error(whole, offset + pos));
    digits += c;
    ++len;
  }
  if (len != kGroups[group])
    return err(format("invalid group length in group {}: expected {}, found {}", group,
                      kGroups[group], len));
  // The group lengths add up to 32 and the digits are already checked, so this call cannot fail
  // and needs no real offset.
  return parse_simple(digits, digits, 0);
}
}  // namespace

Uuid Uuid::new_v4() {
  Uuid u;
  random_bytes(u.bytes.data(), u.bytes.size());
  // Sets the version and variant bits: in byte 6 AB becomes 4B, in byte 8 FF becomes BF. The other
  // 122 bits stay random.
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

std::string Uuid::simple() const {
  std::string out;
  out.reserve(32);
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string Uuid::hyphenated() const {
  std::string s = simple();
  return s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" + s.substr(16, 4) +
         "-" + s.substr(20);
}

Result<Uuid> parse_uuid(std::string_view text) {
  switch (text.size()) {
    case 32:
      return parse_simple(text, text, 0);
    case 36:
      return parse_hyphenated(text, text, 0);
    case 38:
      if (text.front() != '{') return err(char_error(text, 0));
      if (text.back() != '}') return err(char_error(text, 37));
      return parse_hyphenated(text.substr(1, 36), text, 1);
    case 45:
      if (text.substr(0, 9) != "urn:uuid:") {
        // The prefix is known to differ, so this loop returns at the first wrong character.
        for (size_t i = 0; i < 9; ++i)
          if (text[i] != "urn:uuid:"[i]) return err(char_error(text, i));
      }
      return parse_hyphenated(text.substr(9), text, 9);
    default:
      return err(format("invalid length: expected length 32, 36, 38 or 45, found {}", text.size()));
  }
}

std::string random_token() { return Uuid::new_v4().simple(); }

void random_bytes(void* buf, size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues until len is used up.
    ssize_t n = ::getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      panic("getrandom failed");
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
}

}  // namespace holvik::util
