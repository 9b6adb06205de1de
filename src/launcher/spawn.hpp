#pragma once
// Starting a finished sandbox command, and what stands between us and
// bubblewrap.
//
// What it defends against: everything of ours that could reach the tool
// without being listed.
// - Command lines are readable by every local user: bubblewrap's options
//   (secret values and the proxy password among them) travel in a sealed
//   in-memory file read through "--args", never on a command line, in
//   either mode.
// - bubblewrap's own process is PID 1 inside the sandbox and its
//   environment is readable there: bubblewrap starts with an empty one; the
//   tool's variables are all in the options.
// - Descriptors: bubblewrap gets exactly 0-2, the options, the system-call
//   filter and the descriptor it reports the sandbox's process on, at fixed
//   numbers. In direct mode the process room maps them; in terminal mode the
//   terminal stands in between and may pass its own descriptors on (xterm
//   does), so the terminal's shell opens ours through /proc/<our pid>/fd and
//   starts bubblewrap through our own executable, which closes everything
//   else first and clears the environment.
// - A stop that misses the tool: the terminal's shell starts a new session,
//   so signals to the terminal's group do not reach the sandbox. bubblewrap
//   reports the sandbox's process; it is held by a pidfd and killed on
//   stop, which ends every process of the sandbox's PID namespace.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/errors.hpp"
#include "process/spawn.hpp"
#include "profile/profile.hpp"
#include "sandbox/bubblewrap.hpp"
#include "util/guarded.hpp"
#include "util/unique_fd.hpp"

namespace holvik::launcher {

// Where bubblewrap finds its inputs, in every mode (the bind sources
// follow from sandbox::bubblewrap::kFirstSourceFd).
// bubblewrap's status ("--json-status-fd"): the sandbox's process id
// first, and an exit code only if the tool itself ran.
inline constexpr int kInfoFd = 7;
inline constexpr int kArgsFd = 8;  // the options
inline constexpr int kBlockFd = 10;  // bubblewrap waits for a byte here before the tool starts
// The system-call filter is on sandbox::seccomp::kFilterFd (9).

// The first argument that makes our executable the terminal mode's
// trampoline: "--holvik-sandbox-exec PID TARGET:SOURCE:MODE… -- PROGRAM…".
// It opens each /proc/PID/fd/SOURCE onto TARGET, closes every other
// descriptor above 2, clears the environment and starts PROGRAM as its
// child, scoped (Landlock, where available); it stays to end PROGRAM when
// the application PID ends (see end_with_app.hpp).
inline constexpr char kSandboxExecSwitch[] = "--holvik-sandbox-exec";
std::optional<int> run_sandbox_exec_from_args(int argc, char** argv);

// The sandbox's own process (the init of its PID namespace), once
// bubblewrap has reported it. Shared by the task that reads the report and
// the session's watcher.
class SandboxProcess {
 public:
  // Descriptors the terminal's shell still has to open through /proc; let
  // go once bubblewrap reported (it has read them) or the session ends.
  void hold(util::UniqueFd fd);
  void release_held();
  // Records the reported process, its PID namespace (by inode) and
  // bubblewrap's own process (its parent outside the sandbox, when it could
  // be pinned); kills the sandbox at once when a stop came first.
  void reported(util::UniqueFd pidfd, util::UniqueFd monitor, pid_t pid, uint64_t pid_namespace);
  // From now on the sandbox is killed as soon as it is known.
  void request_stop();
  void kill();
  // A copy of the pidfd (readable once the sandbox ended), or none.
  util::UniqueFd pidfd_copy() const;
  // The same for bubblewrap's own process. It follows the sandbox out
  // within moments; in the terminal mode it is not the session's child.
  util::UniqueFd monitor_pidfd_copy() const;
  // The sandbox's PID namespace once reported (every process of the
  // sandbox is in it), while the sandbox runs.
  std::optional<uint64_t> pid_namespace() const;

  // How far the tool got. bubblewrap sets the sandbox up (its mounts, where
  // a bind source it can no longer find fails it) before it waits at the
  // gate, and starts the tool as a child of the sandbox's init once let
  // through; its status reports an exit code only for a tool that ran.
  enum class ToolStart {
    Unknown,       // not yet told
    Running,       // the init has started the tool
    Ran,           // the sandbox has ended after its tool ran
    NeverStarted,  // the sandbox ended (or never began) before its tool
  };
  ToolStart tool_start() const;
  // From the status reader: an exit code arrived; the status has ended.
  void tool_exited(int code);
  void status_ended();
  std::optional<int> tool_exit_code() const;

  // The last lines of the sandbox's error output (direct mode: bubblewrap's
  // own errors and the tool's), kept for a failure's text; and whether
  // that output has ended.
  void error_line(std::string line);
  void error_output_ended();
  bool error_output_done() const;
  std::vector<std::string> last_error_lines() const;

 private:
  struct State {
    util::UniqueFd pidfd;
    util::UniqueFd monitor;
    pid_t pid = 0;
    uint64_t pid_namespace = 0;
    bool stop_requested = false;
    std::vector<util::UniqueFd> held;
    bool status_ended = false;
    std::optional<int> exit_code;
    std::vector<std::string> error_tail;
    bool error_done = false;
  };
  mutable util::Guarded<State> state_{"session lock poisoned"};
};

struct SpawnedTool {
  process::ChildProcess child;  // bubblewrap (direct) or the terminal
  std::shared_ptr<SandboxProcess> sandbox;
};

// The variables taken over from our environment into the tool's, when the
// sandbox command does not set them already: locale, time zone and colour
// preferences. Nothing that names a host service or could hold a secret.
std::vector<std::string> passed_through_variable_names();
// Adds "--setenv NAME VALUE" before bubblewrap's "--" for each of them that
// `lookup` answers with a short, valid UTF-8 value.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
void add_passed_through_variables(sandbox::bubblewrap::BwrapArgs& args, const EnvLookup& lookup);

// What surrounds the sandbox's start: the session's scope and its CPUs.
struct SpawnScope {
  // The systemd-run command ending in "--" that the command starting
  // bubblewrap (or the terminal's trampoline) is appended to; empty: none.
  // It passes every descriptor on. In direct mode bubblewrap then starts
  // through "env -i": systemd-run needs our bus address, the sandbox's
  // PID 1 must not carry it.
  std::vector<std::string> prefix;
  std::vector<int> cpus;  // CPU affinity of the started child; empty: ours
};

// Starts the command. `args` is the builder's vector (argv[0] "bwrap") with
// the bind sources it holds; they are handed to bubblewrap on their numbers
// and held until it has started. With `filtered_port`, our own executable
// starts instead as the filtered-network helper, with the whole vector as
// its hand-off on descriptor 8 (a sealed in-memory file, never on disk) and
// the proxy port the firewall lets through; it hands the rest on.
// With `gate` (the read end of a pipe), the tool does not start before one
// byte arrives there: bubblewrap waits on it (on kBlockFd), and the helper
// waits on it before it releases bubblewrap itself. The caller ends the
// sandbox before it closes its end without writing: bubblewrap takes the
// end of the pipe for a release, the helper for a refusal.
util::Result<SpawnedTool, LauncherError> spawn_process(sandbox::bubblewrap::BwrapArgs args, profile::ToolUi ui,
                                                       const std::optional<std::string>& preferred_terminal,
                                                       const SpawnScope& scope = {},
                                                       std::optional<uint16_t> filtered_port = std::nullopt,
                                                       util::UniqueFd gate = {});

// One descriptor the terminal's trampoline opens from the application:
// bubblewrap's number, ours, and how ('r', 'w', or 'p' for a bind source).
struct TerminalFd {
  int target;
  int source;
  char mode;
};

// The first line of the terminal's script: our executable as the
// trampoline with its descriptor mappings, then the bubblewrap command;
// `prefix` (a scope's systemd-run) before it all.
std::string terminal_command_line(const std::vector<std::string>& bwrap_argv, pid_t app_pid,
                                  const std::vector<TerminalFd>& fds, const std::vector<std::string>& prefix = {});

}  // namespace holvik::launcher
