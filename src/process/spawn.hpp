#pragma once
// The one room that starts child processes. Its rule: nothing outside
// src/process/ forks, spawns or execs; every child is started here, from
// data that says exactly what it gets.
//
// What a child may receive from us is a leak channel into whatever it runs
// (a sandbox, a terminal, a helper), so nothing is inherited by default:
// - the environment is the list given, never implicitly ours;
// - descriptors are exactly the mapped ones (standard streams not mapped
//   are /dev/null); everything else is closed in the child with close_range,
//   whether or not it was close-on-exec;
// - signal dispositions are reset to default and the signal mask emptied;
// - no PATH search: argv[0] is the program's path (see find_on_path).
//
// A started child is owned by a ChildProcess, which kills and reaps it on
// every path that drops it. Children are only ever waited for by pid or
// pidfd, never with waitpid(-1): GLib reaps its own children too.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace holvik::process {

// Stands for /dev/null as the parent side of a descriptor mapping.
inline constexpr int kDevNull = -1;

// The child's descriptor `child` is a duplicate of our `parent` (which only
// has to stay open until spawn returns). {0, 0} passes our standard input on.
struct FdMap {
  int child;
  int parent;
};

enum class Group {
  Same,        // stays in our process group
  New,         // leads a process group of its own: killed together with what it forks
  NewSession,  // leads a new session (no controlling terminal) and group
};

struct Spec {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::vector<std::string> env;   // "NAME=value", exactly the child's environment
  std::vector<FdMap> fds;         // standard streams not listed are /dev/null
  Group group = Group::New;
  std::vector<int> cpus;               // CPU affinity; empty leaves ours
  std::optional<std::string> cwd;      // working directory; ours when unset
  // With Group::NewSession: the child's descriptor 0, a terminal, becomes
  // its controlling terminal.
  bool controlling_terminal = false;
  // Runs in the child last, right before exec (a confinement that must
  // apply to the child only). System calls only: no allocation, no locks.
  // A nonzero answer is an error number, and the spawn fails with it.
  int (*before_exec)() noexcept = nullptr;
};

struct SpawnError {
  int error_number = 0;
  std::string text;  // "start {program}: {reason}"
};

struct ExitStatus {
  int code = -1;   // the exit code when it exited normally, else -1
  int signal = 0;  // the signal that ended it, else 0
  bool success() const { return code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

// Owns one started child until it is reaped. Dropping it while the child
// runs kills the child (and its group, when it leads one) and reaps it.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(pid_t pid, util::UniqueFd pidfd, bool leads_group);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Until reaped; -1 afterwards.
  pid_t pid() const { return pid_; }
  // Readable once the child has exited (poll it, or wait on it with Asio:
  // see async_wait.hpp). Stays ours; -1 once reaped.
  int pidfd() const { return pidfd_.get(); }
  bool reaped() const { return pid_ <= 0; }

  // Sends sig to the child, and to its group when it leads one. Safe until
  // reaped: an unreaped child keeps its pid and group id from reuse.
  void signal(int sig) const;
  // The exit status if the child has exited (reaping it), else nothing.
  std::optional<ExitStatus> try_wait();
  // Blocks until the child exits and reaps it.
  ExitStatus wait();
  // Blocks until it exits or the deadline passes; nothing at the deadline.
  std::optional<ExitStatus> wait_until(std::chrono::steady_clock::time_point deadline);
  // SIGKILL to the child (and group), then reaps it.
  ExitStatus kill_and_wait();

 private:
  ExitStatus reap(int options, bool* done);

  pid_t pid_ = -1;
  util::UniqueFd pidfd_;
  bool leads_group_ = false;
};

// Starts the child. Fails when the program could not be executed (the
// child's execve error is reported back), or no pidfd could be had.
util::Result<ChildProcess, SpawnError> spawn(const Spec& spec);

// A copy of this process's environment, for the few children that are
// meant to get it (host tools run on the user's behalf).
std::vector<std::string> current_environment();

}  // namespace holvik::process
