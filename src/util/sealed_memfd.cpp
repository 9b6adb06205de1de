/*
 * Copies a string into a memory-backed file, seals and rewinds it, and returns the descriptor.
 */
#include "util/sealed_memfd.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "util/format.hpp"
#include "util/text.hpp"

namespace holvik::util {

Result<UniqueFd> sealed_memfd(const char* name, const std::string& content) {
  UniqueFd fd(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return err(format("memfd: {}", os_error_text(errno)));
  size_t done = 0;
  // write may take fewer bytes than asked, so the next pass resumes at done; empty content skips
  // the loop.
  while (done < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return err(format("memfd write: {}", os_error_text(errno)));
    done += static_cast<size_t>(n);
  }
  // F_SEAL_WRITE would block the loop above, so sealing comes after it. Without the rewind, a
  // reader sharing this offset would start at the end.
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0 ||
      ::lseek(fd.get(), 0, SEEK_SET) != 0)
    return err(format("memfd seal: {}", os_error_text(errno)));
  return fd;
}

}  // namespace holvik::util
