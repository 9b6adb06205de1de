// How DISPLAY is read, which display number is free of abstract sockets,
// and which cookies of an Xauthority file serve a display.
#include "sandbox/x11.hpp"

#include <gtest/gtest.h>

#include "sandbox/xauth_entry.hpp"

namespace holvik::sandbox::x11 {
namespace {

// A row with an empty optional expects local_display to refuse the text: a host before the colon,
// a bare socket path, no digits, a dot without a screen, or too large a number. Accepted rows keep
// the screen's dot, so "unix/:5.0" gives 5 and ".0".
TEST(X11, LocalDisplays) {
  struct Row {
    const char* display;
    std::optional<unsigned> number;
    const char* screen;
  } rows[] = {
      {":0", 0, ""},          {":12.3", 12, ".3"},   {"unix:4", 4, ""},     {"unix/:5.0", 5, ".0"},
      {"unix/unix:6", 6, ""}, {"localhost:10.0", {}, ""}, {"host:0", {}, ""}, {"/tmp/.X11-unix/X0", {}, ""},
      {":", {}, ""},          {":x", {}, ""},        {":1.", {}, ""},       {":99999999", {}, ""},
      {"", {}, ""},
  };
  for (const Row& r : rows) {
    auto got = local_display(r.display);
    ASSERT_EQ(got.has_value(), r.number.has_value()) << r.display;
    // A refused row has no number to compare, and reading an empty optional is undefined.
    if (!got) continue;
    EXPECT_EQ(got->number, *r.number) << r.display;
    EXPECT_EQ(got->screen, r.screen) << r.display;
  }
}

TEST(X11, FreeDisplayNumberSkipsHeldAbstractNames) {
  const std::string table =
      "Num       RefCount Protocol Flags    Type St Inode Path\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 101 @/tmp/.X11-unix/X0\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 102 @/tmp/.X11-unix/X1\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 103 /tmp/.X11-unix/X2\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 104 @/tmp/.X11-unix/X3x\n"
      "0000000000000000: 00000003 00000000 00000000 0001 03 105\n";
  EXPECT_EQ(free_display_number(table, 0), 2u);  // a path socket's name is no abstract one
  EXPECT_EQ(free_display_number(table, 1), 2u);
  // The whole name has to match: X3x does not hold 3, so the search ends where it began.
  EXPECT_EQ(free_display_number(table, 3), 3u);
  EXPECT_EQ(free_display_number("", 7), 7u);
}

std::string entry(uint16_t family, const std::string& addr, const std::string& number, const std::string& data) {
  return testing::xauth_entry(family, addr, number, data);
}

TEST(X11, OnlyTheDisplaysCookiesAsWildcards) {
  const std::string file = entry(256, "box", "0", "mine") + entry(256, "box", "1", "other-display") +
                           entry(256, "elsewhere", "0", "other-host") + entry(0, "\x7f\0\0\x01", "0", "tcp") +
                           entry(0xFFFF, "", "", "wild");
  // A matching cookie is rewritten to family 0xFFFF with empty address and number, so it no longer
  // depends on the host's name. Entries keep the file's order.
  EXPECT_EQ(display_cookies(file, 0, "box"), entry(0xFFFF, "", "", "mine") + entry(0xFFFF, "", "", "wild"));
  // No entry names display 2, but the wildcard's empty number serves every display.
  EXPECT_EQ(display_cookies(file, 2, "box"), entry(0xFFFF, "", "", "wild"));
  // A cut file hands over nothing rather than a part.
  EXPECT_EQ(display_cookies(file.substr(0, file.size() - 3), 0, "box"), "");
  EXPECT_EQ(display_cookies("", 0, "box"), "");
}

}  // namespace
}  // namespace holvik::sandbox::x11
