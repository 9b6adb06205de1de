#pragma once
// When the page's web process dies (the engine's memory limit, a crash in
// the graphics stack, text that crashes the engine), the window goes blank
// while every session keeps running. The page is loaded again, but only a
// few times within a while: a page that takes its web process down at every
// load would otherwise spin.
#include <chrono>
#include <cstddef>
#include <deque>

namespace holvik::shell {

class PageReloads {
 public:
  static constexpr size_t kMax = 3;
  static constexpr std::chrono::seconds kWindow{60};

  // Whether the page may be loaded again at `now`; counted when it may.
  bool take(std::chrono::steady_clock::time_point now);

 private:
  std::deque<std::chrono::steady_clock::time_point> recent_;
};

}  // namespace holvik::shell
