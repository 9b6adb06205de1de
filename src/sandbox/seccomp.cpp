#include "sandbox/seccomp.hpp"

#include <fcntl.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "util/format.hpp"

namespace holvik::sandbox::seccomp {

namespace {
struct CtxRelease {
  void operator()(scmp_filter_ctx ctx) const { seccomp_release(ctx); }
};
}  // namespace

util::Result<util::UniqueFd> system_call_filter() {
  std::unique_ptr<void, CtxRelease> ctx(seccomp_init(SCMP_ACT_ALLOW));
  if (!ctx) return util::err("seccomp_init failed");
#if defined(__x86_64__)
  // 32-bit and x32 programs reach the same ioctl through other entry
  // points; filter those too instead of killing such programs outright.
  (void)seccomp_arch_add(ctx.get(), SCMP_ARCH_X86);
  (void)seccomp_arch_add(ctx.get(), SCMP_ARCH_X32);
#endif
  for (unsigned long request : {static_cast<unsigned long>(TIOCSTI), static_cast<unsigned long>(TIOCLINUX)}) {
    int rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ioctl), 1,
                              SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFul, request));
    if (rc != 0) return util::err(util::format("seccomp rule: {}", util::os_error_text(-rc)));
  }
  // The kernel keyrings are not namespaced: a tool could read the user's
  // keys (Kerberos tickets, encrypted home keys). perf_event_open and
  // userfaultfd mostly serve kernel exploits. Refused as Flatpak does.
  for (int call : {SCMP_SYS(keyctl), SCMP_SYS(add_key), SCMP_SYS(request_key), SCMP_SYS(perf_event_open),
                   SCMP_SYS(userfaultfd)}) {
    int rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(EPERM), call, 0);
    if (rc != 0) return util::err(util::format("seccomp rule: {}", util::os_error_text(-rc)));
  }
  util::UniqueFd fd(::memfd_create("holvik-seccomp", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return util::err(util::format("memfd: {}", util::os_error_text(errno)));
  if (int rc = seccomp_export_bpf(ctx.get(), fd.get()); rc != 0)
    return util::err(util::format("seccomp export: {}", util::os_error_text(-rc)));
  // Sealed, so nothing holding a copy of the descriptor can change the
  // filter between here and bubblewrap reading it.
  (void)::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return util::err(util::format("seek: {}", util::os_error_text(errno)));
  return fd;
}

}  // namespace holvik::sandbox::seccomp
