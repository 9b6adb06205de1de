#pragma once
// A terminal-mode sandbox ends with the application that launched it.
//
// In direct mode bubblewrap is the application's child and its "die with
// parent" ends the sandbox with the application, however the application
// ends. In the terminal mode bubblewrap's parent is the terminal's shell,
// so that rule ties the sandbox to the terminal: a crashed, killed or
// closed application would leave the sandbox running, holding the vault's
// secrets in its environment, its proxy gone, out of reach of the next
// start. So the terminal's trampoline does not replace itself with
// bubblewrap: it starts bubblewrap as its own child (whose "die with
// parent" then ties it to the trampoline) and watches the application's
// pidfd; when the application is gone it kills bubblewrap, which takes the
// whole sandbox with it, and hangs up the terminal's shell, which closes
// the terminal.
#include <sys/types.h>

#include <string>
#include <vector>

#include "util/unique_fd.hpp"

namespace holvik::launcher {

// A pidfd for `pid`, only while it runs; none when it has already ended.
util::UniqueFd pin_running(pid_t pid);

// Whether the process behind `pidfd` has ended (or cannot be told).
bool has_ended(int pidfd);

// The read end of a pipe whose write end this process keeps open, unused,
// for the rest of its life (close-on-exec, never mapped into a child): it
// reads as ended the moment this process is gone, however it ends, with no
// process id that could be reused in between. A child of ours that sits
// between us and a sandbox (the filtered and Mirror helper) watches it.
// -1 when no pipe could be made.
int application_lifeline();

// Starts `argv` (argv[0] a path) with an empty environment and exactly the
// descriptors 0-2 and `keep` (on their own numbers), closes `keep` here,
// and waits for whichever comes first: the child's end, answered as a shell
// reports it (its exit code, or 128 + the signal), or the application's
// (`app_pidfd`), which kills the child and sends SIGHUP to `shell_pidfd`
// (when valid). `before_exec` confines the child (see process::Spec).
// Returns 126 when the child could not be started.
int run_until_application_ends(int app_pidfd, int shell_pidfd, const std::vector<std::string>& argv,
                               const std::vector<int>& keep, int (*before_exec)() noexcept);

}  // namespace holvik::launcher
