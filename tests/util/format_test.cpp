/*
 * Checks that format fills {} in order, unescapes doubled braces and writes nothing for a
 * placeholder without an argument.
 */
#include "util/format.hpp"

#include <gtest/gtest.h>

namespace holvik::util {
TEST(Format, PlaceholdersAndBraces) {
  EXPECT_EQ(format("a {} b {}", 1, "x"), "a 1 b x");
  EXPECT_EQ(format("project `{}` not found", std::string("p")), "project `p` not found");
  EXPECT_EQ(format("{{}} {}", true), "{} true");
  EXPECT_EQ(format("no args {}"), "no args ");
}
}  // namespace holvik::util
