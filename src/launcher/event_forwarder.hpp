#pragma once
// From a session proxy's request events to the page ("holvik://net-event").
//
// What it defends against, and how: a flood of refused requests (from the
// session's own tool, or from any local process, which needs no token to be
// refused) hiding the requests that were answered. Every `open` and
// `tunnel` event is forwarded at once, one for one. Refusals (failed
// authentication, blocked hosts, refused methods, lookups over the limit)
// are coalesced: the first after a quiet spell goes at once, the rest are
// counted per status, method, host and port and go out as one event each
// with a `count` in the envelope, at most once per window. Past a cap of
// distinct rows per window the rest are only counted and reported as
// "holvik://net-events-dropped" with the number, so the page can say that
// something was left out.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "network/proxy.hpp"
#include "shell/app_handle.hpp"
#include "util/uuid.hpp"

namespace holvik::launcher {

inline constexpr std::chrono::milliseconds kRefusalWindow{250};
inline constexpr size_t kMaxRefusalRows = 64;

// The coalescing, apart from the channel and the clock.
class EventCoalescer {
 public:
  struct Out {
    network::proxy::NetEvent event;
    uint64_t count = 1;
  };

  // An answered request (open, tunnel) is returned to be sent at once; a
  // refusal is held for the next flush.
  std::vector<Out> take(network::proxy::NetEvent event);
  bool holding() const { return !rows_.empty() || dropped_ != 0; }
  // The held rows in the order they first came, and the count of refusals
  // that found no row; both start over.
  std::vector<Out> flush(uint64_t* dropped);

  static bool is_answer(const network::proxy::NetEvent& event);

 private:
  using Key = std::tuple<std::string, std::string, std::string, uint16_t>;
  std::vector<Out> rows_;
  std::map<Key, size_t> index_;
  uint64_t dropped_ = 0;
};

// Forwards until the proxy's channel ends.
asio::awaitable<void> forward_events(shell::AppHandle app, util::Uuid session_id,
                                     network::proxy::EventReceiver events);

}  // namespace holvik::launcher
