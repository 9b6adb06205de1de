#include "sandbox/seccomp.hpp"

#include <fcntl.h>
#include <linux/netlink.h>
#include <seccomp.h>
#include <sys/personality.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "util/format.hpp"
#include "util/sealed_memfd.hpp"

namespace holvik::sandbox::seccomp {

namespace {
struct CtxRelease {
  void operator()(scmp_filter_ctx ctx) const { seccomp_release(ctx); }
};

// The compiled program's bytes.
util::Result<std::string> compile_filter() {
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
  //
  // io_uring performs system calls on the process's behalf where no filter
  // sees them, and has been a steady source of kernel exploits; bpf loads
  // programs into the kernel (refused here whatever the sysctl says);
  // ptrace and the cross-process memory calls would let one process of the
  // sandbox rewrite another's memory and system calls (every process inside
  // is the tool's own, so this costs only debuggers such as gdb and strace).
  for (int call : {SCMP_SYS(keyctl), SCMP_SYS(add_key), SCMP_SYS(request_key), SCMP_SYS(perf_event_open),
                   SCMP_SYS(userfaultfd), SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter),
                   SCMP_SYS(io_uring_register), SCMP_SYS(bpf), SCMP_SYS(ptrace), SCMP_SYS(process_vm_readv),
                   SCMP_SYS(process_vm_writev)}) {
    int rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(EPERM), call, 0);
    if (rc != 0) return util::err(util::format("seccomp rule: {}", util::os_error_text(-rc)));
  }
  // personality: only the default. Other personalities turn off address-
  // space randomisation or map page zero (ADDR_NO_RANDOMIZE,
  // MMAP_PAGE_ZERO, READ_IMPLIES_EXEC), which exploits rely on. The query
  // (0xffffffff) is refused too, as Flatpak does: the filter cannot hold
  // two conditions on one argument, and programs do not depend on it.
  {
    int rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(EPERM), SCMP_SYS(personality), 1,
                              SCMP_A0(SCMP_CMP_NE, static_cast<scmp_datum_t>(PER_LINUX)));
    if (rc != 0) return util::err(util::format("seccomp rule: {}", util::os_error_text(-rc)));
  }
  // Sockets that leave the sandbox's namespaces: vsock reaches the
  // hypervisor and other virtual machines, and the audit netlink family
  // talks to the host kernel's audit subsystem.
  {
    int rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_SYS(socket), 1,
                              SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(AF_VSOCK)));
    if (rc == 0)
      rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(EPERM), SCMP_SYS(socket), 2,
                            SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(AF_NETLINK)),
                            SCMP_A2(SCMP_CMP_EQ, static_cast<scmp_datum_t>(NETLINK_AUDIT)));
    if (rc != 0) return util::err(util::format("seccomp rule: {}", util::os_error_text(-rc)));
  }
  util::UniqueFd fd(::memfd_create("holvik-seccomp", MFD_CLOEXEC));
  if (!fd) return util::err(util::format("memfd: {}", util::os_error_text(errno)));
  if (int rc = seccomp_export_bpf(ctx.get(), fd.get()); rc != 0)
    return util::err(util::format("seccomp export: {}", util::os_error_text(-rc)));
  std::string program;
  char buffer[4096];
  ssize_t n;
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return util::err(util::format("seek: {}", util::os_error_text(errno)));
  while ((n = ::read(fd.get(), buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::err(util::format("seccomp read: {}", util::os_error_text(errno)));
    program.append(buffer, static_cast<size_t>(n));
  }
  if (program.empty()) return util::err("seccomp export: an empty program");
  return program;
}

}  // namespace

util::Result<util::UniqueFd> system_call_filter() {
  // The program is the same for every sandbox: compiled once (with
  // libseccomp's allocations, a few hundred microseconds of every launch).
  // Each start gets its own sealed copy, so nothing holding a descriptor
  // can change the filter between here and bubblewrap reading it.
  // Never destroyed: a launch on a worker thread may still read it while
  // the process runs its exit handlers.
  static const util::Result<std::string>& program = *new util::Result<std::string>(compile_filter());
  if (!program.ok()) return util::err(program.error());
  return util::sealed_memfd("holvik-seccomp", program.value());
}

}  // namespace holvik::sandbox::seccomp
