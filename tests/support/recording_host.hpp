/*
 * Stands in for the GUI side of the application in tests. Work posted from any thread is queued
 * under a mutex and runs only when a test calls drain_until, on the calling thread.
 * RecordingResponder likewise lets a test wait for an answer that another thread gives.
 */
#pragma once
// A Host for tests: records delivered events; work posted from other
// threads runs when the test drains the queue on the thread that made it.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/app_handle.hpp"
#include "shell/invocation.hpp"

namespace holvik::testing {

class RecordingHost : public shell::Host {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  void post_to_gui(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    cv_.notify_all();
  }
  bool on_gui_thread() const override { return std::this_thread::get_id() == gui_; }
  util::Status deliver_event(const std::string& name, const std::string& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({name, payload});
    return {};
  }
  void restart() override { ++restarts; }

  // Runs queued work until pred() holds or the time is up.
  template <class Pred>
  bool drain_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    // The deadline bounds the waiting, not the work: it is consulted only when the queue is empty.
    // The predicate too is tested only then, so everything already posted runs first.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        if (queue_.empty()) {
          lock.unlock();
          if (pred()) return true;
          lock.lock();
          if (!cv_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) return pred();
        }
        // Taken off the queue under the lock but run after it is released, so the work can itself
        // call post_to_gui or deliver_event without deadlocking.
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }

  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  int restarts = 0;

 private:
  // The thread that constructs the host counts as the GUI thread.
  std::thread::id gui_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<Event> events_;
};

// Collects one answer of a call.
class RecordingResponder : public shell::Responder {
 public:
  void resolve(Json value) override { settle(true, std::move(value)); }
  void reject(Json value) override { settle(false, std::move(value)); }

  bool settled() {
    std::lock_guard lock(mutex_);
    return count_ > 0;
  }
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return count_ > 0; });
  }
  // False both for a rejection and before any answer, so check settled() or wait() first.
  bool ok() {
    std::lock_guard lock(mutex_);
    return ok_;
  }
  Json value() {
    std::lock_guard lock(mutex_);
    return value_;
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  void settle(bool ok, Json value) {
    std::lock_guard lock(mutex_);
    // The first answer is kept and later ones are only counted, so count() above 1 reveals a call
    // answered twice.
    if (count_++ == 0) {
      ok_ = ok;
      value_ = std::move(value);
    }
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
  bool ok_ = false;
  Json value_;
};

}  // namespace holvik::testing
