/*
 * Scans UTF-8 by hand and builds validation, repair, display escaping, trimming and splitting on
 * it, next to path comparison and an environment lookup. The scanning loops share one pattern:
 * utf8_seq measures the sequence at a position, a zero length means invalid bytes, and decode_at
 * runs after a nonzero length. No function keeps state between calls. The views returned by
 * splitting point into the caller's text, which has to outlive them.
 */
#include "util/text.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace holvik::util {
namespace {
// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid; for
// an invalid one, *bad_len is the length of the maximal ill-formed prefix
// that is replaced by one U+FFFD.
size_t utf8_seq(std::string_view s, size_t i, size_t* bad_len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  *bad_len = 1;
  if (c < 0x80) return 1;
  size_t need;
  // Limits for the second byte alone: E0 and F0 raise lo against overlong forms, ED lowers hi
  // against surrogates, and F4 lowers hi to stop at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could start nothing but overlong forms, so they fall through to the invalid branch.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // For E2 82 41, byte 82 fits and *bad_len becomes 2, then 41 fails. The caller replaces two
  // bytes and reads 41 again as a letter.
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char x = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) return 0;
    *bad_len = k + 1;
  }
  return need + 1;
}


// len must come from utf8_seq at the same i, because neither bounds nor continuation bits are
// checked here. E2 82 AC gives 0x2000 | 0x80 | 0x2C, which is U+20AC.
char32_t decode_at(std::string_view s, size_t i, size_t len) {
  auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  switch (len) {
    case 1: return b(i);
    case 2: return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3: return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    default:
      return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
             (b(i + 3) & 0x3F);
  }
}

// "/a//b/./" gives a, b with *absolute set; "./a" gives ".", "a" and so differs from "a". The
// views point into p.
std::vector<std::string_view> components(std::string_view p, bool* absolute) {
  *absolute = !p.empty() && p.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  bool first = true;
  // After a trailing slash i equals p.size(): the last piece is empty and skipped, and j + 1 then
  // ends the loop.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    // A leading "." of a relative path is kept; any other "." is dropped.
    if (!c.empty() && !(c == "." && !(first && !*absolute))) out.push_back(c);
    if (!c.empty()) first = false;
    i = j + 1;
  }
  return out;
}
}  // namespace

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+200B, the zero width space, is just outside this range because it lacks the White_Space
      // property.
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_valid_utf8(std::string_view bytes) {
  size_t bad;
  for (size_t i = 0; i < bytes.size();) {
    size_t n = utf8_seq(bytes, i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // A hint, not a bound: one invalid byte grows to three.
  out.reserve(bytes.size());
  size_t bad;
  for (size_t i = 0; i < bytes.size();) {
    size_t n = utf8_seq(bytes, i, &bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // bad is at least 1, so the loop advances on invalid input too.
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {
// What would change the text around a name, or not be seen at all.
bool needs_escape(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;  // C0, DEL, C1
  if (c == 0xAD || c == 0x061C || c == 0x180E || c == 0xFEFF) return true;
  if (c >= 0x200B && c <= 0x200F) return true;  // zero widths, LRM, RLM
  if (c >= 0x2028 && c <= 0x202E) return true;  // separators, embeddings, overrides
  if (c >= 0x2060 && c <= 0x206F) return true;  // joiners, isolates, deprecated format
  if (c >= 0xFFF9 && c <= 0xFFFB) return true;  // interlinear annotations
  return false;
}
}  // namespace

std::string shown_name(std::string_view bytes, size_t max_units) {
  // One unit per character shown, an escape being one unit: a cut never
  // splits an escape.
  std::vector<std::string> units;
  size_t bad;
  for (size_t i = 0; i < bytes.size();) {
    size_t n = utf8_seq(bytes, i, &bad);
    if (n == 0) {
      units.emplace_back("\xEF\xBF\xBD");
      i += bad;
      continue;
    }
    const char32_t c = decode_at(bytes, i, n);
    if (c == U'\n') {
      units.emplace_back("\xE2\x8F\x8E");  // ⏎
    } else if (needs_escape(c)) {
      char hex[12];
      std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(c));
      units.emplace_back(hex);
    } else {
      units.emplace_back(bytes.substr(i, n));
    }
    i += n;
  }
  // Three is the least that leaves one unit on both sides of the ellipsis.
  if (max_units < 3) max_units = 3;
  std::string out;
  if (units.size() <= max_units) {
    for (const auto& u : units) out += u;
    return out;
  }
  // The ellipsis takes one unit: a limit of 160 gives a head of 79 and a tail of 80.
  const size_t head = (max_units - 1) / 2, tail = max_units - 1 - head;
  for (size_t k = 0; k < head; ++k) out += units[k];
  out += "\xE2\x80\xA6";  // …
  for (size_t k = units.size() - tail; k < units.size(); ++k) out += units[k];
  return out;
}

std::string trim_unicode(std::string_view text) {
  size_t begin = 0, end = text.size(), bad;
  while (begin < end) {
    size_t n = utf8_seq(text, begin, &bad);
    if (n == 0 || !is_unicode_white_space(decode_at(text, begin, n))) break;
    begin += n;
  }
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t n = utf8_seq(text, start, &bad);
    // A length of 0 never equals end - start, so invalid bytes stop the trim before decode_at. For
    // a text ending in 20 80, start lands on 20 with length 1 against 2, and both bytes stay.
    if (n != end - start || !is_unicode_white_space(decode_at(text, start, n))) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0, i = 0, bad;
  auto flush = [&](size_t end) {
    if (end > start) out.push_back(text.substr(start, end - start));
  };
  while (i < text.size()) {
    size_t n = utf8_seq(text, i, &bad);
    if (n != 0 && is_unicode_white_space(decode_at(text, i, n))) {
      flush(i);
      start = i + n;
    }
    // Invalid bytes are stepped over without a flush and so stay inside the current piece.
    i += n != 0 ? n : bad;
  }
  flush(text.size());
  return out;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  bool abs_a, abs_b;
  auto ca = components(a.native(), &abs_a);
  auto cb = components(b.native(), &abs_b);
  // The flags are compared too, since "/a" and "a" have equal component lists.
  return abs_a == abs_b && ca == cb;
}

std::string env_or_empty(const char* name) {
  // The value is copied because a later change to the environment may invalidate getenv's pointer.
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace holvik::util
