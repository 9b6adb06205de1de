#pragma once
// libsecret and GDBus deliver their answers on the GLib main context that
// started a call. The vault gives them a thread of its own with a context of
// its own, so that neither the GUI loop nor an Asio worker ever waits on the
// Secret Service (an unlock prompt may stay open for minutes), and every
// libsecret object is only ever touched from that one thread.
//
// Asio tasks hand jobs to the thread through a small queue and await their
// completion; the answer comes back on the awaiting task's executor.
#include <gio/gio.h>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <memory>

namespace holvik::vault::secret_loop {

// Runs fn on the vault's GLib thread (started on first use, alive until the
// process exits). Jobs run one at a time in posting order.
void post(std::function<void()> fn);

// Called exactly once, on the loop thread, with the outcome of a job.
template <class T>
using Done = std::function<void(T)>;

// Starts `start` on the loop thread and suspends the calling task until the
// job calls its Done. `start` must arrange for Done to be called exactly once
// (usually from a libsecret completion callback).
template <class T>
asio::awaitable<T> call(std::function<void(Done<T>)> start) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(T)>(
      [start = std::move(start)](auto handler) mutable {
        auto executor = asio::get_associated_executor(handler);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        post([start = std::move(start), shared, executor]() mutable {
          start([shared, executor](T value) mutable {
            asio::post(executor, [shared, value = std::move(value)]() mutable { (*shared)(std::move(value)); });
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace holvik::vault::secret_loop
