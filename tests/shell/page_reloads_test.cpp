#include "shell/page_reloads.hpp"

#include <gtest/gtest.h>

namespace holvik::shell {
namespace {

using namespace std::chrono_literals;

// Reloads at these offsets (seconds from the first death) are allowed or
// refused; a refused one is not counted, and each allowed one leaves the
// budget a minute after it.
TEST(PageReloads, AFewWithinAMinuteThenOnlyAsTheOldOnesAge) {
  struct Row {
    int at;
    bool allowed;
  } rows[] = {{0, true}, {1, true}, {2, true}, {3, false}, {59, false}, {60, true}, {61, true}, {61, false},
              {62, true}, {62, false}, {300, true}};
  PageReloads reloads;
  const auto start = std::chrono::steady_clock::time_point{} + 1000h;
  for (const auto& row : rows) EXPECT_EQ(reloads.take(start + std::chrono::seconds(row.at)), row.allowed) << row.at;
}

}  // namespace
}  // namespace holvik::shell
