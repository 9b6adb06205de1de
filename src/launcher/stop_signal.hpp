#pragma once
// The one-shot stop request of a session: the session record holds the
// sender, the session's watcher the receiver. Sending it, or dropping the
// sender, makes the receiver's descriptor readable, so the watcher waits on
// it together with the child's exit without a thread of its own.
#include <asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <utility>

#include "util/unique_fd.hpp"

namespace holvik::launcher {

class StopSender {
 public:
  StopSender() = default;
  explicit StopSender(util::UniqueFd fd) : fd_(std::move(fd)) {}
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&& other) noexcept {
    if (this != &other) {
      send();
      fd_ = std::move(other.fd_);
    }
    return *this;
  }
  ~StopSender() { send(); }
  // At most once; later calls do nothing.
  void send();

 private:
  util::UniqueFd fd_;
};

struct StopReceiver {
  util::UniqueFd fd;  // readable once the stop was sent or its sender dropped
};

std::pair<StopSender, StopReceiver> make_stop_signal();

// Resumes when fd is readable (true), or when the limit passes (false); a
// negative fd counts as readable. The descriptor stays the caller's. A
// wake-up is believed only when the descriptor is readable when looked at
// again: the run time's readiness can be stale when descriptor numbers are
// reused quickly.
asio::awaitable<bool> wait_readable(int fd, std::optional<std::chrono::milliseconds> limit);
bool readable_now(int fd);

}  // namespace holvik::launcher
