#pragma once
// Guarded<T>: data behind one mutex, with poisoning. If a panic unwinds while
// the lock is held, the data may be half-changed: the lock is marked poisoned
// and every later lock() is itself a panic with the lock's fixed message.
#include <exception>
#include <mutex>
#include <source_location>
#include <utility>

#include "util/panic.hpp"

namespace holvik::util {

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    T* operator->() { return &owner_->value_; }
    T& operator*() { return owner_->value_; }
    ~Lock() {
      if (std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_ = true;
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    friend class Guarded;
    Lock(Guarded* owner, const char* poison_message, std::source_location loc)
        : owner_(owner), lock_(owner->mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {
      if (owner_->poisoned_) {
        lock_.unlock();
        panic(poison_message, loc);
      }
    }
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  explicit Guarded(const char* poison_message, T value = T{})
      : poison_message_(poison_message), value_(std::move(value)) {}

  Lock lock(std::source_location loc = std::source_location::current()) {
    return lock(poison_message_, loc);
  }
  // Same, with a call-site specific poison message.
  Lock lock(const char* poison_message,
            std::source_location loc = std::source_location::current()) {
    return Lock(this, poison_message, loc);
  }

 private:
  const char* poison_message_;
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace holvik::util
