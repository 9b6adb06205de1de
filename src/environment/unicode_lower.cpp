/*
 * Lower-cases UTF-8 text and looks for white space in it, using tables and no locale. Text with a
 * byte above 0x7F is decoded into a list of code points with their byte positions; each entry is
 * then mapped and encoded again, and the list lets the sigma rule look both ways. Bytes that do
 * not decode stay in the list as kInvalid, so they can be copied through and end a word. The table
 * lookups are binary searches and need entries sorted by first and not overlapping.
 */
#include "environment/unicode_lower.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace holvik::environment {
namespace {

// Maps every stride-th code point from first to last, both inclusive, by adding delta. A run from
// 0x0100 with stride 2 and delta 1 turns 0x0102 into 0x0103 and leaves 0x0103 alone. The included
// table is built from this struct and the next, so both must stay above the include.
struct LowerRun {
  char32_t first, last;
  uint32_t stride;
  int32_t delta;
};
struct CodeRange {
  char32_t first, last;
};

#include "environment/unicode_lower_table.inc"

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;
// Above the last code point, 0x10FFFF, so no decoded character can equal it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

template <size_t N>
bool in_ranges(const CodeRange (&ranges)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                             [](char32_t x, const CodeRange& r) { return x < r.first; });
  // upper_bound gives the first range that starts after c, so the one before it is the only
  // candidate; at begin there is none to step back to.
  return it != std::begin(ranges) && c <= (it - 1)->last;
}

bool case_ignorable(char32_t c) { return in_ranges(kCaseIgnorable, c); }
bool cased(char32_t c) { return in_ranges(kCased, c); }

char32_t simple_lower(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), c,
                             [](char32_t x, const LowerRun& r) { return x < r.first; });
  if (it == std::begin(kLowerRuns)) return c;
  const LowerRun& r = *(it - 1);
  if (c > r.last || (c - r.first) % r.stride != 0) return c;
  return static_cast<char32_t>(static_cast<int64_t>(c) + r.delta);
}

// One decoded character: its code point (kInvalid for a stray byte) and
// where its bytes lie.
struct Char {
  char32_t cp;
  size_t begin, len;
};

std::vector<Char> decode(std::string_view s) {
  std::vector<Char> out;
  out.reserve(s.size());
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = b(i);
    size_t need = 0;
    char32_t cp = 0;
    // Bounds for the second byte only. The lead bytes that narrow them refuse overlong forms (E0,
    // F0), surrogates (ED) and values above 0x10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      out.push_back({c, i, 1});
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      cp = c & 0x0F;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      cp = c & 0x07;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    bool ok = need > 0 && i + need < s.size();
    for (size_t k = 1; ok && k <= need; ++k) {
      unsigned char x = b(i + k);
      if (x < (k == 1 ? lo : 0x80) || x > (k == 1 ? hi : 0xBF)) ok = false;
      else cp = (cp << 6) | (x & 0x3F);
    }
    if (!ok) {
      out.push_back({kInvalid, i, 1});
      // Only one byte is given up, so a valid character right after a broken lead byte is still
      // found: E2 41 yields a stray E2 and then 'A'.
      ++i;
      continue;
    }
    out.push_back({cp, i, need + 1});
    i += need + 1;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A capital sigma is final when a cased letter comes before it and none
// after it, case-ignorable characters skipped on both sides.
bool final_sigma(const std::vector<Char>& chars, size_t i) {
  size_t j = i;
  while (j > 0 && chars[j - 1].cp != kInvalid && case_ignorable(chars[j - 1].cp)) --j;
  if (j == 0 || chars[j - 1].cp == kInvalid || !cased(chars[j - 1].cp)) return false;
  size_t k = i + 1;
  while (k < chars.size() && chars[k].cp != kInvalid && case_ignorable(chars[k].cp)) ++k;
  // The end of the text or a stray byte counts as no letter after, so the last sigma of ΟΔΟΣ is
  // final, while a sigma standing alone already failed the test for a letter before it.
  return k == chars.size() || chars[k].cp == kInvalid || !cased(chars[k].cp);
}


}  // namespace

std::string lowercase_full(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    for (char c : text) out += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    return out;
  }
  auto chars = decode(text);
  for (size_t i = 0; i < chars.size(); ++i) {
    const Char& ch = chars[i];
    if (ch.cp == kInvalid) {
      out += text.substr(ch.begin, ch.len);
    } else if (ch.cp == 0x0130) {
      // The one character whose lower case is two: i and a combining dot.
      append_utf8(out, 'i');
      append_utf8(out, 0x0307);
    } else if (ch.cp == kCapitalSigma) {
      append_utf8(out, final_sigma(chars, i) ? kFinalSigma : kSmallSigma);
    } else {
      append_utf8(out, simple_lower(ch.cp));
    }
  }
  return out;
}

bool contains_white_space(std::string_view text) {
  for (const Char& ch : decode(text))
    if (ch.cp != kInvalid && util::is_unicode_white_space(ch.cp)) return true;
  return false;
}

}  // namespace holvik::environment
