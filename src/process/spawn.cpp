#include "process/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/format.hpp"
#include "util/descriptor_limit.hpp"

extern char** environ;

namespace holvik::process {
namespace {

using util::UniqueFd;

// Everything the child needs, prepared before it is started: between clone
// and exec the child may only make system calls (no allocation, no locks).
// The child shares our memory until it execs, so it reports a failure by
// writing `child_error` here.
struct Prepared {
  std::vector<char*> argv, envp;
  std::vector<int> sources, targets;  // targets[i] becomes a copy of sources[i]
  std::vector<int> moved;             // scratch for the child
  std::vector<char> is_target;        // indexed 0..highest target
  int highest = 2;
  int group = 0;
  bool set_cpus = false;
  cpu_set_t cpus;
  const char* cwd = nullptr;
  bool controlling_terminal = false;
  int (*before_exec)() noexcept = nullptr;
  int child_error = 0;
};

[[noreturn]] void fail_in_child(Prepared& p, int error) {
  p.child_error = error != 0 ? error : EIO;
  ::_exit(127);
}

// Runs in the child between clone and exec: system calls only. It runs on a
// stack of its own in our memory while the starting thread is suspended.
int become_child(void* arg) {
  Prepared& p = *static_cast<Prepared*>(arg);
  // The raw call: the C library refuses the two real-time signals it keeps
  // for itself, yet an ignored one would still be passed on to the program.
  // Until this is done every signal stays blocked: one of our handlers run
  // here would run on our memory.
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
  } dfl{SIG_DFL, 0, nullptr, 0};
  for (int s = 1; s < NSIG; ++s) ::syscall(SYS_rt_sigaction, s, &dfl, nullptr, sizeof dfl.mask);  // KILL, STOP refuse

  if (p.group == static_cast<int>(Group::NewSession) && ::setsid() < 0) fail_in_child(p, errno);
  if (p.group == static_cast<int>(Group::New) && ::setpgid(0, 0) < 0) fail_in_child(p, errno);
  if (p.set_cpus && ::sched_setaffinity(0, sizeof p.cpus, &p.cpus) < 0) fail_in_child(p, errno);

  // Lift every source among the targets' numbers above them all first, so
  // that no dup2 overwrites a source that a later mapping still needs. One
  // above them already is out of every dup2's way. (Each system call here
  // is one more the starting thread waits for.)
  for (size_t i = 0; i < p.sources.size(); ++i) {
    p.moved[i] = p.sources[i] > p.highest ? p.sources[i] : ::fcntl(p.sources[i], F_DUPFD_CLOEXEC, p.highest + 1);
    if (p.moved[i] < 0) fail_in_child(p, errno);
  }
  for (size_t i = 0; i < p.sources.size(); ++i)
    if (::dup2(p.moved[i], p.targets[i]) < 0) fail_in_child(p, errno);
  // Everything but the targets goes: the runs between them, then all above.
  for (int fd = 0; fd <= p.highest;) {
    if (p.is_target[static_cast<size_t>(fd)]) {
      ++fd;
      continue;
    }
    int last = fd;
    while (last < p.highest && !p.is_target[static_cast<size_t>(last) + 1]) ++last;
    ::syscall(SYS_close_range, static_cast<unsigned>(fd), static_cast<unsigned>(last), 0);
    fd = last + 1;
  }
  if (::syscall(SYS_close_range, static_cast<unsigned>(p.highest) + 1, ~0U, 0) < 0) fail_in_child(p, errno);

  if (p.controlling_terminal && ::ioctl(0, TIOCSCTTY, 0) < 0) fail_in_child(p, errno);
  if (p.cwd && ::chdir(p.cwd) < 0) fail_in_child(p, errno);
  if (p.before_exec)
    if (int error = p.before_exec(); error != 0) fail_in_child(p, error);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  util::restore_descriptor_limit_in_child();  // the application raised it for itself
  ::execve(p.argv[0], p.argv.data(), p.envp.data());
  fail_in_child(p, errno);
}

// The child's stack, with a guard page below it so that an overflow faults
// instead of writing over our memory. One per starting thread, kept for its
// life: the child uses it only until it has exec'd or exited, and the
// thread waits for that, so two children never share it. Mapping one for
// each start would take the address space's lock for writing three times
// (map, guard, unmap), shoot down every other thread's TLB entries on the
// unmap and fault its pages in anew, each time in a process of many threads
// whose other launches are meanwhile faulting in their own memory.
class ChildStack {
 public:
  static constexpr size_t kSize = 256 * 1024;
  // Maps it when it is not yet (or could not be the last time).
  bool ready() {
    if (!base_) map();
    return base_ != nullptr;
  }
  ~ChildStack() {
    if (base_) ::munmap(base_, kSize);
  }
  ChildStack() = default;
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  void* top() const { return base_ + kSize; }  // stacks grow down here

 private:
  void map() {
    void* m = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) return;
    base_ = static_cast<char*>(m);
    if (::mprotect(base_, static_cast<size_t>(::sysconf(_SC_PAGESIZE)), PROT_NONE) != 0) {
      ::munmap(base_, kSize);
      base_ = nullptr;
    }
  }
  char* base_ = nullptr;
};

util::Result<ChildProcess, SpawnError> failed(const Spec& spec, int error) {
  std::string program = spec.argv.empty() ? std::string() : spec.argv[0];
  return util::Err{SpawnError{error, util::format("start {}: {}", program, util::os_error_text(error))}};
}

void reap_blocking(pid_t pid, int* status) {
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

ChildProcess::ChildProcess(pid_t pid, UniqueFd pidfd, bool leads_group)
    : pid_(pid), pidfd_(std::move(pidfd)), leads_group_(leads_group) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)), leads_group_(other.leads_group_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (!reaped()) kill_and_wait();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    leads_group_ = other.leads_group_;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (!reaped()) kill_and_wait();
}

void ChildProcess::signal(int sig) const {
  if (reaped()) return;
  if (leads_group_) ::kill(-pid_, sig);
  if (pidfd_)
    ::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0);
  else
    ::kill(pid_, sig);
}

ExitStatus ChildProcess::reap(int options, bool* done) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, options);
  } while (r < 0 && errno == EINTR);
  *done = r != 0;  // an error means it is gone: nothing left to wait for
  if (!*done) return {};
  pid_ = -1;
  pidfd_.reset();
  ExitStatus e;
  if (r > 0 && WIFEXITED(status)) e.code = WEXITSTATUS(status);
  if (r > 0 && WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  return e;
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  if (reaped()) return std::nullopt;
  bool done = false;
  ExitStatus e = reap(WNOHANG, &done);
  if (!done) return std::nullopt;
  return e;
}

ExitStatus ChildProcess::wait() {
  if (reaped()) return {};
  bool done = false;
  return reap(0, &done);
}

std::optional<ExitStatus> ChildProcess::wait_until(std::chrono::steady_clock::time_point deadline) {
  while (!reaped()) {
    if (auto e = try_wait()) return e;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{pidfd_.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (ready < 0 && errno != EINTR) return std::nullopt;
  }
  return std::nullopt;
}

ExitStatus ChildProcess::kill_and_wait() {
  signal(SIGKILL);
  return wait();
}

util::Result<ChildProcess, SpawnError> spawn(const Spec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty()) return failed(spec, ENOENT);
  Prepared p;
  for (const auto& a : spec.argv) p.argv.push_back(const_cast<char*>(a.c_str()));
  p.argv.push_back(nullptr);
  for (const auto& e : spec.env) p.envp.push_back(const_cast<char*>(e.c_str()));
  p.envp.push_back(nullptr);
  p.group = static_cast<int>(spec.group);
  p.cwd = spec.cwd ? spec.cwd->c_str() : nullptr;
  if (spec.controlling_terminal && spec.group != Group::NewSession) return failed(spec, EINVAL);
  p.controlling_terminal = spec.controlling_terminal;
  p.before_exec = spec.before_exec;
  if (!spec.cpus.empty()) {
    CPU_ZERO(&p.cpus);
    for (int cpu : spec.cpus) {
      if (cpu < 0 || cpu >= CPU_SETSIZE) return failed(spec, EINVAL);
      CPU_SET(cpu, &p.cpus);
    }
    p.set_cpus = true;
  }

  // Standard streams not mapped read and write /dev/null.
  std::vector<FdMap> maps = spec.fds;
  for (int stream = 0; stream <= 2; ++stream)
    if (std::none_of(maps.begin(), maps.end(), [&](const FdMap& m) { return m.child == stream; }))
      maps.push_back({stream, kDevNull});
  UniqueFd dev_null;
  for (const FdMap& m : maps) {
    if (m.child < 0 || (m.parent < 0 && m.parent != kDevNull)) return failed(spec, EBADF);
    if (std::count_if(maps.begin(), maps.end(), [&](const FdMap& o) { return o.child == m.child; }) > 1)
      return failed(spec, EINVAL);
    if (m.parent == kDevNull && !dev_null) {
      dev_null.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (!dev_null) return failed(spec, errno);
    }
    p.sources.push_back(m.parent == kDevNull ? dev_null.get() : m.parent);
    p.targets.push_back(m.child);
    p.highest = std::max(p.highest, m.child);
  }
  p.moved.resize(p.sources.size());
  p.is_target.assign(static_cast<size_t>(p.highest) + 1, 0);
  for (int t : p.targets) p.is_target[static_cast<size_t>(t)] = 1;

  thread_local ChildStack stack;
  if (!stack.ready()) return failed(spec, errno);

  // The child shares our memory and this thread waits until it has exec'd
  // or failed: nothing of the application is copied, however large it is
  // (a fork copies its page tables, tens of milliseconds for a big process).
  // The pidfd comes with the child, so it can never name a reused pid.
  // Signals stay blocked across the start so that none of our handlers runs
  // in the child before it has reset them.
  int pidfd_number = -1;
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::clone(become_child, stack.top(), CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &p, &pidfd_number);
  int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return failed(spec, clone_error);
  UniqueFd pidfd(pidfd_number);

  // The child is past exec, or has exited leaving its error number behind.
  if (p.child_error != 0) {
    reap_blocking(pid, nullptr);
    return failed(spec, p.child_error);
  }
  return ChildProcess(pid, std::move(pidfd), spec.group != Group::Same);
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace holvik::process
