#include "launcher/end_with_app.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "process/spawn.hpp"

namespace holvik::launcher {

util::UniqueFd pin_running(pid_t pid) {
  if (pid < 2) return {};
  util::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd || has_ended(pidfd.get())) return {};
  return pidfd;
}

bool has_ended(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n != 0;
}

int application_lifeline() {
  static const int read_end = [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    return fds[0];  // fds[1] stays open until this process ends
  }();
  return read_end;
}

int run_until_application_ends(int app_pidfd, int shell_pidfd, const std::vector<std::string>& argv,
                               const std::vector<int>& keep, int (*before_exec)() noexcept) {
  process::Spec spec;
  spec.argv = argv;
  spec.env = {};
  spec.fds = {{0, 0}, {1, 1}, {2, 2}};
  for (int fd : keep) spec.fds.push_back({fd, fd});
  // In the terminal's foreground group, as the shell put us: the tool reads
  // the terminal.
  spec.group = process::Group::Same;
  spec.before_exec = before_exec;
  auto started = process::spawn(spec);
  // Ours no longer: a report descriptor left open here would keep the
  // application waiting for an end that never comes.
  for (int fd : keep) ::close(fd);
  if (!started.ok()) {
    std::fprintf(stderr, "holvik: cannot start %s: %s\n", argv.front().c_str(),
                 std::strerror(started.error().error_number));
    return 126;
  }
  process::ChildProcess child = std::move(started).value();

  pollfd watched[2] = {{child.pidfd(), POLLIN, 0}, {app_pidfd, POLLIN, 0}};
  for (;;) {
    int n = ::poll(watched, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || watched[1].revents != 0) break;  // the application has ended (or cannot be watched)
    if (watched[0].revents != 0) {
      process::ExitStatus status = child.wait();
      return status.signal ? 128 + status.signal : status.code;
    }
  }
  // bubblewrap's "die with parent" ends the sandbox's init with it, and the
  // init's end every process of the sandbox's PID namespace.
  (void)child.kill_and_wait();
  std::fputs("\nholvik: the application has ended; this session's sandbox was stopped\n", stderr);
  if (shell_pidfd >= 0) (void)::syscall(SYS_pidfd_send_signal, shell_pidfd, SIGHUP, nullptr, 0);
  return 128 + SIGKILL;
}

}  // namespace holvik::launcher
