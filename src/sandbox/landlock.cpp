/*
 * Reads the kernel's Landlock ABI and, where scopes exist, puts the calling thread under a ruleset
 * made only of scopes, with no file or network rights handled.
 */
#include "sandbox/landlock.hpp"

#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace holvik::sandbox::landlock {

namespace {

// The ruleset attribute as of ABI 6; older system headers lack `scoped`.
struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};
constexpr uint64_t kScopeAbstractUnixSocket = 1ull << 0;
constexpr uint64_t kScopeSignal = 1ull << 1;

}  // namespace

int abi_version() noexcept {
  // With this flag the call returns a version number, not a descriptor to close.
  long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return v < 0 ? 0 : static_cast<int>(v);
}

int scope_to_own_domain() noexcept {
  if (abi_version() < kScopesAbi) return EOPNOTSUPP;
  RulesetAttr attr{0, 0, kScopeAbstractUnixSocket | kScopeSignal};
  long fd = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (fd < 0) return errno;
  int rc = 0;
  // Without CAP_SYS_ADMIN the kernel demands no-new-privileges first; errno is kept before close
  // can change it.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::syscall(SYS_landlock_restrict_self, fd, 0) != 0) rc = errno;
  ::close(static_cast<int>(fd));
  return rc;
}

}  // namespace holvik::sandbox::landlock
