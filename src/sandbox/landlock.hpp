#pragma once
// Abstract Unix sockets belong to the network namespace, not to the file
// system: a tool that shares the host network (a `shared` environment) can
// reach every abstract socket of the user's session (an X server, a session
// bus or agent listening on an abstract address) whatever is bound. Landlock
// scopes (Linux 6.12, ABI 6) close that: a process confined this way, and
// everything it starts, may only connect to abstract sockets and signal
// processes inside its own domain.
namespace holvik::sandbox::landlock {

// The first Landlock ABI with scopes.
inline constexpr int kScopesAbi = 6;

// The kernel's Landlock ABI version, or 0 when Landlock is unavailable.
int abi_version() noexcept;

// Sets no-new-privileges and confines the calling process to its own domain
// for abstract sockets and signals. Only system calls: safe between fork and
// exec. Answers 0, or the error number (EOPNOTSUPP when the kernel's
// Landlock is too old for scopes).
int scope_to_own_domain() noexcept;

}  // namespace holvik::sandbox::landlock
