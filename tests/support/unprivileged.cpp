/*
 * Runs a function in a forked child, as nobody when started as root, and carries the text it
 * returns back over a pipe; a second function hands a tree of files to nobody. The parent reads
 * the pipe before it reaps the child, since a child with more text than the pipe holds would
 * otherwise block in write. The text counts only if the child exits with status 0.
 */
#include "support/unprivileged.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace holvik::testing {

namespace fs = std::filesystem;

std::optional<std::string> output_as_unprivileged(const std::function<std::string()>& fn, std::chrono::seconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(fds[0]);
    // Groups go first and the user id last, because after setresuid the process may no longer
    // change its groups. If a step fails the child exits with 90 before fn is called.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                             ::setresuid(kNobody, kNobody, kNobody) != 0))
      ::_exit(90);
    std::string out = fn();
    for (size_t done = 0; done < out.size();) {
      ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(91);
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    char buffer[4096];
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

void hand_to_unprivileged(const fs::path& root) {
  if (::geteuid() != 0) return;
  (void)::lchown(root.c_str(), kNobody, kNobody);
  // lchown changes a symlink itself, so a link in the tree does not hand over its target.
  for (const auto& entry : fs::recursive_directory_iterator(root))
    (void)::lchown(entry.path().c_str(), kNobody, kNobody);
}

}  // namespace holvik::testing
