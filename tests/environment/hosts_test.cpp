// The blocked-host rule and the locale-free lower-casing under it.
#include <gtest/gtest.h>

#include <clocale>

#include "environment/hosts.hpp"
#include "environment/unicode_lower.hpp"

namespace holvik::environment {
namespace {

// Pins down in tables how text typed as a blocked host becomes a plain lower-case host, how a host
// is matched against a list of such entries, and how letters are lowered and white space is
// recognised. An input that leaves no usable host gives nullopt, and the matching rows show such
// entries blocking nothing. Expected values are spelled out as literals, so a changed rule shows
// up as a failing row.
TEST(NormalizeBlockedHost, Table) {
  struct Row {
    std::string input;
    std::optional<std::string> result;
  } rows[] = {
      {"Example.COM", "example.com"},
      {"https://user:pw@api.example.com:8443/path/x?q=1#frag", "api.example.com"},
      {"*.example.com", ".example.com"},
      {"example.com.", "example.com"},
      {"example.com...", "example.com"},
      {"example.com:", "example.com"},
      {"example.com:443", "example.com"},
      {"example.com:abc", "example.com:abc"},
      {"example.com:4a", "example.com:4a"},
      {"[::1]:8080", "[::1]:8080"},
      {"host.:80", "host."},
      {"example.com/path@example.org", "example.org"},
      {"a@b@c.org", "c.org"},
      {"ftp://x://y.org", "x"},  // only the first "://" counts; then "x:" loses its empty port
      {"  example.com\t", "example.com"},
      {"\u3000EXAMPLE.com\u00a0", "example.com"},
      {"MÜNCHEN.de", "münchen.de"},
      {"a example.com", std::nullopt},
      {"a\u2003b", std::nullopt},
      {"*", std::nullopt},
      {"*.", std::nullopt},
      {"://", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {".:80", std::nullopt},
      {".", std::nullopt},
      {"a.*.com", std::nullopt},
      {"https://*.x.org/", ".x.org"},
      {"user@/path", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(normalize_blocked_host(row.input), row.result) << row.input;
}

TEST(HostBlocked, Table) {
  const std::vector<std::string> plain{"example.com"};
  struct Row {
    std::string host;
    std::vector<std::string> list;
    bool blocked;
  } rows[] = {
      {"example.com", plain, true},
      {"EXAMPLE.com", plain, true},
      {"example.com.", plain, true},
      {" example.com ", plain, true},
      {"api.example.com", plain, true},
      {"a.b.example.com", plain, true},
      {"xexample.com", plain, false},
      {"example.com.example.org", plain, false},
      {"example.org", plain, false},
      {"example.com:443", plain, false},  // a port is not removed here
      {"example.com", {".example.com"}, true},
      {"api.example.com", {".example.com"}, true},
      {"xexample.com", {".example.com"}, false},
      {"example.com", {"*.example.com"}, true},
      {"api.example.com", {"*.example.com"}, true},
      {"xexample.com", {"*.example.com"}, false},
      {"10.0.0.1", {"0.0.1"}, true},  // purely textual
      {"", plain, false},
      {"...", plain, false},
      {"example.com", {}, false},
      {"example.com", {"*", "", "a b"}, false},
      {"example.com", {"*", "https://EXAMPLE.com/x"}, true},
      {"münchen.de", {"MÜNCHEN.DE"}, true},
      {"MÜNCHEN.DE", {"münchen.de"}, true},
  };
  // An entry matches the host itself or a suffix that starts at a dot, so api.example.com is
  // blocked by example.com and xexample.com is not. Entries with a leading dot or *. also block
  // the bare domain. An unusable entry such as * is passed over without hiding a valid one after
  // it.
  for (const auto& row : rows)
    EXPECT_EQ(host_blocked(row.host, row.list), row.blocked) << row.host << " in " << ::testing::PrintToString(row.list);
}

TEST(LowercaseFull, FullMappingWithoutLocale) {
  struct Row {
    std::string in, out;
  } rows[] = {
      {"ABC xyz 09", "abc xyz 09"},
      {"ÀÉÎÕÜ Ÿ", "àéîõü ÿ"},
      {"İstanbul", "i\u0307stanbul"},  // the one two-character mapping
      {"ΑΣ", "ας"},                    // final sigma
      {"ΣΑ", "σα"},
      {"Σ", "σ"},
      {"ΑΣ.com", "ασ.com"},  // '.' is case-ignorable, so the 'c' after it counts
      {"ΑΣ com", "ας com"},
      {"ΑΣΑ", "ασα"},
      {"Α\u0301Σ", "α\u0301ς"},  // a case-ignorable mark between does not count
      {"ΑΣ\u0301Α", "ασ\u0301α"},
      {"ПРИВЕТ", "привет"},
      {"\U00010400", "\U00010428"},  // Deseret
      {"Ⅻ", "ⅻ"},
      {"ǅ", "ǆ"},
      {"\xff A \xc3", "\xff a \xc3"},  // stray bytes pass through
  };
  // A capital sigma becomes the final form only with a letter before it and none after it, looking
  // past case-ignorable characters. A lone one therefore gives σ, and a space, which is not
  // ignorable, ends the word.
  for (const auto& row : rows) EXPECT_EQ(lowercase_full(row.in), row.out) << row.in;
  // The process locale does not matter.
  const char* old = std::setlocale(LC_ALL, nullptr);
  // Copied because a later setlocale call may overwrite the string it returned.
  std::string saved = old ? old : "C";
  if (std::setlocale(LC_ALL, "tr_TR.UTF-8")) {
    EXPECT_EQ(lowercase_full("API.EXAMPLE.COM"), "api.example.com");
    std::setlocale(LC_ALL, saved.c_str());
  }
}

TEST(LowercaseFull, WhiteSpaceIsTheUnicodeProperty) {
  for (const char* s : {" ", "\t", "\n", "\v", "\f", "\r", "\u0085", "\u00a0", "\u1680", "\u2000", "\u200a",
                        "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"})
    EXPECT_TRUE(contains_white_space(std::string("a") + s + "b")) << s;
  // Zero-width space, the Mongolian vowel separator and the byte order mark look blank but lack
  // the White_Space property; a stray byte is not white space either.
  for (const char* s : {"ab", "\u200b", "\u180e", "\ufeff", "\xff"}) EXPECT_FALSE(contains_white_space(s)) << s;
}

}  // namespace
}  // namespace holvik::environment
