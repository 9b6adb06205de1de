#pragma once
// One bubblewrap probe for everyone who asks about the same thing at about
// the same time. The page asks twice while it starts (the banner and the
// system rows), and each probe starts a sandbox: the second ask is answered
// from the first.
//
// An ask that comes while a probe runs waits for that probe. A passing
// answer is kept (a launch still checks bubblewrap on its own), a failing
// one only briefly: the user who fixed the machine and asks again gets a
// new probe. Blocking: call it from the blocking pool.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "sandbox/probe.hpp"

namespace holvik::sandbox::bubblewrap {

class SharedProbe {
 public:
  using Clock = std::chrono::steady_clock;
  SharedProbe(std::function<BwrapProbe()> probe, Clock::duration failure_kept);
  BwrapProbe get();

 private:
  std::function<BwrapProbe()> probe_;
  Clock::duration failure_kept_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool running_ = false;
  std::optional<BwrapProbe> last_;
  Clock::time_point last_at_{};
  uint64_t finished_ = 0;  // probes finished so far
};

// The application's probe of the bwrap on PATH.
BwrapProbe shared_probe_bwrap();

}  // namespace holvik::sandbox::bubblewrap
