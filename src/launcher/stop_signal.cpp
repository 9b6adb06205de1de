#include "launcher/stop_signal.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>

#include <cstdint>

#include "util/panic.hpp"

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

}  // namespace holvik::launcher
