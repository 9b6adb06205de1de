#pragma once
// An unbounded, ordered channel between tasks of the Asio run time.
//
// Senders are cheap to copy and may live on any thread; sending never waits.
// The receiver sees every value in the order sent and, once every sender is
// gone and the queue is drained, the end of the channel. A send after the
// receiver is gone is dropped. One waiting receiver at a time.
//
// A channel with a value-less payload and a single sender is a one-shot
// signal: sending it, or dropping the sender, both wake the receiver.
#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/defer.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace holvik::async {

template <class T>
class Channel {
  struct State {
    std::mutex mutex;
    std::deque<T> queue;
    size_t senders = 0;
    bool receiver_gone = false;
    std::function<void()> wake;  // set while the receiver waits
  };

  // Takes the stored wake-up out under the lock and runs it after unlocking.
  static void wake_receiver(std::unique_lock<std::mutex>& lock, State& s) {
    std::function<void()> wake = std::exchange(s.wake, nullptr);
    lock.unlock();
    if (wake) wake();
  }

  // Parks the waiting task in the state, or resumes it at once when there is
  // something to see. The task's own frame keeps the state alive meanwhile.
  struct WaitForWake {
    State* s;
    template <class Handler>
    void operator()(Handler handler) const {
      auto ex = asio::get_associated_executor(handler);
      auto h = std::make_shared<Handler>(std::move(handler));
      // defer, not post: when the waker is itself a task of the run time,
      // the waiter runs next on the same thread instead of waking another.
      std::function<void()> resume = [ex, h] { asio::defer(ex, [h] { std::move(*h)(); }); };
      std::unique_lock lock(s->mutex);
      if (!s->queue.empty() || s->senders == 0 || s->receiver_gone) {
        lock.unlock();
        resume();
        return;
      }
      s->wake = std::move(resume);
    }
  };

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& other) : s_(other.s_) {
      if (s_) {
        std::lock_guard lock(s_->mutex);
        ++s_->senders;
      }
    }
    Sender(Sender&& other) noexcept : s_(std::move(other.s_)) {}
    Sender& operator=(Sender other) noexcept {
      reset();
      s_ = std::move(other.s_);
      return *this;
    }
    ~Sender() { reset(); }

    // False when the value was dropped (receiver gone, or no channel).
    bool send(T value) const {
      if (!s_) return false;
      std::unique_lock lock(s_->mutex);
      if (s_->receiver_gone) return false;
      s_->queue.push_back(std::move(value));
      wake_receiver(lock, *s_);
      return true;
    }

    // Sends every value in order under one lock, with at most one wake-up
    // of the receiver. False when they were dropped.
    bool send_all(std::vector<T> values) const {
      if (!s_) return false;
      std::unique_lock lock(s_->mutex);
      if (s_->receiver_gone) return false;
      for (T& v : values) s_->queue.push_back(std::move(v));
      wake_receiver(lock, *s_);
      return true;
    }

    void reset() {
      if (!s_) return;
      std::shared_ptr<State> s = std::move(s_);
      std::unique_lock lock(s->mutex);
      if (--s->senders == 0) wake_receiver(lock, *s);
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) { ++s_->senders; }
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      close();
      s_ = std::move(other.s_);
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The next value, or empty once the channel has ended. The waiting task
    // holds the channel's state itself, so it stays sound even if this
    // receiver is dropped while it waits.
    asio::awaitable<std::optional<T>> receive() const { return receive_from(s_); }

    // The next value if one is queued now.
    std::optional<T> try_receive() const {
      if (!s_) return std::nullopt;
      std::lock_guard lock(s_->mutex);
      if (s_->queue.empty()) return std::nullopt;
      T v = std::move(s_->queue.front());
      s_->queue.pop_front();
      return v;
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}

    void close() {
      if (!s_) return;
      std::shared_ptr<State> s = std::move(s_);
      std::function<void()> wake;
      std::deque<T> dropped;
      {
        std::lock_guard lock(s->mutex);
        s->receiver_gone = true;
        dropped.swap(s->queue);
        wake = std::exchange(s->wake, nullptr);
      }
      // A wait still pending is woken (it sees the end) rather than leaked.
      if (wake) wake();
    }

    static asio::awaitable<std::optional<T>> receive_from(std::shared_ptr<State> s) {
      if (!s) co_return std::nullopt;
      for (;;) {
        {
          std::lock_guard lock(s->mutex);
          if (!s->queue.empty()) {
            T v = std::move(s->queue.front());
            s->queue.pop_front();
            co_return std::optional<T>(std::move(v));
          }
          if (s->senders == 0 || s->receiver_gone) co_return std::nullopt;
        }
        // A named initiation: g++ 12 destroys an aggregate temporary (a
        // lambda among them) written inside a co_await expression twice.
        WaitForWake init{s.get()};
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(init, asio::use_awaitable);
      }
    }

    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    Sender sender(s);
    return {std::move(sender), Receiver(std::move(s))};
  }
};

// A one-shot signal without value.
using Signal = Channel<std::monostate>;

}  // namespace holvik::async
