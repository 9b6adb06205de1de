#pragma once
// Runs a blocking step of a command on the blocking pool. Results without a
// default constructor (Result<T>) travel inside an optional, which the
// run time's hand-back needs.
#include <optional>
#include <type_traits>

#include "util/runtime.hpp"

namespace holvik::commands {

template <class Fn>
asio::awaitable<std::invoke_result_t<Fn>> off_thread(Fn fn) {
  using R = std::invoke_result_t<Fn>;
  auto op = util::runtime::run_blocking([fn = std::move(fn)]() mutable { return std::optional<R>(fn()); });
  auto value = co_await std::move(op);
  co_return std::move(*value);
}

}  // namespace holvik::commands
