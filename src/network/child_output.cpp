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

namespace {

ChildOutput run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      std::chrono::milliseconds time_limit, size_t output_cap, bool collect_err) {
  ChildOutput result;
  if (argv.empty()) return result;
  const auto deadline = Clock::now() + time_limit;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  util::UniqueFd out_read(fds[0]), out_write(fds[1]);
  util::UniqueFd err_read, err_write;
  if (collect_err) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return result;
    err_read.reset(fds[0]);
    err_write.reset(fds[1]);
  }

  SpawnFileActions actions;
  posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.fa, out_write.get(), 1);
  if (collect_err)
    posix_spawn_file_actions_adddup2(&actions.fa, err_write.get(), 2);
  else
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
  err_write.reset();
  // Becomes readable when the child exits (always close-on-exec).
  util::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  // Waits on the output pipes only: they reach their end when the child (and
  // anything it forked that kept them) is gone.
  struct Stream {
    util::UniqueFd* fd;
    std::string* text;
  };
  Stream streams[2] = {{&out_read, &result.out}, {&err_read, &result.err}};
  size_t taken = 0;
  char buffer[16 * 1024];
  for (;;) {
    pollfd p[2];
    Stream* polled[2];
    nfds_t count = 0;
    for (Stream& s : streams)
      if (*s.fd) {
        p[count] = {s.fd->get(), POLLIN, 0};
        polled[count++] = &s;
      }
    if (count == 0) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      child.kill_and_reap();
      return result;
    }
    int ready = ::poll(p, count, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (ready < 0 && errno != EINTR) {
      child.kill_and_reap();
      return result;
    }
    if (ready <= 0) continue;
    for (nfds_t i = 0; i < count; ++i) {
      if (p[i].revents == 0) continue;
      ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        polled[i]->fd->reset();
        continue;
      }
      size_t room = output_cap - taken;
      if (static_cast<size_t>(n) > room) {
        polled[i]->text->append(buffer, room);
        result.too_large = true;
        child.kill_and_reap();
        return result;
      }
      polled[i]->text->append(buffer, static_cast<size_t>(n));
      taken += static_cast<size_t>(n);
    }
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

}  // namespace

ChildOutput run_for_output(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           std::chrono::milliseconds time_limit, size_t output_cap) {
  return run_child(argv, env, time_limit, output_cap, false);
}

ChildOutput run_for_outputs(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                            std::chrono::milliseconds time_limit, size_t output_cap) {
  return run_child(argv, env, time_limit, output_cap, true);
}

}  // namespace holvik::network
