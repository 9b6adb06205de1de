#pragma once
// The system-call filter every sandbox runs under. It refuses the two
// ioctls that let a process type into its terminal as if the user had
// (TIOCSTI, and TIOCLINUX's paste-selection): a tool sharing the user's
// terminal could otherwise queue "rm -rf ~" for the shell that gets the
// terminal back after the sandbox exits. The kernel looks only at the low
// 32 bits of an ioctl request, so the filter compares only those; a request
// with high bits set cannot slip past. It also refuses the kernel keyring
// calls (keyrings are shared with the host user), perf_event_open,
// userfaultfd, io_uring, bpf, ptrace and the cross-process memory calls (so
// debuggers do not work inside), every personality but the default, and
// vsock and audit netlink sockets. Everything else is allowed; the other
// walls are namespaces, dropped capabilities and bind mounts.
#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace holvik::sandbox::seccomp {

// The descriptor number bubblewrap reads the filter from ("--seccomp 9").
// Whoever starts bubblewrap must have the filter open on exactly this
// descriptor; without it bubblewrap refuses to start, so a forgotten filter
// fails closed.
inline constexpr int kFilterFd = 9;

// A sealed in-memory file holding the compiled filter for this machine's
// architecture, positioned at its start. One per start of bubblewrap: it
// reads the descriptor to its end, and every copy shares that position.
util::Result<util::UniqueFd> system_call_filter();

}  // namespace holvik::sandbox::seccomp
