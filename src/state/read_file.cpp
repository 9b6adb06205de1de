/*
 * Reads a whole regular file into memory under a size cap. A missing file gives an empty optional,
 * a zero-byte file an empty string and other failures an error, so a caller can tell them apart.
 * Type and size are checked on the open descriptor, not the path, so they describe the very file
 * that is read.
 */
#include "state/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/unique_fd.hpp"
#include "util/format.hpp"

namespace holvik::state {

using util::UniqueFd;
using util::os_error_text;

util::Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path,
                                                           size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return util::err(os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return util::err(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return util::err(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return util::err("not a regular file");
  auto too_large = [&] { return util::err(util::format("file is larger than {} bytes", max_bytes)); };
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > max_bytes) return too_large();

  std::string content;
  content.resize(static_cast<size_t>(st.st_size));
  size_t used = 0;
  for (;;) {
    // One byte of room beyond the cap tells a file that grew meanwhile.
    if (used == content.size()) {
      if (content.size() > max_bytes) return too_large();
      // With a cap of 10 and a 3-byte file, the full buffer grows to 11, the next read returns 0
      // and the content is cut back to 3. Filling the 11th byte proves the file too large.
      content.resize(std::min(max_bytes + 1, std::max<size_t>(content.size() * 2, 4096)));
    }
    ssize_t n = ::read(fd.get(), content.data() + used, content.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::err(os_error_text(errno));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > max_bytes) return too_large();
  content.resize(used);
  return std::optional<std::string>(std::move(content));
}

}  // namespace holvik::state
