/*
 * Charges each stretch of a launch to a named step: done() books the time since the previous mark
 * and moves the mark. When timing is on, the destructor formats the steps and writes them to
 * standard error; when it is off, both do nothing.
 */
#include "launcher/step_timing.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace holvik::launcher {

bool launch_timing_enabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("HOLVIK_LAUNCH_TIMING");
    return v && std::strcmp(v, "1") == 0;
  }();
  return enabled;
}

StepTimer::StepTimer() : enabled_(launch_timing_enabled()), start_(Clock::now()), last_(start_) {}

void StepTimer::done(std::string_view step, Clock::time_point at) {
  if (!enabled_) return;
  // Keeps a view of the name, not a copy, so its text must outlive the timer.
  steps_.emplace_back(step, std::chrono::duration<double, std::milli>(at - last_).count());
  last_ = at;
}

namespace {

void append_step(std::string& out, std::string_view step, double ms) {
  char number[32];
  std::snprintf(number, sizeof number, "%.2f", ms);
  out += ' ';
  out += step;
  out += '=';
  out += number;
}

}  // namespace

std::string StepTimer::line() const {
  std::string out = "holvik: launch steps (ms):";
  for (const auto& [step, ms] : steps_) append_step(out, step, ms);
  // Ends at the last done(): steps of 3 and 5 ms give total=8.00, whatever came after.
  append_step(out, "total", std::chrono::duration<double, std::milli>(last_ - start_).count());
  return out + "\n";
}

StepTimer::~StepTimer() {
  if (!enabled_) return;
  // One write, so that lines of launches ending together do not interleave.
  std::string text = line();
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace holvik::launcher
