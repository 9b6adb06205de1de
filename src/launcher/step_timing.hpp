#pragma once
// How long each step of one launch took, on the steady clock. With
// HOLVIK_LAUNCH_TIMING=1 in our environment, every launch writes one line
// to standard error when it ends (done or failed):
//   holvik: launch steps (ms): resolve=0.41 tool=3.20 … total=31.02
// The launch benchmark reads these lines; nothing else depends on them.
// Only step names and durations are written, never a path or a name the
// request carried.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace holvik::launcher {

class StepTimer {
 public:
  using Clock = std::chrono::steady_clock;
  StepTimer();
  ~StepTimer();
  StepTimer(const StepTimer&) = delete;
  StepTimer& operator=(const StepTimer&) = delete;

  // The time since the previous step ended (or since the start) is `step`'s.
  void done(std::string_view step) { done(step, Clock::now()); }
  // The same for a step that ended at `at`, stamped where it ran.
  void done(std::string_view step, Clock::time_point at);
  // The line written at the end, e.g. for a test.
  std::string line() const;

 private:
  bool enabled_;
  Clock::time_point start_;
  Clock::time_point last_;
  std::vector<std::pair<std::string_view, double>> steps_;
};

// HOLVIK_LAUNCH_TIMING is "1" (read once).
bool launch_timing_enabled();

}  // namespace holvik::launcher
