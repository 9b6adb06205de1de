#pragma once
// A counting semaphore for tasks of the Asio run time: acquiring waits
// without blocking a thread; permits go to waiters in arrival order.
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/defer.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace holvik::async {

class AsyncSemaphore : public std::enable_shared_from_this<AsyncSemaphore> {
 public:
  explicit AsyncSemaphore(size_t permits) : permits_(permits) {}

  // Holds one permit until released or dropped.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<AsyncSemaphore> owner) : owner_(std::move(owner)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      release();
      owner_ = std::move(other.owner_);
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (auto owner = std::move(owner_)) owner->give_back();
    }

   private:
    std::shared_ptr<AsyncSemaphore> owner_;
  };

  asio::awaitable<Permit> acquire() {
    auto self = shared_from_this();
    // Named: g++ 12 destroys an aggregate temporary inside co_await twice.
    TakeOrWait init{self.get()};
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(init, asio::use_awaitable);
    co_return Permit(std::move(self));
  }

  size_t available() const {
    std::lock_guard lock(mutex_);
    return permits_;
  }

 private:
  struct TakeOrWait {
    AsyncSemaphore* sem;
    template <class Handler>
    void operator()(Handler handler) const {
      auto ex = asio::get_associated_executor(handler);
      auto h = std::make_shared<Handler>(std::move(handler));
      // defer, not post: when the waker is itself a task of the run time,
      // the waiter runs next on the same thread instead of waking another.
      std::function<void()> resume = [ex, h] { asio::defer(ex, [h] { std::move(*h)(); }); };
      std::unique_lock lock(sem->mutex_);
      if (sem->permits_ > 0) {
        --sem->permits_;
        lock.unlock();
        resume();
        return;
      }
      sem->waiters_.push_back(std::move(resume));
    }
  };

  // The permit passes straight to the first waiter, if any.
  void give_back() {
    std::unique_lock lock(mutex_);
    if (waiters_.empty()) {
      ++permits_;
      return;
    }
    std::function<void()> next = std::move(waiters_.front());
    waiters_.pop_front();
    lock.unlock();
    next();
  }

  mutable std::mutex mutex_;
  size_t permits_;
  std::deque<std::function<void()>> waiters_;
};

}  // namespace holvik::async
