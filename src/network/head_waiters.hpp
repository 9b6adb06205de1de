#pragma once
// The connections of one server that are still delivering their request
// head, oldest first, under a cap. When a new one arrives at the cap, the
// oldest is pushed out: its pending read is cancelled on its own loop and it
// learns so from `evicted`. A flood of idle connections from any local
// process then ages out instead of starving clients that talk at once.
#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

namespace holvik::network {

class HeadWaiters {
 public:
  explicit HeadWaiters(size_t cap) : cap_(cap == 0 ? 1 : cap) {}

  struct Entry {
    asio::any_io_executor loop;
    asio::ip::tcp::socket* socket = nullptr;  // touched only on `loop`
    bool evicted = false;                     // set only on `loop`
    std::list<std::shared_ptr<Entry>>::iterator where;
    bool listed = false;  // under the mutex
  };

  // Call on the socket's loop; pair with leave() on the same loop before
  // the socket goes away.
  std::shared_ptr<Entry> enter(const asio::any_io_executor& loop, asio::ip::tcp::socket& socket) {
    auto entry = std::make_shared<Entry>();
    entry->loop = loop;
    entry->socket = &socket;
    std::shared_ptr<Entry> oldest;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.size() >= cap_) {
        oldest = std::move(waiting_.front());
        waiting_.pop_front();
        oldest->listed = false;
      }
      waiting_.push_back(entry);
      entry->where = std::prev(waiting_.end());
      entry->listed = true;
    }
    if (oldest) {
      asio::post(oldest->loop, [oldest] {
        if (!oldest->socket) return;  // it finished its head meanwhile
        oldest->evicted = true;
        asio::error_code ignored;
        oldest->socket->cancel(ignored);
      });
    }
    return entry;
  }

  void leave(const std::shared_ptr<Entry>& entry) {
    {
      std::lock_guard lock(mutex_);
      if (entry->listed) waiting_.erase(entry->where);
      entry->listed = false;
    }
    entry->socket = nullptr;
  }

 private:
  const size_t cap_;
  std::mutex mutex_;
  std::list<std::shared_ptr<Entry>> waiting_;
};

}  // namespace holvik::network
