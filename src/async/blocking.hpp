#pragma once
// The one way to run a blocking call from a task: on the run time's blocking
// pool, resuming the caller on its own executor afterwards, or begun there
// with its result taken later.
//
// g++ 12 destroys an aggregate temporary (a lambda among them) that is
// written inside a co_await expression twice. This helper never builds one,
// and its callers pass a named function object, not one written in place.
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

#include "async/channel.hpp"
#include "util/runtime.hpp"

namespace holvik::async {

namespace detail {
template <class R, class Fn>
asio::awaitable<R> call_in_task(Fn fn) {
  co_return fn();
}
}  // namespace detail

template <class Fn>
asio::awaitable<std::invoke_result_t<Fn>> on_context(asio::io_context& where, Fn fn) {
  using R = std::invoke_result_t<Fn>;
  auto task = detail::call_in_task<R>(std::move(fn));
  co_return co_await asio::co_spawn(where.get_executor(), std::move(task), asio::use_awaitable);
}

template <class Fn>
asio::awaitable<std::invoke_result_t<Fn>> on_blocking_pool(Fn fn) {
  return on_context(util::runtime::blocking(), std::move(fn));
}

// The same on the thread that looks at folders for the lists.
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn>> on_watch_lane(Fn fn) {
  return on_context(util::runtime::watch_lane(), std::move(fn));
}

// The same, on the lane for long walks through folders (util::runtime::walks).
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn>> on_walk_lane(Fn fn) {
  using R = std::invoke_result_t<Fn>;
  auto task = detail::call_in_task<R>(std::move(fn));
  auto lane = util::runtime::walks().get_executor();
  co_return co_await asio::co_spawn(lane, std::move(task), asio::use_awaitable);
}

// The same call begun without waiting: its result is taken later from the
// receiver (nothing when the call never ran, the pool having stopped). The
// call holds its own copies; a receiver dropped before it ends drops its
// result with it.
template <class Fn>
typename Channel<std::invoke_result_t<Fn>>::Receiver begin_on_blocking_pool(Fn fn) {
  auto [done, outcome] = Channel<std::invoke_result_t<Fn>>::make();
  asio::post(util::runtime::blocking().get_executor(),
             [fn = std::move(fn), done = std::move(done)]() mutable { done.send(fn()); });
  return std::move(outcome);
}

}  // namespace holvik::async
