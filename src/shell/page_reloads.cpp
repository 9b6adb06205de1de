/*
 * Forgets reloads sixty seconds old or older, then refuses while three remain; refusals are not
 * counted.
 */
#include "shell/page_reloads.hpp"

namespace holvik::shell {

bool PageReloads::take(std::chrono::steady_clock::time_point now) {
  while (!recent_.empty() && now - recent_.front() >= kWindow) recent_.pop_front();
  if (recent_.size() >= kMax) return false;
  recent_.push_back(now);
  return true;
}

}  // namespace holvik::shell
