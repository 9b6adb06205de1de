#pragma once
// Waiting for a child's exit from the Asio run time: the child's pidfd
// becomes readable when it exits, so no thread blocks and no SIGCHLD
// handler (GLib owns that) is involved.
#include <fcntl.h>

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <system_error>

#include "process/spawn.hpp"

namespace holvik::process {

// Resumes once the child has exited and returns its status (reaped). Empty
// when the wait could not be set up or was cancelled; the child then stays
// owned by `child`, which kills and reaps it when dropped.
inline asio::awaitable<std::optional<ExitStatus>> async_wait(ChildProcess& child) {
  if (child.reaped()) co_return std::nullopt;
  // The descriptor object closes what it holds: give it a copy.
  int copy = ::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) co_return std::nullopt;
  asio::posix::stream_descriptor exit_event(co_await asio::this_coro::executor, copy);
  std::error_code ec;
  co_await exit_event.async_wait(asio::posix::descriptor_base::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  co_return child.wait();
}

}  // namespace holvik::process
