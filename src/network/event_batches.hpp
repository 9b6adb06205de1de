#pragma once
// A proxy's events on their way to its channel, gathered per network loop
// and handed over once per turn of that loop: the receiver is woken once
// for everything a turn produced rather than once per event, and the
// channel's lock is taken once a turn instead of by every connection. The
// events of one connection are emitted on one loop, so they keep their
// order.
#include <asio/post.hpp>
#include <memory>
#include <utility>
#include <vector>

#include "async/channel.hpp"
#include "network/proxy_text.hpp"
#include "util/runtime.hpp"

namespace holvik::network::proxy {

class EventBatches : public std::enable_shared_from_this<EventBatches> {
 public:
  static std::shared_ptr<EventBatches> make(async::Channel<NetEvent>::Sender sender) {
    return std::shared_ptr<EventBatches>(new EventBatches(std::move(sender)));
  }

  // Off the network loops the event is sent at once.
  void emit(NetEvent event) {
    auto loop = util::runtime::current_net_loop();
    if (!loop || *loop >= pending_.size()) {
      sender_.send(std::move(event));
      return;
    }
    auto& mine = pending_[*loop].events;
    mine.push_back(std::move(event));
    if (mine.size() == 1)
      asio::post(util::runtime::net_loop(*loop), [self = shared_from_this(), at = *loop] { self->flush(at); });
  }

 private:
  explicit EventBatches(async::Channel<NetEvent>::Sender sender)
      : sender_(std::move(sender)), pending_(util::runtime::net_loop_count()) {}

  void flush(size_t loop) { sender_.send_all(std::exchange(pending_[loop].events, {})); }

  // Each touched only on its own loop; kept on cache lines of their own.
  struct alignas(64) Pending {
    std::vector<NetEvent> events;
  };
  const async::Channel<NetEvent>::Sender sender_;
  std::vector<Pending> pending_;
};

}  // namespace holvik::network::proxy
