#pragma once
// Awaits a vault task from a test's own (non-worker) thread.
#include <chrono>
#include <memory>
#include <stdexcept>

#include "util/runtime.hpp"

namespace holvik::vault::testing {

// The task's value; throws (failing the test) when it has not finished within
// the limit. The value is awaited by name before it is boxed: GCC 12 may
// destroy temporaries of a co_await full-expression twice.
template <class T>
T wait(asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto boxed = util::runtime::block_on(
      [](asio::awaitable<T> t) -> asio::awaitable<std::shared_ptr<T>> {
        T value = co_await std::move(t);
        co_return std::make_shared<T>(std::move(value));
      }(std::move(task)),
      limit);
  if (!boxed || !*boxed) throw std::runtime_error("vault task did not finish in time");
  return std::move(**boxed);
}

}  // namespace holvik::vault::testing
