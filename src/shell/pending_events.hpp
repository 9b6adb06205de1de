#pragma once
// The events waiting for their delivery to the page, within a cap.
//
// A flood of one kind of event (refused requests of a hostile tool, or of
// any local process) must not push out the rest. At the cap a new event
// displaces the oldest waiting event of its own name, else the oldest of
// any name; answered requests ("open" and "tunnel" request events) are
// never displaced: each is a connection the user must see and whose bytes
// the page counts. What was displaced is counted, so the page can be told.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "shell/bridge.hpp"

namespace holvik::shell {

// The event's name and payload mark an answered request.
bool never_displaced(const bridge::EventCall& call);

class PendingEvents {
 public:
  explicit PendingEvents(size_t cap) : cap_(cap) {}

  void push(bridge::EventCall call);
  // The first n waiting events, in order.
  std::vector<bridge::EventCall> take(size_t n);
  // Events displaced (or refused at the cap) since the last call.
  uint64_t take_dropped() { return std::exchange(dropped_, 0); }
  size_t size() const { return queue_.size(); }
  bool empty() const { return queue_.empty(); }
  void clear() {
    queue_.clear();
    dropped_ = 0;
  }

 private:
  struct Entry {
    bridge::EventCall call;
    bool kept = false;
  };
  size_t cap_;
  std::deque<Entry> queue_;
  uint64_t dropped_ = 0;
};

}  // namespace holvik::shell
