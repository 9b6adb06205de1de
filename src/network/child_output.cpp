#include "network/child_output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "util/unique_fd.hpp"

namespace holvik::network {
namespace {

using Clock = std::chrono::steady_clock;

struct SpawnFileActions {
  posix_spawn_file_actions_t fa;
  SpawnFileActions() { posix_spawn_file_actions_init(&fa); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttributes {
  posix_spawnattr_t attr;
  SpawnAttributes() { posix_spawnattr_init(&attr); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
};

// Reaps the child (and kills its group first when asked). Owns the pid until
// then, so no path leaves a zombie behind.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ~ChildProcess() {
    if (pid_ > 0) kill_and_reap();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void kill_and_reap() {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    reap();
  }
  // The exit status, or -1 when a signal ended it.
  int reap() {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    pid_ = -1;
    return r > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

}  // namespace

ChildOutput run_for_output(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           std::chrono::milliseconds time_limit, size_t output_cap) {
  ChildOutput result;
  if (argv.empty()) return result;
  const auto deadline = Clock::now() + time_limit;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  util::UniqueFd out_read(fds[0]), out_write(fds[1]);

  SpawnFileActions actions;
  posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.fa, out_write.get(), 1);
  posix_spawn_file_actions_addopen(&actions.fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3);

  SpawnAttributes attributes;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes.attr, &none);
  posix_spawnattr_setsigdefault(&attributes.attr, &all);
  posix_spawnattr_setpgroup(&attributes.attr, 0);
  posix_spawnattr_setflags(&attributes.attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args, vars;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) vars.push_back(const_cast<char*>(e.c_str()));
  vars.push_back(nullptr);

  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], &actions.fa, &attributes.attr, args.data(), vars.data()) != 0) return result;
  result.started = true;
  ChildProcess child(pid);
  out_write.reset();
  // Becomes readable when the child exits (always close-on-exec).
  util::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  // Waits on the output pipe only: the pipe reaches its end when the child
  // (and anything it forked that kept it) is gone.
  char buffer[16 * 1024];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      child.kill_and_reap();
      return result;
    }
    pollfd p{out_read.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (ready < 0 && errno != EINTR) {
      child.kill_and_reap();
      return result;
    }
    if (ready <= 0) continue;
    ssize_t n = ::read(out_read.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    if (result.out.size() + static_cast<size_t>(n) > output_cap) {
      result.too_large = true;
      child.kill_and_reap();
      return result;
    }
    result.out.append(buffer, static_cast<size_t>(n));
  }
  // Output ended. The child normally exits right after; one that closed its
  // output and lingers is still held to the deadline.
  if (pidfd) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        child.kill_and_reap();
        return result;
      }
      pollfd p{pidfd.get(), POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
      if (ready > 0 || (ready < 0 && errno != EINTR)) break;
    }
  }
  result.exit_status = child.reap();
  return result;
}

}  // namespace holvik::network
