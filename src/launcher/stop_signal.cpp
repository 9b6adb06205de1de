/*
 * Carries a stop request through an eventfd, and lets a coroutine wait on a descriptor with an
 * optional time limit. Sender and receiver hold two descriptors of one eventfd. Nothing here reads
 * the counter back, so the receiver's end stays readable once the stop was sent, even with the
 * sender's end closed.
 */
#include "launcher/stop_signal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>

#include "util/panic.hpp"
#include "util/runtime.hpp"

namespace holvik::launcher {

void StopSender::send() {
  if (!fd_) return;
  uint64_t one = 1;
  // An eventfd counter cannot overflow from one write; a failure leaves the
  // watcher to the child's own exit.
  (void)!::write(fd_.get(), &one, sizeof one);
  fd_.reset();
}

std::pair<StopSender, StopReceiver> make_stop_signal() {
  util::UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) util::panic("eventfd for a session's stop signal");
  util::UniqueFd copy(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) util::panic("eventfd for a session's stop signal");
  return {StopSender(std::move(fd)), StopReceiver{std::move(copy)}};
}

bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

asio::awaitable<bool> wait_readable(int fd, std::optional<std::chrono::milliseconds> limit) {
  using namespace asio::experimental::awaitable_operators;
  if (fd < 0) co_return true;  // nothing to wait for
  // Fixed once, so stale wake-ups do not stretch the limit: woken at 200 ms of 500, the next round
  // waits 300.
  const auto deadline = limit ? std::optional(std::chrono::steady_clock::now() + *limit) : std::nullopt;
  for (;;) {
    if (readable_now(fd)) co_return true;
    // The stream descriptor closes what it owns, so it gets a duplicate and the caller's stays
    // open.
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) co_return true;
    asio::posix::stream_descriptor d(util::runtime::executor(), copy);
    if (!deadline) {
      std::error_code ec;
      co_await d.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Checked after the look above, so a limit of zero still reports a descriptor that is already
    // readable.
    if (std::chrono::steady_clock::now() >= *deadline) co_return false;
    asio::steady_timer timer(util::runtime::executor(), *deadline);
    (void)co_await (d.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable) ||
                    timer.async_wait(asio::use_awaitable));
  }
}

}  // namespace holvik::launcher
