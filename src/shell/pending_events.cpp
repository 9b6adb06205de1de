/*
 * Holds events in arrival order and chooses what to give up at the cap. Whether an event may be
 * displaced is worked out once, on push, and stored beside it, so the search for a victim parses
 * nothing. There is no lock here; callers must not overlap.
 */
#include "shell/pending_events.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "util/json.hpp"

namespace holvik::shell {

bool never_displaced(const bridge::EventCall& call) {
  if (call.name != "holvik://net-event") return false;
  // Malformed JSON yields a discarded value instead of throwing, so such an event stays
  // displaceable.
  Json payload = Json::parse(call.payload_json, nullptr, false);
  if (!payload.is_object()) return false;
  auto event = payload.find("event");
  if (event == payload.end() || !event->is_object()) return false;
  auto status = event->find("status");
  return status != event->end() && status->is_string() &&
         (*status == "open" || *status == "tunnel");
}

void PendingEvents::push(bridge::EventCall call) {
  const bool kept = never_displaced(call);
  if (queue_.size() >= cap_) {
    auto displaceable = [&](bool same_name) {
      return std::find_if(queue_.begin(), queue_.end(), [&](const Entry& e) {
        return !e.kept && (!same_name || e.call.name == call.name);
      });
    };
    // With a cap of 3 and A, B, A waiting, a new B removes the old B, leaving A, A, B.
    auto victim = displaceable(true);
    if (victim == queue_.end()) victim = displaceable(false);
    // When all waiting events are kept, a kept newcomer is still appended, so the queue can
    // outgrow the cap.
    if (victim != queue_.end()) {
      queue_.erase(victim);
      ++dropped_;
    } else if (!kept) {
      ++dropped_;  // everything waiting is kept: the newcomer gives way
      return;
    }
  }
  queue_.push_back(Entry{std::move(call), kept});
}

std::vector<bridge::EventCall> PendingEvents::take(size_t n) {
  n = std::min(n, queue_.size());
  std::vector<bridge::EventCall> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(std::move(queue_.front().call));
    queue_.pop_front();
  }
  return out;
}

}  // namespace holvik::shell
