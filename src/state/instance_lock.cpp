/*
 * Opens or creates the lock file, checks that it is a regular one and tries an exclusive flock
 * without waiting. The descriptor moves into the returned InstanceLock, so the lock lasts as long
 * as that object holds it. Only the flock decides: a lock file left on disk does not block the
 * next start.
 */
#include "state/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "util/format.hpp"
#include "util/text.hpp"

namespace holvik::state {

using util::UniqueFd;
using util::os_error_text;

util::Result<InstanceLock> acquire_instance_lock(const std::filesystem::path& config_dir) {
  std::filesystem::path path = config_dir / "instance.lock";
  std::string shown = util::lossy_utf8(path.native());
  // O_CLOEXEC matters because a flock belongs to the open file: a child program inheriting the
  // descriptor could keep the lock after this process ends.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600));
  if (!fd) return util::err(util::format("IO error on {}: {}", shown, os_error_text(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return util::err(util::format("IO error on {}: {}", shown, os_error_text(errno)));
  if (!S_ISREG(st.st_mode)) return util::err(util::format("IO error on {}: not a regular file", shown));
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return InstanceLock(std::move(fd));
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK)
      return util::err(util::format("another holvik-desktop instance is already running (lock held on {})", shown));
    return util::err(util::format("IO error on {}: {}", shown, os_error_text(errno)));
  }
}

}  // namespace holvik::state
